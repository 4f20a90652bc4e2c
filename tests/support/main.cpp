// Test entry: every test process trusts its own throwaway CA and nothing else.
#include <gtest/gtest.h>

#include "test_ca.hpp"

int main(int argc, char** argv) {
  quarlo::test::TestCa::instance().install();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
