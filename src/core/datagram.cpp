// Serialising PDUs to datagram bytes and back.
#include "core/datagram.h"

#include <cstdlib>
#include <cstring>

namespace {

// Shifting fixes the byte order whatever the host's own is: 13487, or 0x34AF, is stored as AF then
// 34.
void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint16_t get16(const char* p) {
  // Going through uint8_t matters where char is signed: a byte of 0xAF would otherwise widen to a
  // negative int and set the high byte too.
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}

uint32_t get32(const char* p) {
  uint32_t v = 0;
  // Widened to 32 bits before the shift, so that a top byte of 0x80 or more does not run into the
  // sign bit of an int.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

// Fields go to fixed offsets one by one, so struct padding never reaches the wire; decode_header
// must mirror these offsets.
void encode_header(const velto_header& h, char* out) {
  put16(out + 0, h.source_port);
  put16(out + 2, h.dest_port);
  put32(out + 4, h.seq_num);
  put32(out + 8, h.ack_num);
  out[12] = static_cast<char>(h.syn);
  out[13] = static_cast<char>(h.ack);
  out[14] = static_cast<char>(h.fin);
}

velto_header decode_header(const char* in) {
  velto_header h{};
  h.source_port = get16(in + 0);
  h.dest_port = get16(in + 2);
  h.seq_num = get32(in + 4);
  h.ack_num = get32(in + 8);
  h.syn = static_cast<uint8_t>(in[12]);
  h.ack = static_cast<uint8_t>(in[13]);
  h.fin = static_cast<uint8_t>(in[14]);
  return h;
}

int32_t datagram_size(const velto_pdu& pk) {
  // A negative payload size counts as empty, the same test write_datagram makes before copying.
  return (pk.payload.size > 0 ? pk.payload.size : 0) + kHeaderSize;
}

void write_datagram(const velto_pdu& pk, char* out) {
  encode_header(pk.header, out);
  if (pk.payload.size > 0)
    std::memcpy(out + kHeaderSize, pk.payload.data, static_cast<size_t>(pk.payload.size));
}

int32_t read_datagram(const char* in, int32_t n, velto_pdu* pk) {
  if (n < kHeaderSize) return -1;
  // Read before payload.size is overwritten below with the received length.
  const int32_t capacity = pk->payload.size > 0 ? pk->payload.size : 0;
  // With n = 115 and a capacity of 40, 40 of the 100 payload bytes are kept and 40 is returned.
  const int32_t size = n - kHeaderSize < capacity ? n - kHeaderSize : capacity;
  pk->header = decode_header(in);
  pk->payload.size = size;
  if (size > 0) std::memcpy(pk->payload.data, in + kHeaderSize, static_cast<size_t>(size));
  return size;
}

velto_payload get_full_stream(velto_pdu pk) {
  // At least 15 even without a payload, so a null buffer below means the allocation failed.
  const int32_t size = datagram_size(pk);
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (buf == nullptr) return velto_payload{nullptr, 0};
  write_datagram(pk, buf);
  return velto_payload{buf, size};
}

velto_header get_velto_header(ip_payload packet) {
  if (packet.data == nullptr || packet.size < kHeaderSize) return velto_header{};
  return decode_header(packet.data);
}

velto_payload get_velto_data(ip_payload buff) {
  if (buff.data == nullptr || buff.size <= kHeaderSize) return velto_payload{nullptr, 0};
  const int32_t size = buff.size - kHeaderSize;
  char* data = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  // A failed allocation gives the same result as an empty payload.
  if (data == nullptr) return velto_payload{nullptr, 0};
  std::memcpy(data, buff.data + kHeaderSize, static_cast<size_t>(size));
  return velto_payload{data, size};
}
