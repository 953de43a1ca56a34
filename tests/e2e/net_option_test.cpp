// --net through the real pair: a network that holds every datagram 8 ms and
// sends a fifth of them twice, both ways. The rules carry every line once and
// in order over it, and standard output holds only what they print.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/exchange.h"
#include "support/net_test.h"

using namespace std::chrono_literals;

namespace {

class NetOption : public NetTest {};

TEST_F(NetOption, DelayAndDuplicatesBothWaysStillDeliverEveryLineOnceInOrder) {
  std::string input;
  for (int i = 0; i < 40; ++i) input += "ligne " + std::to_string(i) + " : retardée, doublée\n";
  ExchangeSetup setup;
  setup.input = input;
  setup.limit = 240s;
  setup.client_args = {"--net", "delay 8ms duplicate 20%", "--seed", "3"};
  setup.server_args = {"--net", "delay 8ms duplicate 20%", "--seed", "4"};
  const Exchange run = run_exchange(setup);
  expect_delivered_once_in_order(run, input);
  // An 8 ms round trip against the 5 ms timer: the client repeats, and the
  // server acknowledges the copies it has already delivered.
  EXPECT_NE(run.client_out.find("j'envoie un doublon"), std::string::npos);
  // The network itself prints nothing: no loss line without --loss, nothing in English.
  for (const std::string* out : {&run.client_out, &run.server_out}) {
    EXPECT_EQ(out->find("[VELTO-CORE] Perte du paquet"), std::string::npos);
    EXPECT_EQ(out->find("--net"), std::string::npos);
    EXPECT_EQ(out->find("delayed"), std::string::npos);
  }
}

}  // namespace
