// The writer's hand-overs: text that a thread hands over while another holds
// the writing turn is written by that other thread before it lets go, never
// left for a later flush. Standard output is a pipe here, unbuffered, so
// that a write blocks until the test reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "output/public_call.h"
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

TEST(Writer, TextHandedOverWhileAnotherWritesIsWrittenBeforeItLetsGo) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  // More than the pipe holds, less than a thread keeps before it hands its
  // text over by itself: its writer blocks in its write.
  ASSERT_GT(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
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

  std::string got = read_until_quiet(pipe_fds[0], std::chrono::milliseconds(1000));
  writer.join();
  got += read_until_quiet(pipe_fds[0], std::chrono::milliseconds(200));
  end.set_value();
  other.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipe_fds[1]);
  close(pipe_fds[0]);

  ASSERT_EQ(got.size(), big.size() + 9);
  EXPECT_EQ(got.substr(0, big.size()), big);
  EXPECT_EQ(got.substr(big.size()), "the line\n");
}

}  // namespace
