// A program whose standard output is a pipe: see piped.h.
#include "support/piped.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "support/child.h"

using namespace std::chrono_literals;

PipedProgram::PipedProgram(const std::vector<std::string>& argv, const std::string& err_path)
    : err_path_(err_path) {
  int fds[2];
  // On failure pid_ and fd_ both stay -1, so started() is false.
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (!err_path.empty()) {
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err == -1 || dup2(err, STDERR_FILENO) == -1) _exit(127);
      close(err);
    }
    // The preloaded library of stdbuf comes before the sanitizer's runtime.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A failed exec shows only as exit status 127, since started() can already be true in the
    // parent.
    _exit(127);
  }
  // While the parent held a write end, read would not report the end of the output and the reader
  // thread would not finish.
  close(fds[1]);
  fd_ = fds[0];
}

PipedProgram::~PipedProgram() {
  // The kill comes before the join because the reader ends only when the pipe's write end is
  // closed, and fd_ must stay open until then.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  if (!err_path_.empty()) std::remove(err_path_.c_str());
}

bool PipedProgram::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the time left decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void PipedProgram::read_all_behind() {
  reader_ = std::thread([this] {
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;)
      text.append(buf, static_cast<size_t>(n));
  });
}

int PipedProgram::stop() {
  kill(pid_, SIGTERM);
  int status = -1;
  if (waitpid(pid_, &status, 0) == pid_) reaped_ = true;
  // The join makes text complete: by then the thread has read the pipe to its end.
  if (reader_.joinable()) reader_.join();
  return status;
}

std::string PipedProgram::error_output() const {
  return file_text(err_path_);
}
