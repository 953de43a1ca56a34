// The core's datagram format as the wire-format test sees it: each line of
// standard input is a PDU (source_port dest_port seq_num ack_num syn ack fin,
// then its payload in hex or "-"); each line out is the datagram the core
// writes for it, in hex, then a space and the header the core reads back from
// those bytes, in the same order as the line in.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/datagram.h"

namespace {

std::string hex_of(const char* p, int32_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<char> bytes_of(const std::string& hex) {
  std::vector<char> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    unsigned long source_port, dest_port, seq_num, ack_num, syn, ack, fin;
    std::string payload_hex;
    if (!(in >> source_port >> dest_port >> seq_num >> ack_num >> syn >> ack >> fin >>
          payload_hex)) {
      std::fprintf(stderr, "wire_encode: cannot read the line \"%s\"\n", line.c_str());
      return 1;
    }
    std::vector<char> payload = bytes_of(payload_hex);
    velto_pdu pk{};
    pk.header = {static_cast<uint16_t>(source_port), static_cast<uint16_t>(dest_port),
                 static_cast<uint32_t>(seq_num),     static_cast<uint32_t>(ack_num),
                 static_cast<uint8_t>(syn),          static_cast<uint8_t>(ack),
                 static_cast<uint8_t>(fin)};
    pk.payload = {payload.data(), static_cast<int32_t>(payload.size())};
    velto_payload datagram = get_full_stream(pk);
    if (datagram.data == nullptr) {
      std::fprintf(stderr, "wire_encode: out of memory\n");
      return 1;
    }
    std::vector<char> back(payload.size() + 1);
    velto_pdu read{};
    read.payload = {back.data(), static_cast<int32_t>(back.size())};
    const int32_t got = read_datagram(datagram.data, datagram.size, &read);
    const velto_header& h = read.header;
    std::cout << hex_of(datagram.data, datagram.size) << ' ' << h.source_port << ' ' << h.dest_port
              << ' ' << h.seq_num << ' ' << h.ack_num << ' ' << unsigned{h.syn} << ' '
              << unsigned{h.ack} << ' ' << unsigned{h.fin} << ' '
              << (got > 0 ? hex_of(back.data(), got) : "-") << '\n';
    std::free(datagram.data);
  }
  return std::cout ? 0 : 1;
}
