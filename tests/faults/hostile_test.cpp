// Malformed and hostile datagrams against the real programs: nothing crashes,
// nothing is delivered that the dispatcher's rules do not deliver, and a
// normal exchange still works afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"
#include "support/peer.h"

using namespace std::chrono_literals;

namespace {

// Kinds of datagrams that no rule delivers, whatever the server's state.
std::vector<std::string> garbage() {
  return {"",
          "\x01",
          std::string(14, '\x7f'),
          wire(make_pdu(0, 1234, 0, kAllOnes, 2, 2, 0, "flags")),
          wire(make_pdu(0, 1234, 0, kAllOnes, 255, 255, 255)),
          wire(make_pdu(0, 999, 0, kAllOnes, 1, 0)),
          wire(make_pdu(0, 999, 0, kAllOnes, 0, 0, 0, "for nobody")),
          wire(make_pdu(0, 1234, kAllOnes, 1, 0, 2)),
          wire(make_pdu(0, 4321, 0, kAllOnes, 0, 0, 0, std::string(65000, 'G')))};
}

// Random datagrams of 0 to 60 bytes, none addressed to protocol port 1234.
void flood(ScriptedPeer& peer, uint32_t seed, int count) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    std::string d(random() % 61, '\0');
    for (char& c : d) c = static_cast<char>(random());
    if (d.size() >= 4 && static_cast<uint8_t>(d[2]) == 0xD2 && d[3] == 0x04) d[3] = 0x05;
    peer.send_raw(d);
  }
}

// The next datagram that is not a SYN-ACK, as hexadecimal.
std::string next_not_synack(ScriptedPeer& peer, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto d = peer.recv(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (d && !(d->h.syn == 1 && d->h.ack == 1)) return to_hex(wire(*d));
  }
  return "nothing";
}

// A flood fills the server's receive queue, which then drops datagrams: sends
// pdu again every half second, as a real peer would, until the reply comes.
bool send_until(ScriptedPeer& peer, const Pdu& pdu, const std::string& reply_hex,
                std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    peer.send(pdu);
    if (next_not_synack(peer, 500ms) == reply_hex) return true;
  }
  return false;
}

class Hostile : public NetTest {};

TEST_F(Hostile, ServerSurvivesGarbageAndStillDeliversExactly) {
  ChildProcess server = ChildProcess::program(VELTO_SERVER);
  ScriptedPeer client(kClientPort, kServerPort);
  ScriptedPeer stranger(40000, kServerPort);
  std::this_thread::sleep_for(300ms);

  for (const std::string& d : garbage()) client.send_raw(d);
  client.send(make_pdu(0, 1234, 0, kAllOnes, 0, 0, 0, "too early"));
  client.send(make_pdu(0, 1234, kAllOnes, 0, 0, 1));
  stranger.send(make_pdu(0, 1234, 0, kAllOnes, 1, 0));
  flood(client, 1, 100000);

  // Handshake, once the server has worked through the flood.
  std::optional<Pdu> synack;
  for (int i = 0; i < 240 && !synack; ++i) {
    client.send(make_pdu(0, 1234, 0, kAllOnes, 1, 0));
    synack = client.recv(500ms);
  }
  ASSERT_TRUE(synack);
  EXPECT_EQ(to_hex(wire(*synack)), "D2 04 00 00 00 00 00 00 00 00 00 00 01 01 00");
  client.send(make_pdu(0, 1234, kAllOnes, 0, 0, 1));
  EXPECT_TRUE(send_until(client,
                         make_pdu(0, 1234, 0, kAllOnes, 0, 0, 0, std::string("first\n\0", 7)),
                         "D2 04 00 00 FF FF FF FF 00 00 00 00 00 01 00", 60s));

  for (const std::string& d : garbage()) client.send_raw(d);
  stranger.send(make_pdu(0, 1234, 1, kAllOnes, 0, 0, 0, "injected\n"));
  flood(client, 2, 100000);
  EXPECT_TRUE(send_until(client,
                         make_pdu(0, 1234, 1, kAllOnes, 0, 0, 0, std::string("second\n\0", 8)),
                         "D2 04 00 00 FF FF FF FF 01 00 00 00 00 01 00", 120s));

  std::this_thread::sleep_for(500ms);
  server.signal(SIGTERM);
  const int status = server.wait_exit(60s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "server status " << status;
  const std::vector<Received> got = received_messages(server.output());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "first\n");
  EXPECT_EQ(got[1].text, "second\n");
  EXPECT_EQ(count_of(server.output(), "injected"), 0u);
}

TEST_F(Hostile, ClientKeepsItsRulesUntilACorrectAnswerComes) {
  ScriptedPeer server(kServerPort, kClientPort);
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, "un\ndeux\n");
  auto syn = server.recv(5s);
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->h.syn, 1);
  // Each of these costs the client one 5-second pass; none opens the connection.
  server.send_raw("\x01\x02");
  server.send(make_pdu(1234, 0, 0, 0, 1, 2));
  server.send(make_pdu(1234, 0, 0, 0, 0, 1, 0, std::string(65000, 'x')));
  server.send(make_pdu(1234, 0, 0, 0, 1, 1));

  const std::vector<std::string> lines = {"un\n", "deux\n"};
  for (uint32_t bit = 0; bit < 2; ++bit) {
    std::optional<Pdu> data;
    // Skips repeated SYNs, connection ACKs and copies of the previous message.
    while ((data = server.recv(40s)) &&
           (data->h.ack == 1 || data->h.syn == 1 || data->h.seq_num != bit)) {
    }
    ASSERT_TRUE(data) << server.history();
    EXPECT_EQ(data->h.seq_num, bit);
    EXPECT_EQ(data->payload, lines[bit] + std::string(1, '\0'));
    server.send_raw(std::string(7, '\0'));
    server.send(make_pdu(1234, 0, kAllOnes, 1 - bit, 0, 1));
    server.send(make_pdu(1234, 0, kAllOnes, bit, 0, 2));
    server.send(make_pdu(1234, 0, kAllOnes, bit, 0, 0));
    std::this_thread::sleep_for(100ms);
    server.send(make_pdu(1234, 0, kAllOnes, bit, 0, 1));
  }
  const int status = client.wait_exit(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << server.history();
  EXPECT_EQ(count_of(client.output(), "[KESTO] Appel de velto_send valeur de retour : "), 2u);
}

}  // namespace
