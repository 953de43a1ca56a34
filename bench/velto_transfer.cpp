// Times VELTO's data path with the real programs: the server, then the client
// fed COUNT messages of SIZE bytes (a line of SIZE - 2 characters, its newline
// and the zero byte), both writing to files as in ordinary use, both given the
// OPTIONs. The transfer is timed from the client's first read of its input,
// which it makes only once connected, to its exit; the first message is sent
// before the clock starts. With "events" first among the OPTIONs, both also
// write their event logs (--events), to files beside their output. An OPTION
// --queue-bytes=N goes to the server alone.
//   velto_transfer SERVER CLIENT COUNT SIZE [events] [OPTION...]
// With VELTO_BENCH_GATE naming a FIFO, the connected pair waits until a line
// can be read from it, so that many pairs connect at once and send in turn.
// Prints: "<seconds> <client cpu s> <server cpu s> <retransmissions> <server peak KiB>".
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// events: the event log's path, or empty for none. server_only: the options
// of the server alone are passed too.
pid_t spawn(char* path, char** options, bool server_only, int in, const std::string& out,
            const std::string& events) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A pair that is stopped before its turn leaves no program behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    if (in >= 0) dup2(in, STDIN_FILENO);
    std::vector<char*> argv{path};
    if (!events.empty()) {
      argv.push_back(const_cast<char*>("--events"));
      argv.push_back(const_cast<char*>(events.c_str()));
    }
    for (char** o = options; *o != nullptr; ++o)
      if (server_only || !std::string(*o).starts_with("--queue-bytes=")) argv.push_back(*o);
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
  }
  return pid;
}

// Blocks until a line can be read from the FIFO at path.
void pass_gate(const char* path) {
  std::ifstream gate(path);
  std::string go;
  std::getline(gate, go);
}

long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Lines that end with text: a line may begin with another thread's output
// that had no newline of its own.
long count_lines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) n += line.ends_with(text);
  return n;
}

void write_all(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    const ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: velto_transfer SERVER CLIENT COUNT SIZE [events] [OPTION...]\n");
    return 2;
  }
  const long count = std::atol(argv[3]);
  const long size = std::atol(argv[4]);
  if (count < 1 || size < 2 || size > 1000) {
    std::fprintf(stderr, "COUNT must be 1 or more, SIZE 2 to 1000\n");
    return 2;
  }
  char dir[] = "/tmp/velto-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string server_out = std::string(dir) + "/server.out";
  const std::string client_out = std::string(dir) + "/client.out";
  const std::string line = std::string(static_cast<size_t>(size - 2), 'v') + "\n";
  const bool events = argc > 5 && std::string(argv[5]) == "events";
  char** const options = argv + (events ? 6 : 5);
  const std::string server_log = events ? std::string(dir) + "/server.qlog" : "";
  const std::string client_log = events ? std::string(dir) + "/client.qlog" : "";

  const pid_t server = spawn(argv[1], options, true, -1, server_out, server_log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  // A larger pipe: the client reads its input in large pieces and seldom
  // wakes this writer.
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  const pid_t client = spawn(argv[2], options, false, pipe_fds[0], client_out, client_log);

  // The first line waits in the pipe until the client, connected, reads it;
  // the client then waits for the next one, so a coarse look is precise enough.
  write_all(pipe_fds[1], line);
  int queued = 1;
  while (queued > 0) {
    ioctl(pipe_fds[0], FIONREAD, &queued);
    if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The rest of the input is made before the clock starts: only the pair's
  // work is timed, not this program's.
  std::string rest;
  rest.reserve(line.size() * static_cast<size_t>(count - 1));
  for (long i = 1; i < count; ++i) rest += line;
  if (const char* gate = std::getenv("VELTO_BENCH_GATE")) pass_gate(gate);
  const auto start = std::chrono::steady_clock::now();
  close(pipe_fds[0]);
  write_all(pipe_fds[1], rest);
  close(pipe_fds[1]);

  rusage client_usage{};
  int status = 0;
  wait4(client, &status, 0, &client_usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long peak = peak_kib(server);
  kill(server, SIGTERM);
  rusage server_usage{};
  wait4(server, &status, 0, &server_usage);

  const long delivered =
      count_lines(server_out, "[KESTO] Message Recu : " + line.substr(0, line.size() - 1));
  const long retransmissions = count_lines(client_out, "j'envoie un doublon");
  std::remove(server_out.c_str());
  std::remove(client_out.c_str());
  long log_bytes = 0;
  if (events) {
    struct stat st {};
    for (const std::string* log : {&server_log, &client_log})
      if (stat(log->c_str(), &st) == 0) log_bytes += static_cast<long>(st.st_size);
    std::remove(server_log.c_str());
    std::remove(client_log.c_str());
  }
  rmdir(dir);
  if (delivered != count) {
    std::fprintf(stderr, "delivered %ld messages of %ld\n", delivered, count);
    return 1;
  }
  std::printf("%.6f %.6f %.6f %ld %ld %ld\n", seconds, cpu_seconds(client_usage),
              cpu_seconds(server_usage), retransmissions, peak, log_bytes);
  return 0;
}
