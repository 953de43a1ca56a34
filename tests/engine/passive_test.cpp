// The passive side and the dispatcher: the server's calls run in a child, the
// test plays the client from its fixed UDP port and checks every byte sent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "support/child.h"
#include "support/net_test.h"
#include "support/peer.h"
#include "velto_writer.h"

using namespace std::chrono_literals;

namespace {

// What the server sends, byte for byte.
const std::string kSynAck = "D2 04 00 00 00 00 00 00 00 00 00 00 01 01 00";
const std::string kAck0 = "D2 04 00 00 FF FF FF FF 00 00 00 00 00 01 00";
const std::string kAck1 = "D2 04 00 00 FF FF FF FF 01 00 00 00 00 01 00";

const Pdu kSyn = make_pdu(0, 1234, 0, kAllOnes, 1, 0);
const Pdu kHandshakeAck = make_pdu(0, 1234, kAllOnes, 0, 0, 1);
Pdu data(uint32_t seq, std::string payload) {
  return make_pdu(0, 1234, seq, kAllOnes, 0, 0, 0, std::move(payload));
}

enum class Stage { Bound, Accepting };

// The server program's calls; every delivered message is printed in brackets.
void serve(Stage stage) {
  const int fd = velto_socket(SERVER);
  velto_bind(fd, velto_sock_addr{"127.0.0.1", 10, 1234});
  if (stage == Stage::Bound) {
    velto_print("BOUND\n");
    velto_flush();
    for (;;) pause();
  }
  velto_accept(fd, nullptr);
  velto_print("ACCEPTED\n");
  char buf[2000];
  for (;;) {
    const int n = velto_recv(fd, buf, sizeof(buf));
    velto_print("DELIVERED %d [%.*s]\n", n, n, buf);
  }
}

void expect_in_order(const std::string& out, std::initializer_list<const char*> lines) {
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line;
    at = found + std::string(line).size();
  }
}

class PassiveSide : public NetTest {
 protected:
  void start(Stage stage) {
    server.emplace([stage] { serve(stage); });
    const char* ready = stage == Stage::Bound ? "BOUND\n" : "état du socket en attendant";
    ASSERT_TRUE(server->wait_for(ready, 5s)) << server->output();
  }

  // The next datagram, as hexadecimal, or "nothing".
  std::string next(std::chrono::milliseconds limit = 2000ms) {
    const auto d = client.recv_raw(limit);
    return d ? to_hex(*d) : "nothing";
  }

  void open_connection() {
    start(Stage::Accepting);
    client.send(kSyn);
    ASSERT_EQ(next(), kSynAck);
    ASSERT_EQ(next(), kSynAck);
    client.send(kHandshakeAck);
    ASSERT_TRUE(server->wait_for("ACCEPTED\n", 5s)) << server->output();
  }

  // The resend thread's last words carry no newline: a later line flushes them.
  bool resend_thread_ended() {
    std::this_thread::sleep_for(5500ms);
    client.send(make_pdu(0, 4321, 0, 0, 0, 0));
    return server->wait_for("!Destruction du TESA!", 2s);
  }

  void TearDown() override {
    if (HasFailure() && server)
      std::printf("server output:\n%s\n%s", server->output().c_str(), client.history().c_str());
  }

  ScriptedPeer client{kClientPort, kServerPort};
  std::optional<ChildProcess> server;
};

TEST_F(PassiveSide, SynGetsTwoSynAcksAtOnceAndAckEndsTheResendThread) {
  open_connection();
  ASSERT_TRUE(resend_thread_ended()) << server->output();
  EXPECT_EQ(next(500ms), "nothing");
  // Each thread's lines in their order; the threads interleave line by line.
  const std::string out = server->output();
  expect_in_order(out, {"[VELTO] Appel de la fonction: process_syn_pdu\n",
                        "Construction du Pdu SYN ACK : \n", "Envoi du PDU SYN ACK à l'adresse:\n",
                        "IP Address: localhost\n", "Port: 0\n", "avant creation thread\n",
                        "aprés creation thread\n", "PDU ACK recu \n", "Connexion établie\n"});
  expect_in_order(out, {"État du socket aprés la connection :\n",
                        "Socket Protocol State: ESTABLISHED\n", "ACCEPTED\n"});
  EXPECT_EQ(count_of(out, "début du TESA : thread d'envoi de SYN ACK'\n"), 1u);
  EXPECT_EQ(count_of(out, "TESA: je renvoie le Syn ack\n"), 1u);
}

