// The programs under each edition of the rules (--rules), where the two
// differ: the three faults that the rules as first written lead to, played
// by the real programs, and the places in each program, each against a
// scripted peer, on the wire and in the output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"
#include "support/peer.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

struct Edition {
  const char* name;
  bool classic;
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--rules", classic ? "classic" : "velto"});
    return more;
  }
};

const Edition kEditions[] = {{"Velto", false}, {"Classic", true}};

std::string edition_name(const ::testing::TestParamInfo<Edition>& info) {
  return info.param.name;
}

class Rules : public NetTest, public ::testing::WithParamInterface<Edition> {};

// The client's last handshake ACK lost, and the server's SYN-ACKs lost until
// the client has connected: its first line meets a server still opening,
// which drops it, and the next SYN-ACK comes during the send. The seeds make
// those losses (--net draws the same in both editions).
TEST_P(Rules, MessageAfterALostHandshakeAckIsLostOnlyAsFirstWritten) {
  ExchangeSetup setup;
  setup.input = "un\ndeux\ntrois\n";
  setup.server_args = GetParam().args({"-q", "--net", "loss 50%", "--seed", "100"});
  setup.client_args = GetParam().args({"-q", "--net", "loss 50%", "--seed", "14"});
  const Exchange run = run_exchange(setup);
  ASSERT_EQ(run.client_status, 0) << run.client_out;
  EXPECT_EQ(count_of(run.client_out, "le bon Ack a été reçu\n"), 3u);
  EXPECT_EQ(count_of(run.client_out, "PDU SYN ACK recu a nouveau (Doublon) \n"), 1u);
  if (GetParam().classic) {
    const std::vector<Received> got = received_messages(run.server_out);
    ASSERT_EQ(got.size(), 1u) << run.server_out;
    EXPECT_EQ(got[0].text, "trois\n");
  } else {
    expect_delivered_once_in_order(run, setup.input);
  }
}

// Two lines leave the server expecting bit 0, which a later client's SYN carries.
TEST_P(Rules, LaterClientsSynIsPrintedAsAMessageOnlyAsFirstWritten) {
  ProgramRun serve;
  serve.args = GetParam().args({"-q"});
  ChildProcess server = ChildProcess::program(VELTO_SERVER, serve);
  ProgramRun first;
  first.args = GetParam().args({"-q"});
  first.stdin_text = "un\ndeux\n";
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, first);
  ASSERT_EQ(client.wait_exit(90s), 0) << client.output();
  ProgramRun again;
  again.args = GetParam().args({"-q"});
  again.stdin_text = "trois\n";
  ChildProcess later = ChildProcess::program(VELTO_CLIENT, again);
  // Its first SYN at once, its second 5 s later: each judged by the server.
  std::this_thread::sleep_for(7s);
  later.signal(SIGTERM);
  server.signal(SIGTERM);
  server.wait_exit(5s);
  const std::string out = server.output();
  const std::vector<Received> got = received_messages(out);
  if (GetParam().classic) {
    ASSERT_GE(got.size(), 3u) << out;
    EXPECT_NE(out.find("[KESTO] Reception d'un message de taille : 0\n"
                       "[KESTO] Message Recu : deux\n"),
              std::string::npos)
        << out;
  } else {
    EXPECT_EQ(got.size(), 2u) << out;
    EXPECT_EQ(count_of(out, "[KESTO] Message Recu : trois"), 0u);
  }
}

// A scripted client opens the server's connection; the server's answers, as
// hexadecimal, come to it.
class ServerRules : public Rules {
 protected:
  void start(uint32_t syn_seq = 0) {
    run_server();
    // SYNs until the server accepts: a first one may come before it does.
    for (int i = 0; i < 50 && !syn_ack; ++i) {
      client.send(make_pdu(0, 1234, syn_seq, kAllOnes, 1, 0));
      syn_ack = client.recv(100ms);
    }
    ASSERT_TRUE(syn_ack && syn_ack->h.syn == 1) << client.history();
    client.recv(2s);
    client.send(make_pdu(0, 1234, kAllOnes, syn_ack->h.ack_num, 0, 1));
  }
  void run_server() {
    ProgramRun serve;
    serve.args = GetParam().args();
    server.emplace(ChildProcess::program(VELTO_SERVER, serve));
  }
  // The server's output once stopped: a file is written in large blocks.
  std::string stopped_output() {
    server->signal(SIGTERM);
    server->wait_exit(5s);
    return server->output();
  }
  std::optional<Pdu> data(uint32_t seq, const std::string& payload) {
    client.send(make_pdu(0, 1234, seq, kAllOnes, 0, 0, 0, payload));
    return client.recv(2s);
  }
  void TearDown() override {
    if (HasFailure() && server)
      std::printf("%s\n%s", server->output().c_str(), client.history().c_str());
    if (server) server->signal(SIGTERM);
  }

  ScriptedPeer client{kClientPort, kServerPort};
  std::optional<ChildProcess> server;
  std::optional<Pdu> syn_ack;
};

TEST_P(ServerRules, ShortMessageShowsTheRestOfALongerOneOnlyAsFirstWritten) {
  start();
  ASSERT_TRUE(data(0, "bonjour\n\0"s));
  ASSERT_TRUE(data(1, "ab"));
  const std::string out = stopped_output();
  EXPECT_NE(out.find(GetParam().classic ? "[KESTO] Message Recu : abnjour\n"
                                        : "[KESTO] Message Recu : ab[KESTO] Attente d'une donnee"),
            std::string::npos)
      << out;
}

