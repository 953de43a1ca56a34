// Real loss on the wire: nftables drops datagrams on the input hook of the
// private namespace while the real programs exchange about forty lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"

using namespace std::chrono_literals;

namespace {

// Loads an nftables rule set; empty on success, else why not.
std::string load_rules(const std::string& rules) {
  // The pipe carries only nft's input, so 2>&1 puts its complaints on the test's own standard
  // output.
  FILE* nft = popen("nft -f - 2>&1", "w");
  if (nft == nullptr) return "cannot run nft";
  std::fputs(rules.c_str(), nft);
  // pclose flushes the rules and waits for nft to end, so they are in force before any traffic
  // starts.
  const int status = pclose(nft);
  if (status != 0) return "nft refused the rules (is nftables installed, and may we use it?)";
  return "";
}

std::string input_lines() {
  std::string input;
  for (int i = 0; i < 40; ++i) {
    input += "ligne " + std::to_string(i) + " : ";
    if (i % 10 == 7) input += std::string(1200 + i, static_cast<char>('a' + i % 26));
    input += i == 39 ? "dernière" : "été\n";
  }
  return input;
}

struct LossCase {
  const char* name;
  const char* rule;  // added to an input-hook chain
};

class Loss : public NetTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(Loss, EveryLineArrivesOnceAndInOrder) {
  // A case's rule completes the last line here, so a case with two rules must spell out its second
  // "add rule".
  const std::string why = load_rules(
      std::string("add table inet loss\n"
                  "add chain inet loss inp { type filter hook input priority 0; policy accept; }\n"
                  "add rule inet loss inp ") +
      GetParam().rule + "\n");
  if (!why.empty()) GTEST_SKIP() << why;

  const std::string input = input_lines();
  const Exchange run = run_exchange(input, 600s, SIGTERM);
  expect_delivered_once_in_order(run, input);
  EXPECT_EQ(count_of(run.client_out, "valeur de retour : -1"), 0u);
}

// "random mod 100 < 10" drops the values 0 to 9, one datagram in ten. "inc" counts from 0 the
// datagrams that passed the port match before it: "< 1" drops the first, "{ 1-2 }" the second and
// third. The large modulus keeps the count from coming round again within a run.
INSTANTIATE_TEST_SUITE_P(
    Drops, Loss,
    ::testing::Values(
        LossCase{"RandomLoss10Percent",
                 "udp dport { 13487, 13488 } numgen random mod 100 < 10 drop"},
        LossCase{"RandomLoss30Percent",
                 "udp dport { 13487, 13488 } numgen random mod 100 < 30 drop"},
        LossCase{"RandomLoss50Percent",
                 "udp dport { 13487, 13488 } numgen random mod 100 < 50 drop"},
        // The handshake only: the first datagrams of one direction.
        LossCase{"FirstSyn", "udp dport 13487 numgen inc mod 1000000 < 1 drop"},
        LossCase{"BothHandshakeAcks", "udp dport 13487 numgen inc mod 1000000 { 1-2 } drop"},
        LossCase{"BothFirstSynAcks", "udp dport 13488 numgen inc mod 1000000 < 2 drop"},
        LossCase{"EveryHandshakePduOnce",
                 "udp dport 13487 numgen inc mod 1000000 { 0, 2 } drop\n"
                 "add rule inet loss inp udp dport 13488 numgen inc mod 1000000 { 0 } drop"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// A firewall that refuses the client's datagrams once the connection is up:
// each send fails at once (EPERM). The client stops at the line it could not
// send, says so, and exits 1; every line before it arrived once, in order, and
// none after it was sent.
class SendRefused : public NetTest {};

TEST_F(SendRefused, ClientStopsAtTheLineItCannotSendSaysSoAndExitsOne) {
  const std::string why = load_rules(
      "add table inet refuse\n"
      "add chain inet refuse out { type filter hook output priority 0; policy accept; }\n"
      "add rule inet refuse out udp dport 13487 numgen inc mod 1000000 >= 12 drop\n");
  if (!why.empty()) GTEST_SKIP() << why;

  const std::string input = input_lines();
  const Exchange run = run_exchange(input, 300s, SIGTERM);
  EXPECT_TRUE(WIFEXITED(run.client_status) && WEXITSTATUS(run.client_status) == 1)
      << run.client_status;
  EXPECT_EQ(count_of(run.client_out, "valeur de retour : -1"), 1u) << run.client_out;
  const size_t returned = count_of(run.client_out, "[KESTO] Appel de velto_send valeur de retour");
  const size_t delivered = count_of(run.server_out, "[KESTO] Message Recu : ");
  // The failed line may have reached the server before its ACK was lost.
  EXPECT_TRUE(delivered + 1 == returned || delivered == returned) << delivered << " " << returned;
  EXPECT_GE(returned, 1u);
}

}  // namespace
