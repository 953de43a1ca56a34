// The wire format: one PDU per UDP datagram, a 15-byte little-endian header
// image followed by the payload bytes. Nothing else in the system touches
// raw header bytes.
#ifndef VELTO_CORE_DATAGRAM_H
#define VELTO_CORE_DATAGRAM_H

#include <cstddef>
#include <cstdint>

#include "api/velto_core.h"

inline constexpr int32_t kHeaderSize = 15;

// Writes the header image of h into out[0..14].
void encode_header(const velto_header& h, char* out);
// Reads a header image from in[0..14].
velto_header decode_header(const char* in);

// Writes the datagram bytes of pk, 15 + pk.payload.size of them, into out.
void write_datagram(const velto_pdu& pk, char* out);
// Splits a received datagram of n bytes into *pk, whose payload.size is the
// capacity of payload.data on entry; a longer payload is cut to it. Returns
// the payload length, or -1 for fewer than 15 bytes, leaving *pk alone.
int32_t read_datagram(const char* in, int32_t n, velto_pdu* pk);
// The datagram size of pk.
int32_t datagram_size(const velto_pdu& pk);
// The datagram bytes of pk in a new buffer that the caller frees with free().
velto_payload get_full_stream(velto_pdu pk);
// The header of a datagram; a zero header if it is shorter than 15 bytes.
velto_header get_velto_header(ip_payload packet);
// The payload of a datagram in a new buffer that the caller frees with free();
// empty (null, 0) for a datagram of 15 bytes or less.
velto_payload get_velto_data(ip_payload buff);

#endif
