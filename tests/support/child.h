// Runs the system under test in a child process whose standard output goes to
// a file, while the test, in the parent, plays the peer and reads the output.
#ifndef VELTO_TEST_CHILD_H
#define VELTO_TEST_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// How a program is run: its arguments, its input, where its standard error goes.
struct ProgramRun {
  std::vector<std::string> args;
  std::string stdin_text;
  std::string stdin_path;        // when set, standard input is this path (a directory, say)
  const char* stdin_mode = "r";  // how stdin_path is opened ("w": for writing only)
  bool stdin_closed = false;     // no standard input at all: descriptor 0 closed
  bool capture_stderr = false;   // into a file, read by error_output()
  int stderr_fd = -1;            // when 0 or more: the child's standard error (a terminal, say)
  std::string stdout_path;       // when set, standard output is this path (/dev/full, say)
  int stdout_fd = -1;            // when 0 or more: the child's standard output (a pipe, say)
};

class ChildProcess {
 public:
  // Forks and runs body in the child, stdout line-buffered into a file; the
  // child exits 0 when body returns, its writer's text written out. stdin_text, if any, is its
  // standard input.
  explicit ChildProcess(const std::function<void()>& body, const std::string& stdin_text = "");
  // Runs a program with no arguments the same way.
  static ChildProcess program(const std::string& path, const std::string& stdin_text = "");
  static ChildProcess program(const std::string& path, const ProgramRun& run);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string output() const;
  // Standard error, when captured.
  std::string error_output() const;
  // Waits until the output holds text (count times); false on time-out.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit, size_t count = 1) const;
  // Waits for the end of the child: its wait status, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds limit);
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  // Its arguments aside, how says what the child's standard streams are.
  void start(const std::function<void()>& body, const ProgramRun& how);
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  bool reaped_ = false;
};

// The whole content of a file; empty when it cannot be read.
std::string file_text(const std::string& path);
size_t count_of(const std::string& haystack, const std::string& needle);
// The byte count of a stop's line on standard error, "NAME: stopped with
// 12,345 bytes of output unwritten: " then reason, its thousands grouped by
// commas; nothing when said is not that line.
std::optional<unsigned long long> unwritten_bytes(const std::string& said, const std::string& name,
                                                  const std::string& reason);
// The lines of text, each without its newline.
std::vector<std::string> lines_of(const std::string& text);

#endif
