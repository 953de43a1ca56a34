// The writer's hand-overs: text that a thread hands over while another holds
// the writing turn is written by that other thread before it lets go, never
// left for a later flush, and a thread that hands over more than the outbox
// holds waits for the writer. Standard output is a pipe here, unbuffered, so
// that a write blocks until the test reads. Then the stop path, in a program
// of its own, with a reader that stalls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "output/public_call.h"
#include "support/child.h"
#include "velto_writer.h"

namespace {

// Everything that comes through fd within limit of quiet.
std::string read_until_quiet(int fd, std::chrono::milliseconds limit) {
  std::string got;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return got;
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return got;
    got.append(chunk, static_cast<size_t>(n));
  }
}

// Standard output a pipe of 4096 bytes, unbuffered, for the life of the test.
class PipedStdout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(fds_[1], STDOUT_FILENO), STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ASSERT_GT(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  }
  void TearDown() override {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[1]);
    close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

using Writer = PipedStdout;

TEST_F(Writer, TextHandedOverWhileAnotherWritesIsWrittenBeforeItLetsGo) {
  // More than the pipe holds, less than a thread keeps before it hands its
  // text over by itself: its writer blocks in its write.
  const std::string big(1 << 15, 'c');
  velto_print("%s", big.c_str());
  velto_hand_over();
  std::thread writer([] { output::wait_for_hand_overs(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The writer holds the turn: this line is handed over, and left to it. Its
  // thread stays alive (a thread that ends writes what is left itself).
  std::promise<void> end;
  std::thread other([done = end.get_future()] {
    velto_print("the line\n");
    velto_flush();
    done.wait();
  });

  std::string got = read_until_quiet(read_end(), std::chrono::milliseconds(1000));
  writer.join();
  got += read_until_quiet(read_end(), std::chrono::milliseconds(200));
  end.set_value();
  other.join();

  ASSERT_EQ(got.size(), big.size() + 9);
  EXPECT_EQ(got.substr(0, big.size()), big);
  EXPECT_EQ(got.substr(big.size()), "the line\n");
}

// A thread that hands over far more than the outbox holds, as the server's
// reception thread does while nobody reads: it waits for the blocked writer
// instead of heaping its text up, and once the reader takes it, every piece
// comes out once, in its order.
TEST_F(Writer, HandingOverPastTheOutboxWaitsForTheWriterAndKeepsTheOrder) {
  const std::string first(1 << 15, '#');
  velto_print("%s", first.c_str());
  velto_hand_over();
  std::thread writer([] { output::wait_for_hand_overs(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // 8 MiB in numbered pieces of 8 KiB, each line naming its piece.
  constexpr int kPieces = 1024;
  auto piece = [](int i) {
    std::string line = "piece " + std::to_string(i) + " ";
    return line + std::string(8192 - line.size() - 1, static_cast<char>('a' + i % 26)) + "\n";
  };
  std::atomic<int> handed{0};
  std::thread handing([&] {
    for (int i = 0; i < kPieces; ++i) {
      velto_print("%s", piece(i).c_str());
      velto_hand_over();
      handed = i + 1;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Checked once the pipe is read: a failure's words go to standard output.
  const int before_reading = handed;

  std::string expected = first;
  for (int i = 0; i < kPieces; ++i) expected += piece(i);
  std::string got;
  std::thread reader([&] { got = read_until_quiet(read_end(), std::chrono::milliseconds(2000)); });
  handing.join();
  writer.join();
  // The last pieces, handed over after the writer let go, wait for the next write.
  velto_flush();
  reader.join();
  std::fflush(stdout);
  EXPECT_LT(before_reading, kPieces / 2) << "the hand-overs did not wait for the writer";
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the text came out of its order";
}

// ---- The stop path, with a reader that stalls ---------------------------

// stop_app's text, in its order: the blocked write, the outbox, the main
// thread's own buffer.
const std::string& stop_app_text() {
  static const std::string text =
      std::string(200000, 'a') + std::string(30000, 'b') + std::string(7000, 'c');
  return text;
}

// What standard output's reader does from the signal on.
enum class Reader { Stalls, Reads, Trickles };

struct StopCase {
  const char* name;
  int sig;
  Reader reader;
  const char* reason;  // the stop's line on standard error after the count
};

class StoppedWithItsOutput : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedWithItsOutput, EndsWithinASecondAndSaysHowMuchItsReaderLeft) {
  const StopCase c = GetParam();
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    execl(VELTO_STOP_APP, VELTO_STOP_APP, nullptr);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The first write fills the pipe; the rest is in place by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::string got;
  std::atomic<bool> ended{false};
  std::thread reader;
  if (c.reader == Reader::Reads)
    reader = std::thread([&] { got = read_until_quiet(out[0], std::chrono::milliseconds(3000)); });
  // A page every 100 ms: never still for the stall time, far too slow for the stop.
  if (c.reader == Reader::Trickles)
    reader = std::thread([&] {
      char page[4096];
      while (!ended) {
        const ssize_t n = read(out[0], page, sizeof(page));
        if (n <= 0) return;
        got.append(page, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  const auto signalled = std::chrono::steady_clock::now();
  kill(pid, c.sig);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ended = true;
  if (reader.joinable()) reader.join();
  got += read_until_quiet(out[0], std::chrono::milliseconds(200));
  const std::string said = read_until_quiet(err[0], std::chrono::milliseconds(200));
  close(out[0]);
  close(err[0]);

  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
  const std::string& text = stop_app_text();
  EXPECT_EQ(got, text.substr(0, got.size()));
  if (c.reason == nullptr) {
    EXPECT_EQ(got.size(), text.size());
    EXPECT_EQ(said, "");
    return;
  }
  const auto count = unwritten_bytes(said, "stop_app", c.reason);
  ASSERT_TRUE(count) << said;
  EXPECT_EQ(got.size() + *count, text.size()) << said;
  EXPECT_GT(got.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, StoppedWithItsOutput,
    ::testing::Values(
        StopCase{"SigtermReaderStalls", SIGTERM, Reader::Stalls, "its reader took none for 0.3 s"},
        StopCase{"SigintReaderStalls", SIGINT, Reader::Stalls, "its reader took none for 0.3 s"},
        StopCase{"SigtermReaderTrickles", SIGTERM, Reader::Trickles,
                 "its reader took too little of it within 0.6 s"},
        StopCase{"SigtermReaderReads", SIGTERM, Reader::Reads, nullptr},
        StopCase{"SigintReaderReads", SIGINT, Reader::Reads, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