TEST_F(PassiveSide, SynAckIsRepeatedEveryFiveSecondsUntilTheAck) {
  start(Stage::Accepting);
  client.send(kSyn);
  ASSERT_EQ(next(), kSynAck);
  ASSERT_EQ(next(), kSynAck);
  const auto start_wait = std::chrono::steady_clock::now();
  ASSERT_EQ(next(7000ms), kSynAck);
  EXPECT_GE(std::chrono::steady_clock::now() - start_wait, 4500ms);
  // A repeated SYN is only reported.
  client.send(kSyn);
  ASSERT_TRUE(server->wait_for("Doublon PDU SYN recu\n", 2s));
  EXPECT_EQ(next(300ms), "nothing");
  client.send(kHandshakeAck);
  ASSERT_TRUE(resend_thread_ended()) << server->output();
  EXPECT_EQ(next(200ms), "nothing");
}

// The SYN's number sets the expected data bit, one bit whatever the number:
// its low bit, also for 2, where the low byte would expect a bit no data
// PDU carries and take every message for a repetition.
class HandshakeSeqNumber : public PassiveSide, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HandshakeSeqNumber, SetsTheExpectedDataBitToItsLowBit) {
  const uint32_t seq = GetParam();
  const uint32_t bit = seq & 1;
  start(Stage::Accepting);
  client.send(make_pdu(0, 1234, seq, kAllOnes, 1, 0));
  EXPECT_EQ(next(), bit == 0 ? kSynAck : "D2 04 00 00 00 00 00 00 01 00 00 00 01 01 00");
  client.send(kHandshakeAck);
  ASSERT_TRUE(server->wait_for("ACCEPTED\n", 5s));
  client.send(data(1 - bit, "old"));
  ASSERT_TRUE(server->wait_for("PDU data recu (Doublon)\n", 2s)) << server->output();
  client.send(data(bit, "new"));
  ASSERT_TRUE(server->wait_for("DELIVERED 3 [new]\n", 2s)) << server->output();
  EXPECT_EQ(count_of(server->output(), "DELIVERED"), 1u);
}

INSTANTIATE_TEST_SUITE_P(VeltoRules, HandshakeSeqNumber,
                         ::testing::Values(2u, 3u, 254u, 257u, 0xFFFFFFFEu),
                         [](const auto& param_info) {
                           return "Seq" + std::to_string(param_info.param);
                         });

// A resend thread that cannot start (the user's thread limit reached once
// the reception thread runs): the one SYN-ACK goes, then the server says why
// and ends with status 1 instead of leaving a client that lost that SYN-ACK
// waiting for ever.
TEST_F(PassiveSide, ResendThreadThatCannotStartEndsTheServerInWords) {
  server.emplace([] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    const int fd = velto_socket(SERVER);
    velto_bind(fd, velto_sock_addr{"127.0.0.1", 10, 1234});
    // A user of its own whose every thread is this process's: no more than
    // the two it has (main and reception) may run. At exit it goes back up
    // to the hard limit, for the sanitizers' own threads.
    static rlimit was{};
    getrlimit(RLIMIT_NPROC, &was);
    const rlimit two{2, was.rlim_max};
    std::atexit([] {
      const rlimit open{was.rlim_max, was.rlim_max};
      setrlimit(RLIMIT_NPROC, &open);
    });
    const uid_t own_user = 40000 + static_cast<uid_t>(getpid() % 20000);
    if (setrlimit(RLIMIT_NPROC, &two) != 0 || setresgid(own_user, own_user, own_user) != 0 ||
        setresuid(own_user, own_user, own_user) != 0) {
      velto_print("NO LIMIT\n");
      velto_flush();
      _exit(3);
    }
    velto_accept(fd, nullptr);
    velto_print("ACCEPTED\n");
  });
  ASSERT_TRUE(server->wait_for("état du socket en attendant", 5s)) << server->output();
  client.send(kSyn);
  EXPECT_EQ(next(), kSynAck);
  const int status = server->wait_exit(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << server->output();
  EXPECT_NE(server->output().find("server: cannot start the SYN-ACK resend thread: Resource "
                                  "temporarily unavailable"),
            std::string::npos)
      << server->output();
  EXPECT_EQ(count_of(server->output(), "ACCEPTED"), 0u);
}

