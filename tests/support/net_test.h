// Base fixture of every test that opens the fixed UDP ports. The test main
// moves the process into a network namespace of its own before any test
// object exists; a test is skipped where that was refused.
#ifndef VELTO_TEST_NET_TEST_H
#define VELTO_TEST_NET_TEST_H

#include <gtest/gtest.h>

#include <string>

// Empty when the process runs in its private namespace, else why not.
const std::string& netns_failure();

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_failure().empty())
      GTEST_SKIP() << "no private network namespace: " << netns_failure();
  }
};

#endif
