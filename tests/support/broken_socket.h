// A socket gone bad under the endpoint of this process: its descriptor, found
// by the UDP port it is bound to, names /dev/null instead, so that every send
// and receive on it fails (ENOTSOCK) until the object ends.
#ifndef VELTO_TEST_BROKEN_SOCKET_H
#define VELTO_TEST_BROKEN_SOCKET_H

#include <cstdint>

class BrokenSocket {
 public:
  explicit BrokenSocket(uint16_t udp_port);
  ~BrokenSocket();
  BrokenSocket(const BrokenSocket&) = delete;
  BrokenSocket& operator=(const BrokenSocket&) = delete;

  // Whether a socket bound to that port was found and broken.
  bool ok() const { return saved_ >= 0; }

 private:
  int fd_ = -1;
  int saved_ = -1;  // the socket itself, put back at the end
};

#endif
