// A server whose standard output nobody reads for a minute while the client
// sends 100,000 lines: the messages it takes stop at the application queue's
// bound, so its memory stays near it, and once its output is read again every
// line arrives once and in order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"
#include "support/piped.h"

using namespace std::chrono_literals;

namespace {

constexpr long kBoundKib = 1024;       // the server's default --queue-bytes
constexpr long kAllowanceKib = 16384;  // the process itself, its trace's text, the allocator

class StalledReader : public NetTest {};

TEST_F(StalledReader, ServerHoldsNewDataBackAtItsQueueBoundAndLosesNothing) {
  // A sanitized pair moves a hundred times slower: fewer lines against a
  // smaller bound still fill it, and its memory is not measured.
  const std::string input = numbered_lines(kSanitizedBuild ? 5000 : 100000);
  std::vector<std::string> server_args = {VELTO_SERVER, "-q"};
  if (kSanitizedBuild) server_args.push_back("--queue-bytes=65536");
  PipedProgram server(server_args, "/tmp/velto-stalled-" + std::to_string(getpid()) + ".err");
  ASSERT_TRUE(server.started());
  ProgramRun how;
  how.args = {"-q"};
  how.stdin_text = input;
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  ASSERT_TRUE(server.read_until("[KESTO] Accept sur le socket VELTO: OK\n", 90s)) << server.text;

  // A minute unread, while the client has its lines to send.
  std::this_thread::sleep_for(60s);
  const long stalled_peak = peak_kib(server.pid());
  const std::string said = server.error_output();
  EXPECT_NE(said.find("server: holding back new messages: "), std::string::npos) << said;

  // Read again: the client ends once the server has taken every line. The
  // server's last lines wait in its stream's buffer until it is stopped.
  server.read_all_behind();
  const int client_status = client.wait_exit(240s);
  EXPECT_TRUE(WIFEXITED(client_status) && WEXITSTATUS(client_status) == 0) << client_status;
  const long peak = peak_kib(server.pid());
  server.stop();

  const std::vector<Received> got = received_messages(server.text);
  const std::vector<std::string> expected = messages_for(input);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(got[i].text, expected[i]) << "message " << i;
  EXPECT_NE(server.error_output().find("server: taking new messages again: "), std::string::npos)
      << server.error_output();
  if (!kSanitizedBuild) {
    EXPECT_LT(stalled_peak, kBoundKib + kAllowanceKib) << "KiB while nobody read";
    EXPECT_LT(peak, kBoundKib + kAllowanceKib) << "KiB at the end";
  }
}

}  // namespace
