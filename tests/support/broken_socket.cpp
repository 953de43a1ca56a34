// See broken_socket.h.
#include "support/broken_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

BrokenSocket::BrokenSocket(uint16_t udp_port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in own{};
    socklen_t len = sizeof(own);
    // getsockname fails on a closed number and on a descriptor that is no socket, so the scan
    // passes over both.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) continue;
    if (own.sin_family != AF_INET || own.sin_port != htons(udp_port)) continue;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    // The duplicate keeps the socket open and its port bound while dup2 puts /dev/null under the
    // number the endpoint uses.
    saved_ = dup(fd);
    if (saved_ >= 0 && dup2(null, fd) < 0) {
      close(saved_);
      saved_ = -1;
    }
    close(null);
    fd_ = fd;
    return;
  }
}

BrokenSocket::~BrokenSocket() {
  if (saved_ < 0) return;
  dup2(saved_, fd_);
  close(saved_);
}
