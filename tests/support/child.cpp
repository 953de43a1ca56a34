/*
 * Forks a child with its standard streams redirected and lets the parent follow it through
 * temporary files. The body constructor and program() both end in start(), which makes the files,
 * forks, redirects, then runs the body. The child leaves by _exit, while the parent returns at
 * once with pid_ set. The parent then polls the output file for text, or waitpid for the end;
 * reaped_ records that the pid is no longer the child's. The free functions count, split and parse
 * the text read back.
 */
#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "velto_writer.h"

namespace {

std::string make_temp_file(const char* tag) {
  std::string path = std::string("/tmp/velto-") + tag + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

ChildProcess::ChildProcess(const std::function<void()>& body, const std::string& stdin_text) {
  ProgramRun how;
  how.stdin_text = stdin_text;
  start(body, how);
}

ChildProcess ChildProcess::program(const std::string& path, const std::string& stdin_text) {
  ProgramRun run;
  run.stdin_text = stdin_text;
  return program(path, run);
}

ChildProcess ChildProcess::program(const std::string& path, const ProgramRun& run) {
  ChildProcess child;
  // Capturing by reference holds because the child runs the lambda inside start(), while path and
  // run are still alive.
  child.start(
      [&path, &run] {
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        std::perror("execv");
        _exit(127);
      },
      run);
  return child;
}

void ChildProcess::start(const std::function<void()>& body, const ProgramRun& how) {
  out_path_ = make_temp_file("out");
  if (how.capture_stderr) err_path_ = make_temp_file("err");
  const std::string in_path = make_temp_file("in");
  std::ofstream(in_path) << how.stdin_text;
  // Text still buffered at the fork would be copied into the child and could come out twice, so
  // the buffers are emptied first.
  velto_flush_all();
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ != 0) {
    return;
  }
  // A reopened stream may take a new buffering mode; one already used may not.
  if (std::freopen(out_path_.c_str(), "w", stdout) == nullptr ||
      std::freopen(in_path.c_str(), "r", stdin) == nullptr) {
    _exit(126);
  }
  // The open stream keeps the input readable once its name is gone.
  unlink(in_path.c_str());
  if (!how.stdin_path.empty() &&
      std::freopen(how.stdin_path.c_str(), how.stdin_mode, stdin) == nullptr)
    _exit(126);
  if (how.stdin_closed) close(STDIN_FILENO);
  if (how.capture_stderr && std::freopen(err_path_.c_str(), "w", stderr) == nullptr) _exit(126);
  // Comes after the capture file, so a given stderr_fd wins over capture_stderr.
  if (how.stderr_fd >= 0 && dup2(how.stderr_fd, STDERR_FILENO) < 0) _exit(126);
  if (!how.stdout_path.empty() && std::freopen(how.stdout_path.c_str(), "w", stdout) == nullptr)
    _exit(126);
  if (how.stdout_fd >= 0 && dup2(how.stdout_fd, STDOUT_FILENO) < 0) _exit(126);
  // Holds for a body run in this process; a program started by execv sets up its own stdio
  // buffers.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  body();
  velto_flush_all();
  std::fflush(nullptr);
  // _exit skips the exit handlers copied from the parent and the stdio flush with them, hence the
  // flushes just before.
  _exit(0);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)),
      reaped_(other.reaped_) {
  // Leaves the moved-from object nothing to kill or wait for when it is destroyed.
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ChildProcess::output() const {
  return file_text(out_path_);
}

std::string ChildProcess::error_output() const {
  return err_path_.empty() ? std::string() : file_text(err_path_);
}

bool ChildProcess::wait_for(const std::string& text, std::chrono::milliseconds limit,
                            size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The text is checked before the clock, so text already there succeeds even with a limit of
  // zero.
  while (count_of(output(), text) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    // waitpid gives 0 while the child runs; a negative result, as for a child already reaped, ends
    // the wait at once.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Steps past each match, so matches do not overlap: "aa" counts once in "aaa", twice in "aaaa".
// needle must not be empty, or the search would stay in place.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::optional<unsigned long long> unwritten_bytes(const std::string& said, const std::string& name,
                                                  const std::string& reason) {
  const std::string head = name + ": stopped with ";
  const std::string tail = " bytes of output unwritten: " + reason + "\n";
  // The length test asks for at least one character between head and tail, and keeps the
  // subtraction below from wrapping when they overlap.
  if (!said.starts_with(head) || !said.ends_with(tail) || said.size() <= head.size() + tail.size())
    return std::nullopt;
  const std::string count = said.substr(head.size(), said.size() - head.size() - tail.size());
  std::string digits;
  for (size_t i = 0; i < count.size(); ++i) {
    // A comma before each group of three digits from the right, and only there.
    const bool comma_here = i > 0 && (count.size() - i) % 4 == 0;
    if (comma_here != (count[i] == ',')) return std::nullopt;
    if (comma_here) continue;
    if (count[i] < '0' || count[i] > '9') return std::nullopt;
    digits += count[i];
  }
  // "12,345" has 6 characters and its comma at index 2, where 4 remain. "1234" passes the loop,
  // which exempts index 0, and is refused here.
  if (count.size() % 4 == 0) return std::nullopt;  // a leading comma
  return std::stoull(digits);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