TEST_P(ServerRules, SynNumberedTwoLeavesEveryMessageUnprintedOnlyAsFirstWritten) {
  start(2);
  EXPECT_EQ(syn_ack->h.ack_num, GetParam().classic ? 2u : 0u);
  for (uint32_t seq : {0u, 1u}) {
    const auto ack = data(seq, "m\n\0"s);
    ASSERT_TRUE(ack && ack->h.ack == 1 && ack->h.ack_num == seq) << client.history();
  }
  const std::string out = stopped_output();
  EXPECT_EQ(count_of(out, "PDU data recu (Doublon)\n"), GetParam().classic ? 2u : 0u) << out;
  EXPECT_EQ(count_of(out, "[KESTO] Message Recu : m\n"), GetParam().classic ? 0u : 2u) << out;
}

TEST_P(ServerRules, SynFromAnotherUdpPortIsAnsweredOnlyAsFirstWritten) {
  run_server();
  ScriptedPeer stranger(40000, kServerPort);
  std::optional<Pdu> answer;
  for (int i = 0; i < 20 && !answer; ++i) {
    stranger.send(make_pdu(0, 1234, 0, kAllOnes, 1, 0));
    answer = client.recv(100ms);
  }
  if (GetParam().classic) {
    EXPECT_TRUE(answer && answer->h.syn == 1 && answer->h.ack == 1) << client.history();
  } else {
    EXPECT_FALSE(answer) << client.history();
  }
}

// A scripted server answers the real client's SYN; the next data PDU, past
// repeats and the ACKs of the handshake, comes to it.
class ClientRules : public Rules {
 protected:
  void start(const std::string& input) {
    ProgramRun run;
    run.args = GetParam().args({"-q"});
    run.stdin_text = input;
    client.emplace(ChildProcess::program(VELTO_CLIENT, run));
    const auto syn = server.recv(10s);
    ASSERT_TRUE(syn && syn->h.syn == 1) << server.history();
    server.send(make_pdu(1234, 0, 0, 0, 1, 1));
  }
  std::optional<Pdu> next_data(uint32_t seq) {
    for (;;) {
      auto pdu = server.recv(30s);
      if (!pdu || (pdu->h.syn == 0 && pdu->h.ack == 0 && pdu->h.seq_num == seq)) return pdu;
    }
  }
  void TearDown() override {
    if (HasFailure() && client)
      std::printf("%s\n%s", client->output().c_str(), server.history().c_str());
  }

  ScriptedPeer server{kServerPort, kClientPort};
  std::optional<ChildProcess> client;
};

TEST_P(ClientRules, SynAckDuringASendEndsItOnlyAsFirstWritten) {
  start("un\ndeux\n");
  ASSERT_TRUE(next_data(0)) << server.history();
  // As after a lost handshake ACK: the SYN-ACK again, numbered as the data.
  server.send(make_pdu(1234, 0, 0, 0, 1, 1));
  for (;;) {
    const auto pdu = server.recv(5s);
    ASSERT_TRUE(pdu) << server.history();
    if (pdu->h.syn == 0 && pdu->h.ack == 0 && pdu->h.seq_num == 0) continue;
    if (GetParam().classic) {
      EXPECT_EQ(pdu->payload, "deux\n\0"s) << "the first line reported sent";
    } else {
      EXPECT_TRUE(pdu->h.ack == 1 && pdu->h.syn == 0 && pdu->h.ack_num == 0) << *pdu;
    }
    break;
  }
  client->signal(SIGTERM);
}

TEST_P(ClientRules, ZeroByteInsideALineEndsItOnlyAsFirstWritten) {
  start("ab\0cd\n"s);
  const auto data = next_data(0);
  ASSERT_TRUE(data) << server.history();
  EXPECT_EQ(data->payload, GetParam().classic ? "ab\0"s : "ab\0cd\n\0"s);
  server.send(make_pdu(1234, 0, kAllOnes, 0, 0, 1));
  ASSERT_EQ(client->wait_exit(10s), 0);
  EXPECT_NE(client->output().find("[KESTO] Appel de velto_send avec un message de taille : "s +
                                  (GetParam().classic ? "3\n" : "7\n")),
            std::string::npos);
}

TEST_P(Rules, DirectoryAsInputIsRefusedBeforeTheSynOnlyUnderVeltoRules) {
  ScriptedPeer server(kServerPort, kClientPort);
  ProgramRun how;
  how.args = GetParam().args();
  how.stdin_path = "/";
  how.capture_stderr = true;
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  const auto syn = server.recv(2s);
  if (!GetParam().classic) {
    EXPECT_FALSE(syn) << server.history();
    const int status = client.wait_exit(5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    return;
  }
  ASSERT_TRUE(syn && syn->h.syn == 1) << server.history();
  server.send(make_pdu(1234, 0, 0, 0, 1, 1));
  const int status = client.wait_exit(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(client.error_output().find("cannot read standard input: Is a directory"),
            std::string::npos)
      << client.error_output();
}

INSTANTIATE_TEST_SUITE_P(Editions, Rules, ::testing::ValuesIn(kEditions), edition_name);
INSTANTIATE_TEST_SUITE_P(Editions, ServerRules, ::testing::ValuesIn(kEditions), edition_name);
INSTANTIATE_TEST_SUITE_P(Editions, ClientRules, ::testing::ValuesIn(kEditions), edition_name);

}  // namespace
