// --loss and --seed: the core's own loss simulation in both real programs,
// no root needed; with the same seeds two runs drop the same datagrams of the
// client's first sends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"

using namespace std::chrono_literals;

namespace {

const std::string kLoss = "[VELTO-CORE] Perte du paquet";

// What happened to each datagram the client sent while connecting, in order:
// 'x' dropped by the simulation, 'o' sent. The first SYN and each ACK follow
// their address block; a repeated SYN precedes its own line.
std::string connect_sends(const std::string& client_out) {
  std::string sends;
  const std::vector<std::string> lines = lines_of(client_out);
  bool loss_pending = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "[KESTO] Connexion du socket VELTO: OK") break;
    if (line == "envoi du pdu SYN vers l'adresse :" ||
        line == "envoi du pdu ACK vers l'adresse :") {
      i += 3;  // IP Address, Port, the closing dashes
      const bool lost = i + 1 < lines.size() && lines[i + 1] == kLoss;
      sends += lost ? 'x' : 'o';
      if (lost) ++i;
    } else if (line == kLoss) {
      loss_pending = true;
    } else if (line == "SYN ACK pas encore recu, envoi d'un doublon du syn") {
      sends += loss_pending ? 'x' : 'o';
      loss_pending = false;
    }
  }
  return sends;
}

class LossOption : public NetTest {};

TEST_F(LossOption, EveryLineOnceInOrderAndTheSameSeedsDropTheSameFirstSends) {
  std::string input;
  for (int i = 0; i < 12; ++i) input += "ligne " + std::to_string(i) + " : été\n";
  input += std::string(1500, 'z') + "\nfin\n";
  ExchangeSetup setup;
  setup.input = input;
  setup.limit = 240s;
  // Seed 6 drops the client's first datagram, the SYN, and not its second;
  // seed 10 the first SYN-ACK of the server's resend thread.
  setup.client_args = {"--loss", "30", "--seed", "6"};
  setup.server_args = {"--loss", "30", "--seed", "10"};
  const std::vector<Exchange> runs = run_exchanges_apart({setup, setup});

  std::vector<std::string> first_sends;
  for (const Exchange& run : runs) {
    expect_delivered_once_in_order(run, input);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_GE(count_of(run.client_out, kLoss), 1u);
    EXPECT_GE(count_of(run.server_out, kLoss), 1u);
    EXPECT_GE(count_of(run.client_out, "SYN ACK pas encore recu, envoi d'un doublon du syn"), 1u);
    EXPECT_GE(count_of(run.server_out, "TESA: je renvoie le Syn ack"), 1u);
    first_sends.push_back(connect_sends(run.client_out));
  }
  // What the client sends while connecting depends on what the server's
  // threads let through, so only the sends both runs made are compared.
  const size_t both = std::min(first_sends[0].size(), first_sends[1].size());
  ASSERT_GE(both, 2u) << first_sends[0] << " " << first_sends[1];
  EXPECT_EQ(first_sends[0].substr(0, both), first_sends[1].substr(0, both));
  EXPECT_TRUE(first_sends[0].starts_with("xo")) << first_sends[0];
}

// Both programs drop a fifth of what they send: the repetitions, 5 ms apart,
// still carry every line once and in order.
TEST_F(LossOption, TwentyPercentBothWaysStillDeliversEveryLineOnceInOrder) {
  std::string input;
  for (int i = 0; i < 60; ++i) input += "ligne " + std::to_string(i) + " à travers les pertes\n";
  ExchangeSetup setup;
  setup.input = input;
  setup.limit = 240s;
  setup.client_args = {"--loss", "20", "--seed", "7"};
  setup.server_args = {"--loss", "20", "--seed", "8"};
  const Exchange run = run_exchange(setup);
  expect_delivered_once_in_order(run, input);
  EXPECT_GE(count_of(run.client_out, "j'envoie un doublon"), 1u);
  EXPECT_GE(count_of(run.server_out, kLoss), 1u);
}

}  // namespace
