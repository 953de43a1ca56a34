// Raw UDP stop-and-wait between two processes, the yardstick for VELTO's data
// path: the client sends a datagram of a data PDU's size and waits for a
// 15-byte reply, COUNT times. Receives either block or poll without blocking.
//   udp_baseline blocking|polling COUNT SIZE
// Prints: "<seconds> <client cpu seconds> <server cpu seconds>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ends the process with status 1 when the port cannot be bound, so callers get a usable descriptor
// or none at all.
int bound_socket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

sockaddr_in to(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// When polling, MSG_DONTWAIT makes recv return at once with EAGAIN while nothing is queued, and
// the loop spins on the CPU; otherwise the thread sleeps in the kernel. EINTR is retried in both
// modes, and any other error comes back as -1.
ssize_t receive(int fd, char* buf, size_t size, bool polling) {
  for (;;) {
    const ssize_t n = recv(fd, buf, size, polling ? MSG_DONTWAIT : 0);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
  }
}

// User plus system time. The microsecond sum may pass one second without a carry: 1 s + 0 s with
// 700000 us + 600000 us gives 1 + 1.3 = 2.3.
double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: udp_baseline blocking|polling COUNT SIZE\n");
    return 2;
  }
  const bool polling = std::strcmp(argv[1], "polling") == 0;
  const long count = std::atol(argv[2]);
  const size_t size = static_cast<size_t>(std::atol(argv[3]));
  // Both ports are bound before the fork, so a datagram the client sends before the child first
  // runs waits in the server socket's queue.
  const int server_fd = bound_socket(13487);
  const int client_fd = bound_socket(13488);
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short. After the
  // fork each process has its own copy.
  std::vector<char> buf(65536);

  const pid_t server = fork();
  if (server == 0) {
    close(client_fd);
    const sockaddr_in peer = to(13488);
    const std::string reply(15, 'a');
    for (long i = 0; i < count; ++i) {
      receive(server_fd, buf.data(), buf.size(), polling);
      sendto(server_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof(peer));
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }
  close(server_fd);
  const sockaddr_in peer = to(13487);
  const std::string message(size, 'm');
  rusage before{};
  // Taken after the setup, to be subtracted from the final reading.
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    sendto(client_fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
           sizeof(peer));
    receive(client_fd, buf.data(), buf.size(), polling);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  rusage child{};
  int status = 0;
  // Reaps the child and gets its usage since the fork, so no earlier reading is subtracted. The
  // clock has already stopped.
  wait4(server, &status, 0, &child);
  std::printf("%.6f %.6f %.6f\n", seconds, cpu_seconds(self) - cpu_seconds(before),
              cpu_seconds(child));
  return 0;
}
