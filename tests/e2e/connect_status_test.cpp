// What the client shows on standard error while it connects: a status line on
// a terminal, erased once connected; nothing of it in a file; and, with no
// server or one that already served a client, the hint after about 30 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"

using namespace std::chrono_literals;

namespace {

const std::string kHint =
    "client: no server answers on 127.0.0.1:13487 after 30 s: is one running? A server serves "
    "one connection per run: restart it for a new client. Still trying.\n";

// A pseudo-terminal in raw mode (no newline translation) whose master side a
// thread of its own reads to the end, that is until every copy of the slave
// side is closed.
class Terminal {
 public:
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    // Only the program given the slave side as its standard error keeps it.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
  }
  ~Terminal() {
    close_slave();
    finish();
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0; }
  int slave() const { return slave_; }
  // Once the child holds its copy of the slave side.
  void start_reading() {
    close_slave();
    reader_ = std::thread([this] {
      char buf[512];
      for (;;) {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
          if (stop_) return;
          continue;
        }
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n > 0) {
          std::lock_guard guard(lock_);
          text_.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;  // EIO: the last slave is closed
        }
      }
    });
  }
  // Once the program has ended: what is left to read, then the end.
  void finish() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  std::string text() {
    std::lock_guard guard(lock_);
    return text_;
  }

 private:
  void close_slave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
};

bool eventually(const std::function<bool()>& test, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ConnectStatus : public NetTest {};

TEST_F(ConnectStatus, OnATerminalTheLineCountsTheSecondsAndIsErasedOnceConnected) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  ChildProcess server = ChildProcess::program(VELTO_SERVER);
  std::this_thread::sleep_for(300ms);
  ProgramRun how;
  how.stdin_text = "bonjour\n";
  how.stderr_fd = terminal.slave();
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  terminal.start_reading();
  const int status = client.wait_exit(120s);
  terminal.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string shown = terminal.text();
  for (const char* step :
       {"\rconnecting to 127.0.0.1:13487 ... 0 s", "\rconnecting to 127.0.0.1:13487 ... 1 s",
        "\rconnecting to 127.0.0.1:13487 ... 2 s",
        " s (the server answered; finishing the handshake)"})
    EXPECT_NE(shown.find(step), std::string::npos) << step << "\n" << shown;
  // Erased: blanks over the last line drawn, the cursor back at the start.
  const size_t last = shown.rfind("\rconnecting to ");
  ASSERT_NE(last, std::string::npos);
  const size_t drawn = shown.find('\r', last + 1) - last - 1;
  EXPECT_TRUE(shown.ends_with("\r" + std::string(drawn, ' ') + "\r")) << shown;
  EXPECT_EQ(shown.find("no server answers"), std::string::npos);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_EQ(client.output().find("connecting to"), std::string::npos);
}

TEST_F(ConnectStatus, OnATerminalWithNoServerTheHintHasALineOfItsOwn) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  ProgramRun how;
  how.stderr_fd = terminal.slave();
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  terminal.start_reading();
  const bool hinted =
      eventually([&] { return terminal.text().find("31 s") != std::string::npos; }, 60s);
  client.signal(SIGKILL);
  client.wait_exit(10s);
  terminal.finish();
  ASSERT_TRUE(hinted) << terminal.text();
  const std::string shown = terminal.text();
  // The status line is erased, the hint written, the status drawn again.
  const size_t at = shown.find(kHint);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string before = "\rconnecting to 127.0.0.1:13487 ... 29 s";
  EXPECT_TRUE(
      shown.substr(0, at).ends_with(before + "\r" + std::string(before.size() - 1, ' ') + "\r"))
      << shown.substr(0, at);
  EXPECT_TRUE(
      shown.substr(at + kHint.size()).starts_with("\rconnecting to 127.0.0.1:13487 ... 30 s"))
      << shown.substr(at);
  EXPECT_EQ(shown.find(kHint, at + 1), std::string::npos);
}

// The hint names the client's own loss when that may be why nothing answers.
struct HintCase {
  const char* name;
  std::vector<std::string> args;
  std::string hint;
};

class ConnectHint : public NetTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(ConnectHint, InAFileOnlyTheHintAfterAboutThirtySeconds) {
  ProgramRun how;
  how.args = GetParam().args;
  how.capture_stderr = true;
  const auto start = std::chrono::steady_clock::now();
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  const bool hinted = eventually([&] { return !client.error_output().empty(); }, 60s);
  const auto waited = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(2s);
  client.signal(SIGKILL);
  client.wait_exit(10s);
  ASSERT_TRUE(hinted);
  EXPECT_GE(waited, 29s);
  EXPECT_EQ(client.error_output(), GetParam().hint);
  EXPECT_EQ(client.output().find("connecting to"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Client, ConnectHint,
    ::testing::Values(
        HintCase{"NoLoss", {}, kHint},
        HintCase{"SomeLoss",
                 {"--loss", "40"},
                 "client: no server answers on 127.0.0.1:13487 after 30 s: is one running? A "
                 "server serves one connection per run: restart it for a new client. (This "
                 "client's own --loss 40 drops 40 % of its SYNs too.) Still trying.\n"},
        HintCase{"AllLost",
                 {"--loss", "100"},
                 "client: no server answers on 127.0.0.1:13487 after 30 s: this client's own "
                 "--loss 100 drops every datagram it sends, so no SYN reaches a server. Still "
                 "trying.\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A server serves one client: a later one gets no SYN-ACK, says so, and puts
// nothing into the server's messages.
TEST_F(ConnectStatus, ALaterClientGetsTheHintAndTheServerPrintsTheFirstOnesLinesOnly) {
  ChildProcess server = ChildProcess::program(VELTO_SERVER);
  std::this_thread::sleep_for(300ms);
  ChildProcess first = ChildProcess::program(VELTO_CLIENT, "bonjour\nsalut\n");
  const int first_status = first.wait_exit(120s);
  ASSERT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status;

  ProgramRun how;
  how.stdin_text = "intrus\n";
  how.capture_stderr = true;
  ChildProcess later = ChildProcess::program(VELTO_CLIENT, how);
  const bool hinted = eventually([&] { return !later.error_output().empty(); }, 60s);
  // Stopped by a signal, both write out what they printed.
  later.signal(SIGTERM);
  later.wait_exit(10s);
  server.signal(SIGTERM);
  server.wait_exit(30s);
  ASSERT_TRUE(hinted) << later.output();
  EXPECT_EQ(later.error_output(), kHint);
  EXPECT_NE(later.output().find("SYN ACK pas encore recu, envoi d'un doublon du syn\n"),
            std::string::npos);
  EXPECT_EQ(later.output().find("Le pdu recu n'est pas un SYN ACK"), std::string::npos);

  const std::string out = server.output();
  const std::vector<Received> got = received_messages(out);
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(got[0].text, "bonjour\n");
  EXPECT_EQ(got[1].text, "salut\n");
  EXPECT_EQ(count_of(out, "PDU data recu (Doublon)"), 0u);
  EXPECT_EQ(count_of(out, "[KESTO] Message Recu : "), 2u);
}

}  // namespace