TEST_F(PassiveSide, DataIsAckedWithItsBitAndDeliveredOnce) {
  open_connection();
  client.send(data(0, "abc"));
  EXPECT_EQ(next(), kAck0);
  client.send(data(0, "abc"));
  EXPECT_EQ(next(), kAck0);
  client.send(data(1, "de"));
  EXPECT_EQ(next(), kAck1);
  client.send(data(1, "de"));
  EXPECT_EQ(next(), kAck1);
  client.send(data(0, ""));
  EXPECT_EQ(next(), kAck0);
  ASSERT_TRUE(server->wait_for("DELIVERED 0 []\n", 2s)) << server->output();
  const std::string out = server->output();
  EXPECT_EQ(count_of(out, "DELIVERED"), 3u);
  EXPECT_LT(out.find("DELIVERED 3 [abc]\n"), out.find("DELIVERED 2 [de]\n"));
  EXPECT_EQ(count_of(out, "PDU data recu (Doublon)\n"), 2u);
  EXPECT_EQ(count_of(out, "pdu ack envoyé\n"), 5u);
  EXPECT_EQ(count_of(out, "data in the buffer\n"), 3u);
}

TEST_F(PassiveSide, AckWithAnyNumbersAndPayloadCompletesTheHandshakeWithoutDelivering) {
  start(Stage::Accepting);
  client.send(kSyn);
  ASSERT_EQ(next(), kSynAck);
  client.send(make_pdu(0, 1234, 77, 99, 0, 1, 0, "junk"));
  ASSERT_TRUE(server->wait_for("ACCEPTED\n", 5s));
  client.send(data(0, "real"));
  ASSERT_TRUE(server->wait_for("DELIVERED 4 [real]\n", 2s));
  EXPECT_EQ(count_of(server->output(), "junk]"), 0u);
}

// One row of the dispatcher's table: a PDU sent in a given state, the line
// it must print, and whether anything is sent back.
struct Row {
  const char* name;
  enum { Bound, Accepting, SynReceived, Established } state;
  Pdu pdu;
  const char* printed;
  const char* reply;  // hexadecimal, or "nothing"
};

class DispatchRow : public PassiveSide, public ::testing::WithParamInterface<Row> {};

