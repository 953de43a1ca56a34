// The client program's input as a scripted server sees it: every byte read
// travels, zero bytes inside a line included, then the terminating zero byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"
#include "support/peer.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

class ClientInput : public NetTest {};

// The next data PDU carrying seq, past repeats of the one before (sent again
// when an ACK took longer than the client's 5 ms wait).
std::optional<Pdu> next_data(ScriptedPeer& server, uint32_t seq) {
  for (;;) {
    auto pdu = server.recv(30s);
    if (!pdu || (pdu->h.syn == 0 && pdu->h.ack == 0 && pdu->h.seq_num == seq)) return pdu;
  }
}

TEST_F(ClientInput, ZeroBytesInsideALineTravelWithTheRestOfIt) {
  ScriptedPeer server(kServerPort, kClientPort);
  ASSERT_TRUE(server.ok());
  const std::string input = "ab\0cd\n"s + "sans zéro\n" + std::string(500, 'x') + '\0' +
                            std::string(700, 'y') + "\n" + "\0\n"s + "fin\0"s;
  const std::vector<std::string> messages = messages_for(input);
  ASSERT_EQ(messages.size(), 6u);
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, input);

  const auto syn = server.recv(10s);
  ASSERT_TRUE(syn && syn->h.syn == 1) << server.history();
  server.send(make_pdu(1234, 0, 0, 0, 1, 1));
  const auto ack = server.recv(10s);
  ASSERT_TRUE(ack && ack->h.ack == 1 && ack->h.syn == 0) << server.history();
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto data = next_data(server, static_cast<uint32_t>(i % 2));
    ASSERT_TRUE(data) << "message " << i << "\n" << server.history();
    EXPECT_EQ(data->payload, messages[i] + '\0') << "message " << i;
    server.send(make_pdu(1234, 0, kAllOnes, static_cast<uint32_t>(i % 2), 0, 1));
  }
  const int status = client.wait_exit(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = client.output();
  for (const std::string& m : messages)
    EXPECT_NE(out.find("[KESTO] Appel de velto_send avec un message de taille : " +
                       std::to_string(m.size() + 1) + "\n"),
              std::string::npos)
        << m.size();
}

// A read error ends the input as its end does, but the client says so and
// fails: the socket is closed first, then the exit status is 1.
TEST_F(ClientInput, UnreadableInputClosesTheSocketSaysWhyAndExitsOne) {
  ScriptedPeer server(kServerPort, kClientPort);
  ASSERT_TRUE(server.ok());
  ProgramRun how;
  how.stdin_path = "/";
  how.capture_stderr = true;
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  const auto syn = server.recv(10s);
  ASSERT_TRUE(syn && syn->h.syn == 1) << server.history();
  server.send(make_pdu(1234, 0, 0, 0, 1, 1));
  const int status = client.wait_exit(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(client.error_output(),
            "client: cannot read standard input: Is a directory (stopped there; the connection "
            "is closed)\n");
  const std::string out = client.output();
  EXPECT_TRUE(
      out.ends_with("[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter\n"
                    "[VELTO] Appel de la fonction :  velto_close\n"))
      << out;
}

}  // namespace
