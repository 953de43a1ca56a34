// The client program's input as a scripted server sees it: every byte read
// travels, zero bytes inside a line included, then the terminating zero byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(ClientInput, ZeroBytesInsideALineTravelWithTheRestOfItUnderVeltoRules) {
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
// fails: the socket is closed first, then the exit status is 1. Standard
// input open for writing only is one that fails only at its first read.
TEST_F(ClientInput, UnreadableInputUnderVeltoRulesClosesTheSocketSaysWhyAndExitsOne) {
  ScriptedPeer server(kServerPort, kClientPort);
  ASSERT_TRUE(server.ok());
  char path[] = "/tmp/velto-write-only-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ProgramRun how;
  how.stdin_path = path;
  how.stdin_mode = "w";
  how.capture_stderr = true;
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  const auto syn = server.recv(10s);
  ASSERT_TRUE(syn && syn->h.syn == 1) << server.history();
  server.send(make_pdu(1234, 0, 0, 0, 1, 1));
  const int status = client.wait_exit(60s);
  unlink(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(client.error_output(),
            "client: cannot read standard input: Bad file descriptor (stopped there; the "
            "connection is closed)\n");
  const std::string out = client.output();
  EXPECT_TRUE(
      out.ends_with("[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter\n"
                    "[VELTO] Appel de la fonction :  velto_close\n"))
      << out;
}

struct Refusal {
  const char* name;
  bool closed;     // descriptor 0 closed; else a directory
  const char* is;  // what the line says standard input is
};

class RefusedInput : public NetTest, public ::testing::WithParamInterface<Refusal> {};

// Standard input that can give no line is refused before the socket is made,
// not after a connection of half a minute: no SYN, nothing on standard output.
TEST_P(RefusedInput, IsRefusedAtOnceWithoutASynAndExitsOne) {
  ScriptedPeer server(kServerPort, kClientPort);
  ASSERT_TRUE(server.ok());
  ProgramRun how;
  if (GetParam().closed)
    how.stdin_closed = true;
  else
    how.stdin_path = "/";
  how.capture_stderr = true;
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  const int status = client.wait_exit(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(client.error_output(), std::string("client: standard input ") + GetParam().is +
                                       ": give it lines from a terminal, a file or a pipe "
                                       "(nothing was opened)\n");
  EXPECT_EQ(client.output(), "");
  EXPECT_FALSE(server.recv(200ms)) << server.history();
}

INSTANTIATE_TEST_SUITE_P(VeltoRules, RefusedInput,
                         ::testing::Values(Refusal{"Directory", false, "is a directory"},
                                           Refusal{"Closed", true, "is closed"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class WaitingInput : public NetTest, public ::testing::WithParamInterface<const char*> {};

// A pipe or a terminal with no line yet may still bring one: the client connects.
TEST_P(WaitingInput, IsNotRefusedTheClientConnects) {
  ScriptedPeer server(kServerPort, kClientPort);
  ASSERT_TRUE(server.ok());
  ProgramRun how;
  int writer = -1;
  int terminal = -1;
  std::string fifo;
  if (std::string(GetParam()) == "Pipe") {
    fifo = "/tmp/velto-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    how.stdin_path = fifo;
  } else {
    int side = -1;
    char name[256];
    ASSERT_EQ(openpty(&terminal, &side, name, nullptr, nullptr), 0);
    close(side);
    how.stdin_path = name;
  }
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  if (!fifo.empty()) writer = open(fifo.c_str(), O_WRONLY);  // meets the child's open
  const auto syn = server.recv(10s);
  EXPECT_TRUE(syn && syn->h.syn == 1) << server.history();
  if (writer >= 0) close(writer);
  if (terminal >= 0) close(terminal);
  if (!fifo.empty()) unlink(fifo.c_str());
}

INSTANTIATE_TEST_SUITE_P(Inputs, WaitingInput, ::testing::Values("Pipe", "Terminal"));

}  // namespace
