// The active side and the reliable send: the client's calls run in a child,
// the test plays the server from its fixed UDP port. Connecting takes real
// time (5 s sleeps), so each scenario covers several behaviours.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "support/broken_socket.h"
#include "support/child.h"
#include "support/net_test.h"
#include "support/peer.h"
#include "velto_writer.h"

using namespace std::chrono_literals;

namespace {

const std::string kSyn = "00 00 D2 04 00 00 00 00 FF FF FF FF 01 00 00";
const std::string kConnectionAck = "00 00 D2 04 FF FF FF FF 00 00 00 00 00 01 00";
const std::string kData0 = "00 00 D2 04 00 00 00 00 FF FF FF FF 00 00 00";
const std::string kData1 = "00 00 D2 04 01 00 00 00 FF FF FF FF 00 00 00";

const Pdu kSynAck = make_pdu(1234, 0, 0, 0, 1, 1);
Pdu ack(uint32_t bit) {
  return make_pdu(1234, 0, kAllOnes, bit, 0, 1);
}

// The client's calls: connect, then send each message and print the result.
void connect_and_send(const std::vector<std::string>& messages) {
  const int fd = velto_socket(CLIENT);
  velto_connect(fd, velto_sock_addr{"127.0.0.1", 10, 1234});
  velto_print("CONNECTED\n");
  for (std::string m : messages) {
    const int r = velto_send(fd, m.data(), static_cast<int>(m.size()));
    velto_print("SENT %d\n", r);
  }
  velto_print("DONE\n");
}

std::string without_line(std::string text, const std::string& line) {
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at))
    text.erase(at, line.size());
  return text;
}

class ActiveSide : public NetTest {
 protected:
  void start(std::vector<std::string> messages) {
    client.emplace([messages] { connect_and_send(messages); });
  }

  std::string next(std::chrono::milliseconds limit = 2000ms) {
    const auto d = server.recv_raw(limit);
    return d ? to_hex(*d) : "nothing";
  }

  // Skips copies of a data PDU until another datagram comes within limit.
  std::string next_other_than(const std::string& skipped,
                              std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "nothing";
      const std::string got = next(left);
      if (got.rfind(skipped, 0) != 0) return got;
    }
  }

  // SYN, one SYN-ACK, its ACK; the call then returns after two more sleeps.
  void connect_with_one_synack() {
    ASSERT_EQ(next(), kSyn);
    server.send(kSynAck);
    ASSERT_EQ(next(7000ms), kConnectionAck);
    ASSERT_TRUE(client->wait_for("CONNECTED\n", 12s)) << client->output();
  }

  void TearDown() override {
    if (HasFailure() && client)
      std::printf("client output:\n%s\n%s", client->output().c_str(), server.history().c_str());
  }

  ScriptedPeer server{kServerPort, kClientPort};
  std::optional<ChildProcess> client;
};

TEST_F(ActiveSide, ConnectAnswersEverySynAckThenSendsByStopAndWait) {
  start({std::string("hi\0", 3), std::string("second\n\0", 8)});
  ASSERT_EQ(next(), kSyn);
  // As the server does: two SYN-ACKs at once.
  server.send(kSynAck);
  server.send(kSynAck);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(next(7000ms), kConnectionAck);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4000ms);
  ASSERT_EQ(next(12000ms), kConnectionAck);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 13000ms);
  ASSERT_TRUE(client->wait_for("CONNECTED\n", 12s));

  ASSERT_EQ(next(), kData0 + " 68 69 00");
  server.send(ack(0));
  ASSERT_TRUE(client->wait_for("SENT 3\n", 2s));

  // Unanswered, the next message goes out again every 5 ms, unchanged.
  const std::string second = kData1 + " 73 65 63 6F 6E 64 0A 00";
  ASSERT_EQ(next_other_than(kData0), second);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(next(100ms), second);
  // A late ACK of the previous message is ignored; the right one ends the call.
  server.send(ack(0));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_of(client->output(), "SENT 8\n"), 0u);
  server.send(ack(1));
  ASSERT_TRUE(client->wait_for("DONE\n", 2s));
  EXPECT_EQ(next_other_than(second, 200ms), "nothing");

  const std::string path = VELTO_GOLDEN_DIR "/client_exchange.txt";
  if (std::getenv("VELTO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << without_line(client->output(), "j'envoie un doublon\n");
  }
  std::ifstream golden(path);
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_GT(count_of(client->output(), "j'envoie un doublon\n"), 2u);
  EXPECT_EQ(without_line(client->output(), "j'envoie un doublon\n"), expected.str());
}

TEST_F(ActiveSide, UnansweredSynIsRepeatedEveryFiveSeconds) {
  start({});
  ASSERT_EQ(next(), kSyn);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(next(7000ms), kSyn);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  ASSERT_TRUE(client->wait_for("SYN ACK pas encore recu, envoi d'un doublon du syn\n", 2s));
}

