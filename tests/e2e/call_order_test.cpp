// A C program that prints lines of its own between VELTO calls
// (call_order.c) sees them in call order: each call's text comes after the
// program's line before the call and before its line after it, with standard
// output a file, a pipe or a terminal. The program plays both roles here.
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
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/net_test.h"

using namespace std::chrono_literals;

namespace {

enum class Sink { File, Pipe, Terminal };

// The program with one argument, its standard output a sink of the given
// kind; a file is read at the end, a pipe or a terminal by a thread as it goes.
// The terminal's slave side stays open here until the end, so that the
// program's exit is no hang-up that could cut off what it wrote last.
class AppRun {
 public:
  AppRun(const char* role, Sink sink) {
    int out = -1;
    int read_end = -1;
    if (sink == Sink::File) {
      out = mkstemp(path_.data());
    } else if (sink == Sink::Pipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      read_end = fds[0];
      out = fds[1];
    } else {
      if (openpty(&read_end, &out, nullptr, nullptr, nullptr) != 0) return;
      termios raw{};
      tcgetattr(out, &raw);
      cfmakeraw(&raw);  // no newline translation
      tcsetattr(out, TCSANOW, &raw);
      fcntl(read_end, F_SETFD, FD_CLOEXEC);
    }
    if (out < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, STDOUT_FILENO);
      execl(VELTO_CALL_ORDER_APP, VELTO_CALL_ORDER_APP, role, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (sink == Sink::Terminal)
      slave_ = out;
    else
      close(out);
    if (read_end >= 0) reader_ = std::thread([this, read_end] { drain(read_end); });
  }
  ~AppRun() {
    output();
    unlink(path_.c_str());
  }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  // The exit status, or -1 when the program was still running at the limit.
  int wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What the program wrote; a program still running is ended first.
  std::string output() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
    return reader_used_ ? text_ : file_text(path_);
  }

 private:
  // To the end of a pipe, or of a terminal once stopped and quiet.
  void drain(int fd) {
    reader_used_ = true;
    char buf[4096];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) == 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0) text_.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(fd);
  }

  std::string path_ = "/tmp/velto-call-order-XXXXXX";
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool reader_used_ = false;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::string text_;
};

// One call of the program: lines that only this call prints on the calling
// thread, its first and its last where they are known.
struct Call {
  std::string name;
  std::vector<std::string> prints;
};

const std::string kCallLine = "[VELTO] Appel de la fonction: ";

const std::vector<Call> kServerCalls = {
    {"velto_socket", {kCallLine + "velto_socket", "état du socket"}},
    {"velto_bind", {kCallLine + "velto_bind", "Socket Protocol State: WAITING"}},
    {"velto_accept", {kCallLine + "velto_accept", "État du socket aprés la connection :"}},
    {"velto_recv", {kCallLine + "velto_recv", "payload récupéré"}},
    {"velto_recv", {kCallLine + "velto_recv", "payload récupéré"}},
    {"velto_close", {"[VELTO] Appel de la fonction :  velto_close"}},
};

const std::vector<Call> kClientCalls = {
    {"velto_socket", {kCallLine + "velto_socket", "état du socket"}},
    {"velto_connect", {"creation du pdu SYN:", "Bon PDU SYN ACK recu "}},
    {"velto_send", {"PDU ACK de Data recu ", "le bon Ack a été reçu"}},
    {"velto_send", {"PDU ACK de Data recu ", "le bon Ack a été reçu"}},
    {"velto_close", {"[VELTO] Appel de la fonction :  velto_close"}},
};

// The first line at or after from that starts with text; lines.size() if none.
size_t find_line(const std::vector<std::string>& lines, const std::string& text, size_t from,
                 bool whole = true) {
  for (size_t i = from; i < lines.size(); ++i)
    if (whole ? lines[i] == text : lines[i].starts_with(text)) return i;
  return lines.size();
}

// Each call's lines after the program's line before it and before its line
// after it; the output is shown once, below what is out of place.
// The resend thread's farewell has no newline of its own and lands in front of
// whatever line comes next, at a moment set by its own timer; it is left out.
void expect_in_call_order(const std::string& output, const std::vector<Call>& calls) {
  std::string text = output;
  const std::string farewell = "!Destruction du TESA!";
  for (size_t at; (at = text.find(farewell)) != std::string::npos;) text.erase(at, farewell.size());
  const std::vector<std::string> lines = lines_of(text);
  std::string misplaced;
  size_t at = 0;
  for (const Call& c : calls) {
    const size_t before = find_line(lines, "app: " + c.name, at);
    const size_t after = find_line(lines, "app: " + c.name + " returned", before, false);
    ASSERT_LT(after, lines.size()) << "no lines around " << c.name << "\n" << output;
    for (const std::string& p : c.prints)
      if (find_line(lines, p, before) > after)
        misplaced += '"' + p + "\" of " + c.name + " is not between lines " +
                     std::to_string(before + 1) + " and " + std::to_string(after + 1) + "\n";
    at = after + 1;
  }
  EXPECT_EQ(misplaced, "") << output;
}

struct SinkCase {
  const char* name;
  Sink sink;
};

class CallOrder : public NetTest, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(CallOrder, EachCallsTextComesBetweenTheProgramsLinesAroundIt) {
  AppRun server("server", GetParam().sink);
  std::this_thread::sleep_for(300ms);
  AppRun client("client", GetParam().sink);
  EXPECT_EQ(client.wait_exit(120s), 0);
  EXPECT_EQ(server.wait_exit(30s), 0);
  expect_in_call_order(server.output(), kServerCalls);
  expect_in_call_order(client.output(), kClientCalls);
}

INSTANTIATE_TEST_SUITE_P(Outputs, CallOrder,
                         ::testing::Values(SinkCase{"File", Sink::File},
                                           SinkCase{"Pipe", Sink::Pipe},
                                           SinkCase{"Terminal", Sink::Terminal}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
