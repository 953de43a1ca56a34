// One message in flight between two processes on loopback, the paths a user
// would pick instead of VELTO and the floor under them all:
//   one_in_flight tcp COUNT SIZE      TCP with TCP_NODELAY: the client writes
//                                     SIZE bytes, then blocks reading a
//                                     one-byte reply, COUNT times
//   one_in_flight floor COUNT SIZE    raw UDP, SIZE bytes and a 15-byte reply,
//                                     both processes polling without ever
//                                     yielding, each pinned to a CPU of its own
// Prints: "<seconds> <client cpu seconds> <server cpu seconds> <cpu> <cpu>"
// (the CPUs the floor's processes ran on; -1 -1 for tcp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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

constexpr uint16_t kServerPort = 13487;
constexpr uint16_t kClientPort = 13488;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int bound(int type, uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const sockaddr_in a = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) fail("bind");
  return fd;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads exactly n bytes, blocking.
bool read_all(int fd, char* buf, size_t n) {
  for (size_t at = 0; at < n;) {
    const ssize_t got = read(fd, buf + at, n - at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<size_t>(got);
  }
  return true;
}

// The two CPUs of this process's set that the floor's processes take: the
// last two, away from the first CPUs where interrupts tend to land.
std::vector<int> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int c = CPU_SETSIZE - 1; c >= 0 && cpus.size() < 2; --c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) fail("sched_setaffinity");
}

void poll_receive(int fd, char* buf, size_t size) {
  while (recv(fd, buf, size, MSG_DONTWAIT) < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("recv");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "tcp") != 0 && std::strcmp(argv[1], "floor") != 0)) {
    std::fprintf(stderr, "usage: one_in_flight tcp|floor COUNT SIZE\n");
    return 2;
  }
  const bool tcp = std::strcmp(argv[1], "tcp") == 0;
  const long count = std::atol(argv[2]);
  const size_t size = static_cast<size_t>(std::atol(argv[3]));
  if (count <= 0 || size == 0) {
    std::fprintf(stderr, "one_in_flight: COUNT and SIZE are whole numbers above 0\n");
    return 2;
  }
  std::vector<int> cpus = tcp ? std::vector<int>{-1, -1} : two_cpus();
  if (cpus.size() < 2) {
    std::fprintf(stderr, "one_in_flight: the floor needs two CPUs\n");
    return 1;
  }
  std::vector<char> buf(65536);
  const std::string message(size, 'm');
  const int listener = tcp ? bound(SOCK_STREAM, kServerPort) : bound(SOCK_DGRAM, kServerPort);
  if (tcp && listen(listener, 1) != 0) fail("listen");
  const int client_udp = tcp ? -1 : bound(SOCK_DGRAM, kClientPort);

  const pid_t server = fork();
  if (server == 0) {
    if (tcp) {
      const int fd = accept(listener, nullptr, nullptr);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      const char reply = 'a';
      for (long i = 0; i < count; ++i) {
        if (!read_all(fd, buf.data(), size)) _exit(1);
        if (write(fd, &reply, 1) != 1) _exit(1);
      }
    } else {
      pin(cpus[1]);
      const sockaddr_in peer = loopback(kClientPort);
      const std::string reply(15, 'a');
      for (long i = 0; i < count; ++i) {
        poll_receive(listener, buf.data(), buf.size());
        sendto(listener, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof(peer));
      }
    }
    _exit(0);
  }
  int fd = client_udp;
  if (tcp) {
    close(listener);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(kServerPort);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) fail("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  } else {
    close(listener);
    pin(cpus[0]);
  }
  const sockaddr_in peer = loopback(kServerPort);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (tcp) {
      if (write(fd, message.data(), size) != static_cast<ssize_t>(size)) fail("write");
      if (!read_all(fd, buf.data(), 1)) fail("read");
    } else {
      sendto(fd, message.data(), size, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
      poll_receive(fd, buf.data(), buf.size());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  rusage child{};
  int status = 0;
  wait4(server, &status, 0, &child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "one_in_flight: the server side failed\n");
    return 1;
  }
  std::printf("%.6f %.6f %.6f %d %d\n", seconds, cpu_seconds(self) - cpu_seconds(before),
              cpu_seconds(child), cpus[0], cpus[1]);
  return 0;
}
