// The real server and client programs, end to end, in a private namespace.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"
#include "support/peer.h"

using namespace std::chrono_literals;

namespace {

// The parameter is the signal that stops the server. Each test fills both outputs so that TearDown
// can show them after a failure.
class Programs : public NetTest, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::printf("server output (tail):\n%s\n", tail(server_out).c_str());
      std::printf("client output (tail):\n%s\n", tail(client_out).c_str());
    }
  }
  // Returns at most the last 4000 bytes, where the end of the exchange is.
  static std::string tail(const std::string& s) {
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }
  std::string server_out, client_out;
};

TEST_P(Programs, CarryEveryLineOnceAndTheStoppedServerKeepsItsOutput) {
  const int stop_signal = GetParam();
  // The lengths sit around the limit of 999. 998 letters and the newline fit in one piece; 999
  // letters fill it and leave the newline as a message of its own; 2500 letters give 999, 999 and
  // 502 with the newline. An empty line and a last line without a newline are covered too.
  const std::string input = "bonjour\n\nété ça, déjà\n" + std::string(998, 'a') + "\n" +
                            std::string(999, 'b') + "\n" + std::string(2500, 'c') +
                            "\nfin sans retour";
  // Lines of 999 characters or more travel in pieces of 999.
  const std::vector<std::string> expected = {"bonjour\n",
                                             "\n",
                                             "été ça, déjà\n",
                                             std::string(998, 'a') + "\n",
                                             std::string(999, 'b'),
                                             "\n",
                                             std::string(999, 'c'),
                                             std::string(999, 'c'),
                                             std::string(502, 'c') + "\n",
                                             "fin sans retour"};

  const Exchange run = run_exchange(input, 120s, stop_signal);
  client_out = run.client_out;
  server_out = run.server_out;
  // The client must end by itself with status zero; otherwise the comparisons below would run on a
  // partial exchange.
  ASSERT_TRUE(WIFEXITED(run.client_status) && WEXITSTATUS(run.client_status) == 0)
      << run.client_status;
  EXPECT_TRUE(WIFSIGNALED(run.server_status) && WTERMSIG(run.server_status) == stop_signal)
      << run.server_status;
  // Checks the helper that splits input into messages against the list written out by hand.
  EXPECT_EQ(messages_for(input), expected);

  const std::vector<Received> got = received_messages(server_out);
  // Must stop the test on a mismatch, since the loop indexes got by the positions of expected.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].text, expected[i]) << "message " << i;
    // The size printed includes the closing zero, so it is one more than the text's length in
    // bytes.
    EXPECT_EQ(got[i].size, static_cast<int>(expected[i].size()) + 1) << "message " << i;
    // Several messages share a length, so the line for a size must appear as often as messages of
    // that size exist: four messages are 999 bytes long, and "taille : 1000" is expected four
    // times.
    EXPECT_EQ(count_of(client_out, "[KESTO] Appel de velto_send avec un message de taille : " +
                                       std::to_string(expected[i].size() + 1) + "\n"),
              static_cast<size_t>(std::count_if(
                  expected.begin(), expected.end(),
                  [&](const std::string& e) { return e.size() == expected[i].size(); })));
  }
  EXPECT_EQ(count_of(client_out, "[KESTO] Appel de velto_send valeur de retour : "),
            expected.size());
  EXPECT_EQ(count_of(client_out, "[KESTO] Appel de velto_send valeur de retour : -1"), 0u);
  // Printed once for each new message and not for repeats, so an equal count shows that no copy
  // reached the buffer twice.
  EXPECT_EQ(count_of(server_out, "data in the buffer\n"), expected.size());
  // The last line the server printed before the signal is still there.
  EXPECT_NE(
      server_out.rfind("fin sans retour[KESTO] Attente d'une donnee, appel de velto_recv ...\n"),
      std::string::npos);
  EXPECT_TRUE(client_out.ends_with("[VELTO] Appel de la fonction :  velto_close\n"));
}

// The signal numbers become readable test names.
INSTANTIATE_TEST_SUITE_P(StopSignal, Programs, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param_info) {
                           return param_info.param == SIGINT ? "Sigint" : "Sigterm";
                         });

class ProgramsAlone : public NetTest {};

TEST_F(ProgramsAlone, EmptyInputConnectsSendsNothingAndExitsZero) {
  ChildProcess server = ChildProcess::program(VELTO_SERVER);
  // Gives the server time to bind before the first SYN. A SYN that came too early would be
  // answered only after the client's five-second repeat.
  std::this_thread::sleep_for(300ms);
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, "");
  const int status = client.wait_exit(120s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = client.output();
  EXPECT_NE(out.find("[KESTO] Creation du socket VELTO: OK\n"), std::string::npos);
  // The close line directly after the prompt shows that nothing was sent in between.
  EXPECT_NE(out.find("[KESTO] Connexion du socket VELTO: OK\n[KESTO] Entrez vos message a envoyer, "
                     "CTRL+D pour "
                     "quitter\n[VELTO] Appel de la fonction :  velto_close\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(count_of(out, "[KESTO] Appel de velto_send"), 0u);
}

// A program, the port to occupy before it starts, and the exact complaint expected, without its
// newline.
struct BusyCase {
  const char* program;
  uint16_t squatted;
  const char* reason;  // the line on standard error
};

class BusyPorts : public NetTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyPorts, ProgramSaysItCannotCreateItsSocketAndWhyThenExitsOne) {
  // Binds the port in the test process and keeps it until the test ends. Nothing is sent, so the
  // remote port 1 has no role.
  ScriptedPeer squatter(GetParam().squatted, 1);
  // Without the port taken, the program would start normally and the checks below would say
  // nothing about the busy case.
  ASSERT_TRUE(squatter.ok());
  ProgramRun how;
  // Standard error is captured apart from standard output, so the reason can be compared as the
  // whole of it: one line and nothing more.
  how.capture_stderr = true;
  ChildProcess program = ChildProcess::program(GetParam().program, how);
  const int status = program.wait_exit(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(program.output().find("[KESTO] Erreur a la creation du socket VELTO!\n"),
            std::string::npos);
  EXPECT_EQ(program.error_output(), std::string(GetParam().reason) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, BusyPorts,
                         ::testing::Values(BusyCase{VELTO_SERVER, kServerPort,
                                                    "server: cannot bind UDP 127.0.0.1:13487: "
                                                    "Address already in use (is another server "
                                                    "running?)"},
                                           BusyCase{VELTO_CLIENT, kClientPort,
                                                    "client: cannot bind UDP 127.0.0.1:13488: "
                                                    "Address already in use (is another client "
                                                    "running?)"}),
                         [](const auto& param_info) {
                           // The occupied port tells which program the case runs, since each binds
                           // its own.
                           return param_info.param.squatted == kServerPort ? "Server" : "Client";
                         });

}  // namespace
