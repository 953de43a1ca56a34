// The streams of a process's sends, each drawing its losses (and its --net
// fates) from a generator of its own, seeded from the seed and the stream:
// the same seed drops the same datagrams of each stream however the threads
// that send interleave.
#ifndef VELTO_CORE_SEND_STREAMS_H
#define VELTO_CORE_SEND_STREAMS_H

#include <cstdint>

#include "api/velto_core.h"

enum class send_stream : uint8_t {
  data,       // the client's data PDUs
  handshake,  // the client's SYNs and acknowledgements of the handshake
  answers,    // the server's reception thread: SYN-ACKs and acknowledgements
  resend,     // any other thread of the server: the SYN-ACK resend thread
};
inline constexpr int kSendStreams = 4;

// The stream of a datagram that the calling thread is about to send.
send_stream stream_of(start_mode mode, const char* datagram, int32_t size);
// Its name in the event log.
const char* stream_name(send_stream s);
// The seed of a stream's generator, from the run's seed.
unsigned stream_seed(unsigned seed, send_stream s);

// Seeds every stream's loss generator (before the first send).
void loss_seed(unsigned seed);
// The loss simulation's draw for the next datagram of stream s: true when
// it is dropped at rate percent (0 never, 100 always).
bool loss_drops(send_stream s, uint16_t rate);

#endif
