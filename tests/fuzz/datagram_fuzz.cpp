// Fuzz target: the datagram format. The input is one datagram as a receive
// hands it over; splitting it into a PDU and writing that PDU back must give
// the same bytes, and nothing is read past the datagram (the input lies in a
// heap block of exactly its size, so AddressSanitizer sees any overread).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/datagram.h"
#include "core/reception.h"
#include "fuzz/require.h"

namespace {

// Field by field: the bytes of a header's padding are nobody's, and an
// optimised build leaves them as it likes.
bool same_header(const velto_header& a, const velto_header& b) {
  return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
         a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

// Splits the first n bytes with room for capacity payload bytes, as IP_recv does.
void split_and_write_back(const char* in, int32_t n, int32_t capacity) {
  std::vector<char> payload(static_cast<size_t>(capacity));
  const velto_header untouched{7, 7, 7, 7, 7, 7, 7};
  velto_pdu pdu{untouched, {payload.data(), capacity}};
  const int32_t size = read_datagram(in, n, &pdu);
  if (n < kHeaderSize) {
    require(size == -1, "a datagram shorter than 15 bytes is refused");
    require(same_header(pdu.header, untouched) && pdu.payload.size == capacity,
            "a refused datagram leaves the PDU alone");
    return;
  }
  const int32_t expected = n - kHeaderSize < capacity ? n - kHeaderSize : capacity;
  require(size == expected && pdu.payload.size == expected,
          "the payload is the rest of the datagram, cut to the capacity");
  std::vector<char> back(static_cast<size_t>(datagram_size(pdu)));
  require(back.size() == static_cast<size_t>(kHeaderSize + expected), "datagram size");
  write_datagram(pdu, back.data());
  require(std::memcmp(back.data(), in, back.size()) == 0,
          "a split PDU writes back to the bytes it came from");
}

// The splitting operations that allocate, and the serialiser that allocates.
void split_whole_and_stream_back(char* in, int32_t n) {
  const ip_payload raw{in, n};
  const velto_header h = get_velto_header(raw);
  const velto_payload body = get_velto_data(raw);
  if (n <= kHeaderSize) {
    require(body.data == nullptr && body.size == 0, "a bare or short datagram has no payload");
    if (n < kHeaderSize) {
      const velto_header zero{};
      require(same_header(h, zero), "a short datagram has a zero header");
      return;
    }
  }
  const velto_payload stream = get_full_stream(velto_pdu{h, body});
  require(stream.size == n && std::memcmp(stream.data, in, static_cast<size_t>(n)) == 0,
          "header and payload stream back to the datagram");
  std::free(stream.data);
  std::free(body.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A receive never hands over more than its buffer holds, nor a datagram
  // beyond what UDP carries.
  if (size > 65535) return 0;
  char* in = const_cast<char*>(reinterpret_cast<const char*>(data));
  const auto n = static_cast<int32_t>(size);
  // The reception thread's receive: up to 1485 + 15 bytes, the rest cut off.
  const int32_t received =
      n < kReceptionPayloadSize + kHeaderSize ? n : kReceptionPayloadSize + kHeaderSize;
  split_and_write_back(in, received, kReceptionPayloadSize);
  // A receive with less room than the payload.
  split_and_write_back(in, n, n > kHeaderSize ? (n - kHeaderSize) / 2 : 0);
  split_whole_and_stream_back(in, n);
  return 0;
}
