// A program run with its standard output into a pipe that the test reads
// when it chooses: a live trace, or a reader that stalls.
#ifndef VELTO_TEST_PIPED_H
#define VELTO_TEST_PIPED_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class PipedProgram {
 public:
  // argv[0] is looked up on the PATH. With err_path, standard error goes to
  // that file (made afresh, removed with the object).
  explicit PipedProgram(const std::vector<std::string>& argv, const std::string& err_path = "");
  ~PipedProgram();
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }
  pid_t pid() const { return pid_; }

  // Reads until the text holds needle, the output ends or limit has passed;
  // whether it holds it.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit);
  // From now on reads all the output to its end, in a thread of its own:
  // touch text only after stop.
  void read_all_behind();
  // Sends SIGTERM and waits for the end of the program and of its output;
  // its wait status.
  int stop();
  std::string error_output() const;

  std::string text;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string err_path_;
  std::thread reader_;
};

#endif
