/*
 * Exchanges datagrams with the system under test over loopback UDP and converts segments between
 * Pdu values and bytes. wire() and parse() are inverses, for the 15-byte header and the payload
 * behind it. recv() passes what recv_raw() got through parse(), while recv_raw() keeps a copy in
 * seen_, so history() can show even datagrams too short to parse.
 */
#include "support/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

Pdu make_pdu(uint16_t src, uint16_t dst, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack,
             uint8_t fin, std::string payload) {
  Pdu p;
  p.h = velto_header{src, dst, seq, ack_num, syn, ack, fin};
  p.payload = std::move(payload);
  return p;
}

// Writes the fields one by one, lowest byte first, so that neither struct padding nor the host's
// byte order matters: port 0x1234 becomes 34 12. The header takes 2+2+4+4+1+1+1 = 15 bytes.
std::string wire(const Pdu& p) {
  std::string out;
  auto le = [&out](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  le(p.h.source_port, 2);
  le(p.h.dest_port, 2);
  le(p.h.seq_num, 4);
  le(p.h.ack_num, 4);
  le(p.h.syn, 1);
  le(p.h.ack, 1);
  le(p.h.fin, 1);
  return out + p.payload;
}

std::optional<Pdu> parse(const std::string& d) {
  // Exactly 15 bytes is a valid segment with an empty payload.
  if (d.size() < 15) return std::nullopt;
  auto le = [&d](size_t at, int bytes) {
    uint64_t v = 0;
    // The uint8_t cast keeps a byte above 0x7F from being sign-extended over the higher bytes.
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(d[at + i])) << (8 * i);
    return v;
  };
  Pdu p;
  p.h.source_port = static_cast<uint16_t>(le(0, 2));
  p.h.dest_port = static_cast<uint16_t>(le(2, 2));
  p.h.seq_num = static_cast<uint32_t>(le(4, 4));
  p.h.ack_num = static_cast<uint32_t>(le(8, 4));
  p.h.syn = static_cast<uint8_t>(d[12]);
  p.h.ack = static_cast<uint8_t>(d[13]);
  p.h.fin = static_cast<uint8_t>(d[14]);
  p.payload = d.substr(15);
  return p;
}

// Spaces are skipped anywhere, and a lone last digit adds no byte: "0A 1" gives one byte.
std::string hex(const std::string& text) {
  std::string out;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The flags are bytes, which a stream would print as characters without int().
void PrintTo(const Pdu& p, std::ostream* os) {
  *os << "{src " << p.h.source_port << " dst " << p.h.dest_port << " seq " << p.h.seq_num
      << " ack_num " << p.h.ack_num << " syn " << int(p.h.syn) << " ack " << int(p.h.ack) << " fin "
      << int(p.h.fin) << " payload " << p.payload.size() << " bytes}";
}

std::ostream& operator<<(std::ostream& os, const Pdu& p) {
  PrintTo(p, &os);
  return os;
}

// A failed socket or bind leaves fd_ at -1. poll() ignores a negative descriptor, so receives then
// wait out their limit and return nothing.
ScriptedPeer::ScriptedPeer(uint16_t own_port, uint16_t dest_port) : dest_port_(dest_port) {
  // Programs that a test runs must not inherit the port it holds.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(own_port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

ScriptedPeer::~ScriptedPeer() {
  if (fd_ >= 0) close(fd_);
}

void ScriptedPeer::send_raw(const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(dest_port_);
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

std::optional<std::string> ScriptedPeer::recv_raw(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // Larger than the 65507 bytes a UDP datagram over IPv4 can carry, so none is cut short.
  std::string buf(70000, '\0');
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  seen_.push_back(buf);
  return buf;
}

// Empty both on time-out and for a datagram under 15 bytes; history() lists only the latter.
std::optional<Pdu> ScriptedPeer::recv(std::chrono::milliseconds limit) {
  auto d = recv_raw(limit);
  if (!d) return std::nullopt;
  return parse(*d);
}

std::string ScriptedPeer::history() const {
  std::ostringstream os;
  os << seen_.size() << " datagram(s) received:\n";
  for (const auto& d : seen_) {
    if (auto p = parse(d)) {
      os << "  " << *p << "\n";
    } else {
      os << "  short datagram: " << to_hex(d) << "\n";
    }
  }
  return os.str();
}
