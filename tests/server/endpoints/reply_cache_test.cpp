// The reply cache: keyed by catalogue version, bounded by its byte and entry budgets.
#include <gtest/gtest.h>

#include "server/endpoints/reply_cache.hpp"

namespace quarlo::server {
namespace {

TEST(ReplyCache, ServesOnlyTheVersionItWasRenderedForAndStaysWithinItsBudget) {
  ReplyCache cache;
  cache.put("/as", 1, std::make_shared<const std::string>("[1]"));
  ASSERT_TRUE(cache.find("/as", 1));
  EXPECT_EQ(*cache.find("/as", 1), "[1]");
  EXPECT_FALSE(cache.find("/as", 2));  // an import happened since
  EXPECT_FALSE(cache.find("/port", 1));
  cache.put("/as", 2, std::make_shared<const std::string>("[1,2]"));
  EXPECT_FALSE(cache.find("/as", 1));
  EXPECT_EQ(*cache.find("/as", 2), "[1,2]");
  // Filling past the budget makes room by dropping the least recently used, never growing.
  const auto big = std::make_shared<const std::string>(ReplyCache::kBudgetBytes / 2, 'x');
  cache.put("/ip a", 2, big);
  cache.put("/ip b", 2, big);
  EXPECT_FALSE(cache.find("/as", 2));
  EXPECT_FALSE(cache.find("/ip a", 2));
  EXPECT_TRUE(cache.find("/ip b", 2));
  cache.put("/ip huge", 2, std::make_shared<const std::string>(ReplyCache::kBudgetBytes + 1, 'x'));
  EXPECT_FALSE(cache.find("/ip huge", 2));
  EXPECT_TRUE(cache.find("/ip b", 2));  // a reply too large to keep wipes nothing
}

TEST(ReplyCache, TinyRepliesAreChargedTheirRealCostAndCounted) {
  // Distinct filters that all answer "[]": the bodies weigh nothing, the entries do not.
  ReplyCache byCost(100'000, 1'000'000);
  ReplyCache byCount(1'000'000'000, 500);
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "/ip " + std::to_string(i) + " 443 HKG";
    const auto body = std::make_shared<const std::string>("[]");
    byCost.put(key, 1, body);
    byCount.put(key, 1, body);
    ASSERT_LE(byCost.costBytes(), 100'000u);
    ASSERT_LE(byCount.entries(), 500u);
  }
  EXPECT_LT(byCost.entries(), 100'000u / ReplyCache::kEntryOverhead + 1);
  EXPECT_GT(byCost.entries(), 100u);
  EXPECT_EQ(byCount.entries(), 500u);
  // The most recent stay; the oldest went first.
  EXPECT_TRUE(byCount.find("/ip 4999 443 HKG", 1));
  EXPECT_FALSE(byCount.find("/ip 0 443 HKG", 1));
  // A hit counts as a use: that entry outlives those put before it.
  byCount.find("/ip 4500 443 HKG", 1);
  for (int i = 0; i < 499; ++i) byCount.put("/as " + std::to_string(i), 1, std::make_shared<const std::string>("[]"));
  EXPECT_TRUE(byCount.find("/ip 4500 443 HKG", 1));
  EXPECT_FALSE(byCount.find("/ip 4501 443 HKG", 1));
}

}  // namespace
}  // namespace quarlo::server
