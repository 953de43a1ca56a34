// The UDP endpoint, in client mode, against a scripted peer on the server's port.
#include "core/endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/broken_socket.h"
#include "support/child.h"
#include "support/net_test.h"
#include "support/peer.h"
#include "velto_writer.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a started client endpoint and a peer on the server's port. The peer is a member,
// so it is built, and holds its port, before SetUp starts the endpoint.
class Endpoint : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // A skip inside NetTest::SetUp only returns from that function; without this test the start-up
    // below would still run.
    if (IsSkipped()) return;
    ASSERT_EQ(initialize_components(CLIENT), 1);
    ASSERT_TRUE(server.ok());
  }

  // Receives into a PDU offering `capacity` payload bytes.
  int32_t receive(int32_t capacity, uint64_t timeout_ms) {
    // The '#' filling shows which bytes a receive wrote.
    buffer.assign(static_cast<size_t>(capacity), '#');
    pdu = velto_pdu{};
    // payload.size goes in as the room offered and comes back as the number of bytes received, so
    // it must be set again before each call.
    pdu.payload = {buffer.data(), capacity};
    return IP_recv(&pdu, &from, timeout_ms);
  }

  ScriptedPeer server{kServerPort, kClientPort};
  std::string buffer;
  velto_pdu pdu{};
  velto_sock_addr from{};
};

TEST_F(Endpoint, ReceivesAPduWithItsSendersAddress) {
  server.send(make_pdu(1234, 77, 1, 0, 0, 1, 0, "abc"));
  ASSERT_EQ(receive(100, 1000), 3);
  EXPECT_EQ(pdu.header.source_port, 1234);
  EXPECT_EQ(pdu.header.dest_port, 77);
  EXPECT_EQ(pdu.header.ack, 1);
  EXPECT_EQ(pdu.payload.size, 3);
  // The '#' after "abc" is intact: no zero byte is added to the payload.
  EXPECT_EQ(buffer.substr(0, 4), "abc#");
  EXPECT_STREQ(from.ip_addr, "localhost");
  // The size counts the final zero byte: 9 letters and 1.
  EXPECT_EQ(from.ip_addr_size, 10);
  // This is the source port in the PDU's header, not the UDP port the peer sends from.
  EXPECT_EQ(from.port, 1234);
}

TEST_F(Endpoint, BareHeaderIsAnEmptyPdu) {
  server.send(make_pdu(1, 2, 0, 0, 1, 1));
  // 0 is a success with an empty payload; a failure is -1.
  EXPECT_EQ(receive(100, 1000), 0);
  EXPECT_EQ(pdu.header.syn, 1);
}

TEST_F(Endpoint, LongDatagramIsCutToTheCapacity) {
  server.send(make_pdu(1, 2, 0, 0, 0, 0, 0, "0123456789"));
  EXPECT_EQ(receive(4, 1000), 4);
  EXPECT_EQ(buffer, "0123");
}

TEST_F(Endpoint, ShortDatagramIsRefusedAndLeavesThePduAlone) {
  // 14 bytes, one short of the 15-byte header.
  server.send_raw(std::string(14, '\x01'));
  pdu.header.source_port = 999;
  EXPECT_EQ(receive(100, 1000), -1);
  EXPECT_EQ(from.ip_addr, nullptr);
  server.send_raw("");
  EXPECT_EQ(receive(100, 1000), -1);
}

TEST_F(Endpoint, TimesOutAfterItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(100, 5), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 5ms);
  EXPECT_LT(waited, 500ms);
  EXPECT_EQ(receive(100, 1200), -1);
  // Both waits count from the same start: 5 + 1200 = 1205 ms. The second limit is over one second
  // on purpose.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1205ms);
}

// On the monotonic clock, not rounded up to the kernel's tick (4 or 10 ms).
TEST_F(Endpoint, FiveMillisecondWaitsUnderVeltoRulesNeverEndEarlyAndMostlyEndBeforeATickWould) {
  // A busy machine may wake a thread late by milliseconds, but a wait rounded
  // up to the tick reaches 8 ms in every round: the best round's median tells.
  auto best_median = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 5 && best_median >= 8ms; ++round) {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 9; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(receive(100, 5), -1);
      took.push_back(std::chrono::steady_clock::now() - start);
    }
    std::sort(took.begin(), took.end());
    EXPECT_GE(took.front(), 5ms);
    best_median = std::min(best_median, took[took.size() / 2]);
  }
  EXPECT_LT(best_median, 8ms);
}

