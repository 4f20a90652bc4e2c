// The pool hands a connection out again only while it is healthy, whatever the caller did with it.
#include "server/store/pool.hpp"

#include <gtest/gtest.h>

namespace quarlo::test {
namespace {

struct FakeConnection {
  int number = 0;
  bool broken = false;
  bool healthy() const { return !broken; }
};

TEST(ConnectionPool, AConnectionNoLongerHealthyIsClosedAndTheNextLeaseOpensAFreshOne) {
  int opened = 0;
  server::ConnectionPool<FakeConnection> pool(1, [&] {
    return Expected<std::unique_ptr<FakeConnection>>(std::make_unique<FakeConnection>(FakeConnection{++opened}));
  });
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->number, 1);
  }
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->number, 1) << "a healthy connection is kept";
    (*lease)->broken = true;  // as a PostgreSQL connection whose server went away
  }
  auto lease = pool.acquire();
  ASSERT_TRUE(lease) << "the broken one gave its place back";
  EXPECT_EQ((*lease)->number, 2);
  EXPECT_EQ(opened, 2);
}

}  // namespace
}  // namespace quarlo::test
