// A scripted peer for tests: a UDP socket bound to one role's fixed port on
// 127.0.0.1 that sends and receives raw datagrams, so that a test reads as a
// script of PDUs in and out.
#ifndef VELTO_TEST_PEER_H
#define VELTO_TEST_PEER_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "velto.h"

inline constexpr uint16_t kServerPort = 13487;
inline constexpr uint16_t kClientPort = 13488;
inline constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// A PDU as it travelled: header and payload bytes.
struct Pdu {
  velto_header h{};
  std::string payload;
};

Pdu make_pdu(uint16_t src, uint16_t dst, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack,
             uint8_t fin = 0, std::string payload = {});
// The wire image, written out byte by byte independently of the core.
std::string wire(const Pdu& p);
std::optional<Pdu> parse(const std::string& datagram);
// Bytes from hexadecimal text, blanks ignored: "D2 04 ...".
std::string hex(const std::string& text);
std::string to_hex(const std::string& bytes);
void PrintTo(const Pdu& p, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Pdu& p);

class ScriptedPeer {
 public:
  // Binds 127.0.0.1:own_port and sends to 127.0.0.1:dest_port.
  ScriptedPeer(uint16_t own_port, uint16_t dest_port);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const Pdu& p) { send_raw(wire(p)); }
  void send_raw(const std::string& bytes);
  std::optional<std::string> recv_raw(std::chrono::milliseconds limit);
  // The next datagram as a PDU, or nothing within limit.
  std::optional<Pdu> recv(std::chrono::milliseconds limit);
  // Everything received so far, for failure messages.
  std::string history() const;

 private:
  int fd_ = -1;
  uint16_t dest_port_;
  std::vector<std::string> seen_;
};

#endif