TEST_F(ActiveSide, LateSynAckIsAnsweredAndNeverTakenForTheDataAckUnderVeltoRules) {
  start({std::string("x\0", 2)});
  connect_with_one_synack();
  ASSERT_EQ(next(), kData0 + " 78 00");
  // Its ack_num equals the data's bit, and still it only gets the connection ACK.
  server.send(kSynAck);
  ASSERT_EQ(next_other_than(kData0), kConnectionAck);
  ASSERT_TRUE(client->wait_for("PDU ACK de connexion renvoyé\n", 2s));
  // Other replies change nothing either.
  server.send(make_pdu(1234, 0, 0, 0, 0, 0, 0, "noise"));
  server.send(make_pdu(1234, 0, 0, 0, 1, 0));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_of(client->output(), "SENT"), 0u);
  EXPECT_EQ(next_other_than(kData0, 200ms), "nothing");
  server.send(ack(0));
  ASSERT_TRUE(client->wait_for("DONE\n", 2s)) << client->output();
  const std::string out = client->output();
  EXPECT_EQ(count_of(out,
                     "PDU SYN ACK recu a nouveau (Doublon) \nPDU ACK de connexion renvoyé\n"
                     "------------------------------------------\nPdu ACK : \n\nACK Flag: 1\n"),
            1u);
  EXPECT_EQ(count_of(out, "SENT 2\nDONE\n"), 1u);
}

}  // namespace

namespace {

// velto_send's limits, in-process on a socket made ESTABLISHED by hand: the
// test plays the server, and the call runs on a thread of its own when it waits.
class SendLimits : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server.ok());
    fd = velto_socket(CLIENT);
    ASSERT_EQ(fd, 0);
    update_socket(fd, [](enhanced_socket& e) {
      e.dist_addr = velto_sock_addr{"127.0.0.1", 10, 1234};
    });
    store_state(fd, ESTABLISHED);
  }

  // The call on its own thread: its result and its errno.
  std::pair<int, int> send_waiting(std::string& message, const std::function<void()>& meanwhile) {
    std::pair<int, int> result{0, 0};
    std::thread call([&] {
      const int r = velto_send(fd, message.data(), static_cast<int>(message.size()));
      result = {r, errno};
    });
    meanwhile();
    call.join();
    return result;
  }

  void expect_unchanged() {
    EXPECT_EQ(load_state(fd), ESTABLISHED);
    EXPECT_EQ(snapshot(fd).NoSeqLoc, 0);
  }

  ScriptedPeer server{kServerPort, kClientPort};
  int fd = -1;
};

struct Refusal {
  const char* name;
  int size;
  bool null;
  int error;
};

class RefusedMessage : public SendLimits, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedMessage, IsMinusOneWithNothingSentAndTheSocketAsItWas) {
  const Refusal r = GetParam();
  std::string text(70000, 'm');
  errno = 0;
  EXPECT_EQ(velto_send(fd, r.null ? nullptr : text.data(), r.size), -1);
  EXPECT_EQ(errno, r.error);
  expect_unchanged();
  EXPECT_FALSE(server.recv_raw(200ms));
}

INSTANTIATE_TEST_SUITE_P(Messages, RefusedMessage,
                         ::testing::Values(Refusal{"OneByteOverTheLimitUnderVeltoRules", 1486,
                                                   false, EMSGSIZE},
                                           Refusal{"LongerThanADatagram", 70000, false, EMSGSIZE},
                                           Refusal{"NegativeSize", -1, false, EINVAL},
                                           Refusal{"NullWithASize", 5, true, EINVAL}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The longest message each edition takes goes out whole: VELTO's limit, and
// one byte over it as first written, where velto_send takes any length.
struct Longest {
  const char* name;
  velto_rules_edition rules;
  int size;
};

class LongestMessage : public SendLimits, public ::testing::WithParamInterface<Longest> {};

TEST_P(LongestMessage, GoesWhole) {
  velto_set_rules(GetParam().rules);
  std::string longest(static_cast<size_t>(GetParam().size), 'l');
  const int result = send_waiting(longest, [this, &longest] {
                       const auto got = server.recv(2000ms);
                       ASSERT_TRUE(got);
                       EXPECT_EQ(got->payload, longest);
                       server.send(ack(0));
                     }).first;
  EXPECT_EQ(result, GetParam().size);
  EXPECT_EQ(snapshot(fd).NoSeqLoc, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LongestMessage,
    ::testing::Values(Longest{"Velto", VELTO_RULES_VELTO, VELTO_MAX_MESSAGE_SIZE},
                      Longest{"Classic", VELTO_RULES_CLASSIC, VELTO_MAX_MESSAGE_SIZE + 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A send that fails for a lasting reason ends the call with its errno, on the
// first copy or on a repeated one; the message keeps its number.
TEST_F(SendLimits, LastingSendFailureEndsTheCallWithItsErrno) {
  std::string message = "perdu";
  {
    const BrokenSocket broken(kClientPort);
    ASSERT_TRUE(broken.ok());
    errno = 0;
    EXPECT_EQ(velto_send(fd, message.data(), 5), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    expect_unchanged();
  }
  EXPECT_FALSE(server.recv_raw(100ms));
  std::optional<BrokenSocket> broken;
  const auto [result, error] = send_waiting(message, [this, &broken] {
    ASSERT_TRUE(server.recv_raw(2000ms));
    broken.emplace(kClientPort);
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ENOTSOCK);
  expect_unchanged();
}

// The handshake's sends too: the call ends with the errno, the socket back in
// the state it had.
TEST_F(SendLimits, ConnectWhoseSynCannotGoEndsWithItsErrno) {
  store_state(fd, WAITING);
  const BrokenSocket broken(kClientPort);
  ASSERT_TRUE(broken.ok());
  errno = 0;
  EXPECT_EQ(velto_connect(fd, velto_sock_addr{"127.0.0.1", 10, 1234}), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  EXPECT_EQ(load_state(fd), WAITING);
}

}  // namespace
