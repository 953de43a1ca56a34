/*
 * Stores the outcome of enter_private_netns() before running the tests, for fixtures to read
 * through netns_failure().
 */
#include <gtest/gtest.h>

#include "support/net_test.h"
#include "support/netns.h"

namespace {
std::string failure = "not tried";
}

const std::string& netns_failure() {
  return failure;
}

int main(int argc, char** argv) {
  failure = enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
