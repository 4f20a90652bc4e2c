// The interface address lookup.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "func/interface.hpp"
#include "run.hpp"

namespace quarlo::func {
namespace {

TEST(GetIPFromInterface, GivesTheLoopbackInterfacesIpv4Address) {
  const auto found = test::split(GetIPFromInterface("lo"));
  ASSERT_FALSE(found.err) << *found.err;
  EXPECT_TRUE(found.value.is_v4());
  EXPECT_EQ(found.value.to_string(), "127.0.0.1");
}

TEST(GetIPFromInterface, ANameThatIsNoInterfaceFails) {
  const std::string names[] = {"qnosuchif0", "", std::string("lo\0x", 4), std::string(200, 'l'), "../lo", "lo ", "LO"};
  for (const auto& name : names) {
    const auto found = test::split(GetIPFromInterface(name));
    ASSERT_TRUE(found.err) << name;
    EXPECT_EQ(*found.err, "failed to get interface: no such network interface") << name;
  }
}

TEST(GetIPFromInterface, AnInterfaceWithoutIpv4AddressFails) {
  // A network namespace of this thread alone: its loopback interface is down and has no address.
  std::string error;
  bool isolated = false;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    const auto found = test::split(GetIPFromInterface("lo"));
    if (found.err) error = *found.err;
  }).join();
  if (!isolated) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(error, "no valid IPv4 address found on interface lo");
}

}  // namespace
}  // namespace quarlo::func
