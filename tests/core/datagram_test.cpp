/*
 * Checks the conversion between a PDU and its bytes on the wire, in both directions.
 * get_full_stream builds the bytes, and get_velto_header and get_velto_data split them again.
 * Streams and payloads come back as allocated memory, which Owned frees at the end of each test.
 */
#include "core/datagram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/peer.h"

namespace {

struct Owned {
  velto_payload p;
  ~Owned() { std::free(p.data); }
  std::string bytes() const { return std::string(p.data, static_cast<size_t>(p.size)); }
};

velto_pdu pdu_of(velto_header h, char* data, int32_t size) {
  return velto_pdu{h, {data, size}};
}

TEST(Datagram, SerializesHeaderLittleEndianThenPayload) {
  char abc[] = "abc";
  Owned out{get_full_stream(pdu_of({1234, 1234, 1, 0, 0, 1, 0}, abc, 3))};
  // 1234 is 0x04D2, hence D2 04. The last three header bytes are syn, ack and fin.
  EXPECT_EQ(to_hex(out.bytes()), "D2 04 D2 04 01 00 00 00 00 00 00 00 00 01 00 61 62 63");
}

TEST(Datagram, EmptyPayloadIsTheBareHeaderEvenWithNullData) {
  Owned out{get_full_stream(pdu_of({0, 1234, 0, kAllOnes, 1, 0, 0}, nullptr, 0))};
  EXPECT_EQ(to_hex(out.bytes()), "00 00 D2 04 00 00 00 00 FF FF FF FF 01 00 00");
}

TEST(Datagram, RoundTripGivesBackHeaderAndPayload) {
  char data[] = "payload\0with zero";
  const velto_header h{65535, 7, 0x01020304, kAllOnes, 2, 255, 1};
  // sizeof counts the inner zero byte and the final one, 18 in all, so a copy that stopped at a
  // zero would fail.
  Owned out{get_full_stream(pdu_of(h, data, sizeof(data)))};
  const ip_payload raw{out.p.data, out.p.size};
  const velto_header back = get_velto_header(raw);
  EXPECT_EQ(back.source_port, h.source_port);
  EXPECT_EQ(back.dest_port, h.dest_port);
  EXPECT_EQ(back.seq_num, h.seq_num);
  EXPECT_EQ(back.ack_num, h.ack_num);
  EXPECT_EQ(back.syn, h.syn);
  EXPECT_EQ(back.ack, h.ack);
  EXPECT_EQ(back.fin, h.fin);
  Owned body{get_velto_data(raw)};
  EXPECT_EQ(body.bytes(), std::string(data, sizeof(data)));
}

TEST(Datagram, StreamIsIndependentOfThePdu) {
  char data[] = "xyz";
  Owned out{get_full_stream(pdu_of({1, 2, 3, 4, 0, 0, 0}, data, 3))};
  data[0] = 'Q';
  // The header takes 15 bytes: 2 + 2 + 4 + 4 + 3 flags.
  EXPECT_EQ(out.bytes().substr(15), "xyz");
}

TEST(Datagram, SplittingShortOrBareDatagramsReadsNothingBeyondThem) {
  char bytes[15] = {1, 0, 2, 0};
  // One byte short of a header: the port reads 0, although the first byte is 1.
  EXPECT_EQ(get_velto_header(ip_payload{bytes, 14}).source_port, 0);
  const velto_payload none = get_velto_data(ip_payload{bytes, 15});
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.size, 0);
}

}  // namespace