TEST_F(Endpoint, WithoutLimitWaitsForTheDatagram) {
  std::thread sender([this] {
    std::this_thread::sleep_for(300ms);
    server.send(make_pdu(5, 6, 0, 0, 0, 0));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(100, 0), 0);
  // 250 and not 300: the sender's sleep may begin before start is read, which shortens the wait
  // seen here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  sender.join();
}

TEST_F(Endpoint, SendsToTheFixedPeerWhateverTheAddress) {
  char data[] = "hi";
  const velto_pdu out{{0, 1234, 0, kAllOnes, 0, 0, 0}, {data, 2}};
  // The result counts payload bytes only: 2, where 17 bytes leave. The address given is not the
  // peer's, yet the datagram must reach the peer.
  EXPECT_EQ(IP_send(out, velto_sock_addr{"10.1.2.3", 9, 4321}), 2);
  auto got = server.recv_raw(1000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(to_hex(*got), "00 00 D2 04 00 00 00 00 FF FF FF FF 00 00 00 68 69");
  EXPECT_EQ(IP_send(velto_pdu{{}, {nullptr, 0}}, {}), 0);
  got = server.recv_raw(1000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 15u);
}

// One endpoint per process, in one mode: the same mode again changes nothing;
// the other is refused, in words, and the endpoint goes on in its own.
TEST_F(Endpoint, OtherModeIsRefusedInWordsAndTheEndpointGoesOn) {
  ChildProcess child([] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    const int32_t other = initialize_components(SERVER);
    const velto_start_failure why = initialize_failure();
    const int32_t again = initialize_components(CLIENT);
    char data[] = "on";
    velto_print("OTHER %d STEP %d ERROR %d PORT %u AGAIN %d STEP %d SENT %d\n", other, why.step,
                why.error, why.udp_port, again, initialize_failure().step,
                IP_send(velto_pdu{{}, {data, 2}}, {}));
  });
  ASSERT_EQ(child.wait_exit(5s), 0);
  const std::string out = child.output();
  EXPECT_EQ(count_of(out, "OTHER -1 STEP 5 ERROR 0 PORT 13488 AGAIN 1 STEP 0 SENT 2\n"), 1u) << out;
  EXPECT_EQ(count_of(out,
                     "velto: the transport endpoint of this process already runs in client mode: "
                     "it cannot start in server mode too (one mode per process)\n"),
            1u)
      << out;
  const auto got = server.recv(1000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "on");
}

// A send that fails for a lasting reason is -1 with sendto's errno, and
// nothing goes; the endpoint sends again once the cause is gone.
TEST_F(Endpoint, LastingSendFailuresAreMinusOneWithTheirErrno) {
  std::string too_long(65508, 'x');  // with its header, over UDP's 65,507 bytes
  errno = 0;
  EXPECT_EQ(IP_send(velto_pdu{{}, {too_long.data(), 65508}}, {}), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  {
    const BrokenSocket broken(kClientPort);
    ASSERT_TRUE(broken.ok());
    errno = 0;
    EXPECT_EQ(IP_send(velto_pdu{}, {}), -1);
    EXPECT_EQ(errno, ENOTSOCK);
  }
  char data[] = "back";
  EXPECT_EQ(IP_send(velto_pdu{{}, {data, 4}}, {}), 4);
  const auto got = server.recv(1000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "back");
  EXPECT_FALSE(server.recv_raw(100ms));
}

TEST_F(Endpoint, NothingIsDroppedAtRateZeroUnderVeltoRules) {
  set_loss_rate(0);
  for (int i = 0; i < 200; ++i) IP_send(velto_pdu{}, {});
  int received = 0;
  while (server.recv_raw(200ms)) ++received;
  EXPECT_EQ(received, 200);
}

TEST_F(Endpoint, EverythingIsDroppedAtRateHundredButReportedSent) {
  set_loss_rate(100);
  ChildProcess child([] {
    char data[] = "lost";
    velto_print("%d\n", IP_send(velto_pdu{{}, {data, 4}}, {}));
    // Dropped before the socket: no send, so no failure.
    std::string too_long(65508, 'x');
    velto_print("%d\n", IP_send(velto_pdu{{}, {too_long.data(), 65508}}, {}));
  });
  ASSERT_EQ(child.wait_exit(5s), 0);
  EXPECT_EQ(child.output(),
            "[VELTO-CORE] Perte du paquet\n4\n[VELTO-CORE] Perte du paquet\n65508\n");
  EXPECT_FALSE(server.recv_raw(200ms));
}

// The numbers of the datagrams that reach the peer out of count sent at rate
// 30 with seed, the sends made in a child so that each run starts its own
// generator; the child's output holds one loss line for each of the others.
std::string arrivals_with_seed(ScriptedPeer& peer, unsigned seed, int count) {
  ChildProcess child([seed, count] {
    set_loss_rate(30);
    set_loss_seed(seed);
    for (int i = 0; i < count; ++i) {
      std::string number = std::to_string(i);
      // The payload is the datagram's own number, so the peer's side can tell which ones got
      // through.
      IP_send(velto_pdu{{}, {number.data(), static_cast<int32_t>(number.size())}}, {});
    }
  });
  EXPECT_EQ(child.wait_exit(5s), 0);
  std::string arrived;
  while (const auto got = peer.recv(200ms)) arrived += got->payload + " ";
  // Each arrival adds one space to the string, so counting spaces counts arrivals. With the loss
  // lines they must add up to count: no datagram may vanish without its line, nor arrive despite
  // it.
  EXPECT_EQ(count_of(child.output(), "[VELTO-CORE] Perte du paquet\n") + count_of(arrived, " "),
            static_cast<size_t>(count));
  return arrived;
}

TEST_F(Endpoint, SameSeedDropsTheSameDatagramsAndAnotherSeedOthers) {
  const std::string first = arrivals_with_seed(server, 7, 24);
  EXPECT_EQ(arrivals_with_seed(server, 7, 24), first);
  EXPECT_NE(arrivals_with_seed(server, 9, 24), first);
  // Seed 7 draws a loss first, which seed 9 does not.
  EXPECT_FALSE(first.starts_with("0 ")) << first;
}

// Under --net a copy may go out on the network's thread after its send has
// returned: its failure fails the next send, once. Without a delay the copy
// goes at once, and its own send fails.
class EndpointUnderNet : public NetTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EndpointUnderNet, ACopyThatCannotGoFailsASendOnce) {
  velto_net_rules rules{};
  rules.delay_us = GetParam();
  rules.gap = 1;
  velto_net_set(&rules, "delay", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  ScriptedPeer server(kServerPort, kClientPort);
  std::string too_long(65508, 'x');
  char data[] = "ok";
  const velto_pdu fine{{}, {data, 2}};
  errno = 0;
  if (GetParam() == 0) {
    EXPECT_EQ(IP_send(velto_pdu{{}, {too_long.data(), 65508}}, {}), -1);
  } else {
    EXPECT_EQ(IP_send(velto_pdu{{}, {too_long.data(), 65508}}, {}), 65508);
    std::this_thread::sleep_for(std::chrono::microseconds(GetParam()) + 200ms);
    EXPECT_EQ(IP_send(fine, {}), -1);
  }
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(IP_send(fine, {}), 2);
  EXPECT_TRUE(server.recv_raw(2000ms));
}

INSTANTIATE_TEST_SUITE_P(Delays, EndpointUnderNet, ::testing::Values(0u, 20000u),
                         [](const auto& param_info) {
                           return "DelayUs" + std::to_string(param_info.param);
                         });

// No fixture here, so this test does not start the endpoint itself.
TEST(EndpointNotStarted, RefusesToSendOrReceive) {
  velto_pdu pdu{};
  EXPECT_EQ(IP_send(pdu, {}), -1);
  EXPECT_EQ(IP_recv(&pdu, nullptr, 5), -1);
}

// Not built on Endpoint, whose peer already holds the server's port and whose SetUp starts a
// client.
class BusyPort : public NetTest {};

TEST_F(BusyPort, ServerStartUpFailsThenSucceedsOncePortIsFree) {
  {
    // Lives only in this inner block: its destructor frees the port before the second start-up
    // below.
    ScriptedPeer squatter(kServerPort, kClientPort);
    ASSERT_TRUE(squatter.ok());
    EXPECT_EQ(initialize_components(SERVER), -1);
    const velto_start_failure why = initialize_failure();
    EXPECT_EQ(why.step, VELTO_START_BIND);
    EXPECT_EQ(why.error, EADDRINUSE);
    EXPECT_EQ(why.udp_port, kServerPort);
    velto_pdu pdu{};
    // A failed start-up leaves the endpoint unstarted, so sending is refused.
    EXPECT_EQ(IP_send(pdu, {}), -1);
  }
  EXPECT_EQ(initialize_components(SERVER), 1);
  // The later success also clears the recorded failure.
  EXPECT_EQ(initialize_failure().step, VELTO_START_OK);
}

}  // namespace
