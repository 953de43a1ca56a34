// The client's connection status, on a thread of its own that reads only the
// socket's state (indivisible) and writes only to standard error.
#include "apps/connect_status.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "apps/options.h"
#include "velto.h"

namespace {

// The handshake takes 25 to 35 s with a server; without a SYN-ACK by then,
// there is probably none.
constexpr std::chrono::seconds kNoAnswerAfter{30};

void put(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

// Shows the status from construction to destruction, which erases it.
class connect_status {
 public:
  connect_status(int socket, unsigned loss);
  ~connect_status();
  connect_status(const connect_status&) = delete;
  connect_status& operator=(const connect_status&) = delete;

 private:
  void run();

  const int socket_;
  const unsigned loss_;  // the client's own --loss, for the hint
  const bool on_terminal_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by lock_
  std::thread thread_;
};

connect_status::connect_status(int socket, unsigned loss)
    : socket_(socket),
      loss_(loss),
      on_terminal_(isatty(STDERR_FILENO) == 1),
      thread_([this] { run(); }) {}

connect_status::~connect_status() {
  {
    std::lock_guard guard(lock_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void connect_status::run() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::size_t drawn = 0;  // length of the status line on the terminal
  const auto erase = [&drawn] {
    if (drawn == 0) return;
    // Built in place, as one write: g++ 12 at -O3 takes a chain of string
    // additions here for an overlapping copy (-Wrestrict).
    std::string blank(drawn + 2, ' ');
    blank.front() = blank.back() = '\r';
    put(blank);
    drawn = 0;
  };
  bool answered = false;
  bool told = false;
  std::unique_lock hold(lock_);
  for (long second = 0; !done_; ++second) {
    answered = answered || velto_state(socket_) == ESTABLISHED;
    if (!answered && !told && clock::now() - start >= kNoAnswerAfter) {
      erase();
      say(no_answer_line(second, loss_));
      told = true;
    }
    if (on_terminal_) {
      const std::string line = connect_status_line(second, answered);
      // Blanks over what a longer line left behind.
      const std::size_t pad = drawn > line.size() ? drawn - line.size() : 0;
      put("\r" + line + std::string(pad, ' '));
      drawn = line.size() + pad;
    }
    wake_.wait_until(hold, start + std::chrono::seconds(second + 1), [this] { return done_; });
  }
  erase();
}

}  // namespace

int connect_showing_status(int socket, velto_sock_addr addr, unsigned loss) {
  int result = 0;
  int why = 0;
  {
    const connect_status status(socket, loss);
    result = velto_connect(socket, addr);
    why = errno;
  }
  // The status line's end is written after the call: the call's errno stays.
  errno = why;
  return result;
}
