// The descriptor budget: what a run asks of the process, and what a limit affords.
#include "fixture.hpp"
#include "quarlo/workers.hpp"

namespace quarlo::engine {
namespace {

TEST(DescriptorBudget, WhatALimitAffordsIsWhatThoseProbesNeed) {
  for (const std::size_t threads : {1u, 2u, 8u}) {
    RunConfig config;
    config.threads = threads;
    const DescriptorBudget budget = descriptorBudget(config);
    for (const std::uint64_t probes : {1u, 2u, 50u, 10'000u}) {
      config.max = static_cast<std::int64_t>(probes);
      EXPECT_EQ(descriptorsFor(config), budget.neededFor(probes)) << threads << " threads, " << probes;
      EXPECT_EQ(budget.probesWithin(budget.neededFor(probes)), probes) << threads << " threads, " << probes;
      EXPECT_EQ(budget.probesWithin(budget.neededFor(probes) + kDescriptorsPerProbe - 1), probes);
      if (probes > 1) {
        EXPECT_EQ(budget.probesWithin(budget.neededFor(probes) - 1), probes - 1);
      }
    }
    // However low the limit, one probe at a time still runs.
    EXPECT_EQ(budget.probesWithin(0), 1u);
    EXPECT_EQ(budget.probesWithin(budget.neededFor(1) - 1), 1u);
  }
  // Each worker loop holds descriptors of its own; one thread runs on the caller's loop.
  RunConfig one, eight;
  one.threads = 1;
  eight.threads = 8;
  EXPECT_EQ(descriptorBudget(eight).fixed - descriptorBudget(one).fixed, WorkerLoops::descriptorsFor(8));
  // What the user is told about does not depend on the thread count.
  EXPECT_EQ(descriptorsOnOneLoop(eight), descriptorsFor(one));
  EXPECT_GT(descriptorsFor(eight), descriptorsOnOneLoop(eight));
}

}  // namespace
}  // namespace quarlo::engine