TEST_P(DispatchRow, PrintsAndAnswersAsItsRowSays) {
  const Row& row = GetParam();
  switch (row.state) {
    case Row::Bound:
      start(Stage::Bound);
      break;
    case Row::Accepting:
      start(Stage::Accepting);
      break;
    case Row::SynReceived:
      start(Stage::Accepting);
      client.send(kSyn);
      ASSERT_EQ(next(), kSynAck);
      ASSERT_EQ(next(), kSynAck);
      break;
    case Row::Established:
      open_connection();
      break;
  }
  client.send(row.pdu);
  ASSERT_TRUE(server->wait_for(row.printed, 3s)) << server->output();
  EXPECT_EQ(next(300ms), row.reply);
  EXPECT_EQ(count_of(server->output(), "DELIVERED"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchRow,
    ::testing::Values(
        Row{"SynAckOnSynReceivedIsADuplicateSyn", Row::SynReceived, make_pdu(0, 1234, 0, 0, 1, 1),
            "Doublon PDU SYN recu\n", "nothing"},
        Row{"DataOnSynReceivedIsUnexpected", Row::SynReceived, data(0, "x"),
            "PDU inattendu recu :\n----------------------------------\nl'état du socket\n"
            "Socket File Descriptor: 0\nSocket Protocol State: SYN_RECEIVED\n",
            "nothing"},
        Row{"DataOnAcceptingIsUnexpected", Row::Accepting, data(0, "x"),
            "PDU inattendu recu :\n----------------------------------\nl'état du socket\n"
            "Socket File Descriptor: 0\nSocket Protocol State: ACCEPTING\n",
            "nothing"},
        Row{"SynOnEstablishedIsUnexpectedUnderVeltoRules", Row::Established,
            make_pdu(0, 1234, 0, kAllOnes, 1, 0, 0, "s"),
            "PDU inattendu recu :\n----------------------------------\nl'état du socket\n"
            "Socket File Descriptor: 0\nSocket Protocol State: ESTABLISHED\n",
            "nothing"},
        Row{"AckOnEstablishedIsUnexpected", Row::Established, make_pdu(0, 1234, kAllOnes, 0, 0, 1),
            "Socket Protocol State: ESTABLISHED\n", "nothing"},
        Row{"FlagByteTwoMatchesNoRow", Row::Established,
            make_pdu(0, 1234, 0, kAllOnes, 0, 2, 0, "x"), "PDU inattendu recu :\n", "nothing"},
        Row{"UnknownPortFindsNoSocket", Row::Established,
            make_pdu(0, 999, 0, kAllOnes, 0, 0, 0, "x"),
            "socket non trouvé\nPDU inattendu recu :\n----------------------------------\n"
            "l'état du socket\nSocket File Descriptor: 0\nSocket Protocol State: IDLE\n"
            "Socket Address IP: \nSocket Address Port: 0\n",
            "nothing"},
        Row{"AckForTheOtherBitOnWaitingIsUnexpected", Row::Bound,
            make_pdu(0, 1234, kAllOnes, 1, 0, 1),
            "PDU inattendu recu :\n----------------------------------\nl'état du socket\n"
            "Socket File Descriptor: 0\nSocket Protocol State: WAITING\n",
            "nothing"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A later client's SYN (seq_num 0) after one line, when the socket expects
// bit 1, and after two, when it expects bit 0 again: neither a repeat nor a
// new message, whichever bit it matches.
class LaterClientSyn : public PassiveSide, public ::testing::WithParamInterface<int> {};

TEST_P(LaterClientSyn, IsUnexpectedUnansweredAndLeavesTheLinesAsPrinted) {
  const int lines = GetParam();
  const std::string sent[] = {std::string("bonjour\n\0", 9), std::string("salut\n\0", 7)};
  open_connection();
  for (int i = 0; i < lines; ++i) {
    client.send(data(static_cast<uint32_t>(i), sent[i]));
    ASSERT_EQ(next(), i == 0 ? kAck0 : kAck1);
  }
  ASSERT_TRUE(server->wait_for("DELIVERED", 2s, static_cast<size_t>(lines))) << server->output();
  const std::string before = server->output();

  client.send(kSyn);
  ASSERT_TRUE(
      server->wait_for("PDU inattendu recu :\n----------------------------------\n"
                       "l'état du socket\nSocket File Descriptor: 0\n"
                       "Socket Protocol State: ESTABLISHED\n",
                       3s))
      << server->output();
  EXPECT_EQ(next(500ms), "nothing");
  // Nothing changed: the bit the socket expects takes the next line.
  const uint32_t expected_bit = static_cast<uint32_t>(lines % 2);
  client.send(data(expected_bit, std::string("encore\n\0", 8)));
  EXPECT_EQ(next(), expected_bit == 0 ? kAck0 : kAck1);
  ASSERT_TRUE(server->wait_for("DELIVERED 8 [encore\n]\n", 2s)) << server->output();

  const std::string out = server->output();
  EXPECT_TRUE(out.starts_with(before));
  EXPECT_EQ(count_of(out, "DELIVERED"), static_cast<size_t>(lines) + 1);
  EXPECT_EQ(count_of(out, "PDU data recu (Doublon)"), 0u);
  expect_in_order(out, {"DELIVERED 9 [bonjour\n]\n", lines == 2 ? "DELIVERED 7 [salut\n]\n" : "",
                        "PDU inattendu recu :\n", "DELIVERED 8 [encore\n]\n"});
}

INSTANTIATE_TEST_SUITE_P(VeltoRules, LaterClientSyn, ::testing::Values(1, 2),
                         [](const auto& param_info) {
                           return param_info.param == 1 ? "AfterOneLine" : "AfterTwoLines";
                         });

TEST_F(PassiveSide, AckOfOwnDataOnWaitingSocketFlipsItsBit) {
  start(Stage::Bound);
  client.send(make_pdu(0, 1234, kAllOnes, 0, 0, 1));
  ASSERT_TRUE(server->wait_for("PDU ACK de Data recu \n", 2s));
  client.send(make_pdu(0, 1234, kAllOnes, 0, 0, 1));
  ASSERT_TRUE(server->wait_for("Socket Protocol State: ESTABLISHED\n", 2s)) << server->output();
  EXPECT_EQ(count_of(server->output(), "Local Sequence Number: 1\n"), 1u);
  EXPECT_EQ(next(300ms), "nothing");
}

}  // namespace

namespace {

// The resend thread's pass by the socket's state: the SYN-ACK again while
// SYN_RECEIVED; in any other state the thread ends, saying farewell only when
// the handshake is complete. The core runs as a client here, so that the
// SYN-ACK goes to the peer on the server's port and no reception thread prints.
struct ResendCase {
  const char* name;
  protocol_state state;
  std::string printed;  // after the pass's own result
  bool sends;
};

class ResendThread : public NetTest, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(ResendThread, SendsOnlyWhileSynReceivedAndEndsInEveryOtherState) {
  const ResendCase c = GetParam();
  ScriptedPeer peer(kServerPort, kClientPort);
  ChildProcess side([&c] {
    const int fd = velto_socket(CLIENT);
    store_state(fd, c.state);
    velto_pdu syn_ack{};
    set_velto_pdu(syn_ack, 1234, 0, 0, 0, 1, 1, 0, nullptr, 0);
    velto_print("START\n");
    const bool goes_on = resend_pass(arg_thread{fd, syn_ack});
    velto_print("PASS %d\n", goes_on ? 1 : 0);
    // The thread itself returns at its first pass, the block freed.
    if (!goes_on) attente_ack(new arg_thread{fd, syn_ack});
    velto_print("ENDED\n");
  });
  ASSERT_EQ(side.wait_exit(5s), 0) << side.output();
  const std::string out = side.output();
  EXPECT_EQ(out.substr(out.find("START\n") + 6), c.printed);
  const auto sent = peer.recv_raw(c.sends ? 2000ms : 200ms);
  EXPECT_EQ(sent ? to_hex(*sent) : "nothing",
            c.sends ? "D2 04 00 00 00 00 00 00 00 00 00 00 01 01 00" : "nothing");
}

const std::string kBegins = "début du TESA : thread d'envoi de SYN ACK'\n";

INSTANTIATE_TEST_SUITE_P(
    States, ResendThread,
    ::testing::Values(
        ResendCase{"SynReceived", SYN_RECEIVED, "TESA: je renvoie le Syn ack\nPASS 1\nENDED\n",
                   true},
        ResendCase{"Established", ESTABLISHED,
                   "!Destruction du TESA!PASS 0\n" + kBegins + "!Destruction du TESA!ENDED\n",
                   false},
        ResendCase{"Closed", CLOSED, "PASS 0\n" + kBegins + "ENDED\n", false},
        ResendCase{"AcceptingAgain", ACCEPTING, "PASS 0\n" + kBegins + "ENDED\n", false},
        ResendCase{"Waiting", WAITING, "PASS 0\n" + kBegins + "ENDED\n", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
