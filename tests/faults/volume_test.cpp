// Ten thousand messages: all delivered once, in order, and the server's peak
// memory does not grow with the number of messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/exchange.h"
#include "support/net_test.h"

using namespace std::chrono_literals;

namespace {

class Volume : public NetTest {};

TEST_F(Volume, TenThousandMessagesOnceEachWithoutGrowth) {
  long peak_small = 0;
  {
    const Exchange small = run_exchange(numbered_lines(1000), 300s, SIGTERM);
    ASSERT_TRUE(WIFEXITED(small.client_status) && WEXITSTATUS(small.client_status) == 0);
    ASSERT_EQ(received_messages(small.server_out).size(), 1000u);
    peak_small = small.server_peak_kib;
  }
  const std::string input = numbered_lines(10000);
  const Exchange large = run_exchange(input, 600s, SIGTERM);
  ASSERT_TRUE(WIFEXITED(large.client_status) && WEXITSTATUS(large.client_status) == 0);
  const std::vector<Received> got = received_messages(large.server_out);
  const std::vector<std::string> expected = messages_for(input);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(got[i].text, expected[i]) << "message " << i;
  // A reader slowed by a loaded machine may leave the server what its bounds
  // allow, whatever the count: the application's queue (1 MiB) and the text
  // waiting for output (1 MiB); the trace of 9,000 more messages kept would be
  // about 13 MiB.
  constexpr long kBoundsKib = 2048 + 512;
  if (!kSanitizedBuild) {
    EXPECT_LE(large.server_peak_kib - peak_small, kBoundsKib)
        << peak_small << " KiB, then " << large.server_peak_kib;
  }
}

}  // namespace
