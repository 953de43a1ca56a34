// The event log as the core and the engine feed it: one inline hook per
// event, a single test of one flag while the log is off. Any thread may call
// them; each event takes its time as it is logged, and the file holds the
// records of all threads in time order.
#ifndef VELTO_OUTPUT_EVENTS_H
#define VELTO_OUTPUT_EVENTS_H

#include <atomic>
#include <cstdint>

#include "velto.h"
#include "velto_events.h"

// Set once by velto_events_open, before the threads that log exist.
extern std::atomic<bool> velto_events_on;

namespace events {

inline bool on() {
  return velto_events_on.load(std::memory_order_relaxed);
}

// What was done with a datagram this process sent.
enum class send_fate { sent, dropped };

// A datagram's numbers. `pdu`: the k-th PDU this process sent through the
// loss simulation (from 1), dropped or not. `datagram`: the n-th datagram
// this process handed to its UDP socket (from 1), taken under the lock of the
// send, so in the order the kernel took them; kNotHandedOver when it never
// reached the socket, kHandedOverAsCopies when --net hands it over as copies
// whose own records carry their numbers.
inline constexpr int64_t kNotHandedOver = 0;
inline constexpr int64_t kHandedOverAsCopies = -1;

// A send is about to be made: the pdu_sent that follows it on this thread,
// made once the datagram is on its way, carries the time from now.
void send_begins();
// A datagram sent or eaten by the loss simulation, whole.
// stream: the name of the send stream whose generator decided its fate.
void pdu_sent(send_fate fate, const velto_header& h, const char* raw, int32_t size, int64_t pdu,
              int64_t datagram, const char* stream);
// The n-th datagram taken from this process's socket from its peer, and how
// many the kernel had dropped from the socket's queue before it.
void datagram_in(const char* raw, int32_t size, int64_t datagram, int64_t kernel_dropped);
void pdu_received(const velto_header& h, int32_t payload_length, const char* action,
                  const char* state);
// A datagram turned away; `datagram` its receipt's number when it came from
// the peer (kNotHandedOver for a stranger's).
void datagram_rejected(const char* why, int32_t size, const char* from, int64_t datagram = 0,
                       int64_t kernel_dropped = 0);
void state_updated(int socket, const char* old_state, const char* new_state);
void timer_set(const char* timer, int64_t ms);
void timer_ended(const char* timer, bool expired);
void message(const char* name, int length);
// The dispatcher begins or ends holding new data back: the application's
// queue holds queued bytes, against its bound.
void holding_back(bool started, uint64_t queued, uint64_t bound, uint64_t output_waiting);

// What --net did to a datagram: its header as the protocol sent it, its
// bytes as they went out (or would have), its PDU's number and which copy (0
// the datagram, 1 its duplicate). Each copy handed to the socket has one
// record with its datagram number: datagram_delayed for a held one, as it
// leaves, datagram_sent for one that went at once; a copy that went ahead of
// one handed to the network before it also has datagram_reordered, with the
// cause ("reorder", "jitter" or "stop") and how many it went ahead of.
void net_duplicated(int64_t pdu, const velto_header& h, const char* raw, int32_t size);
void net_dropped(const char* cause, int64_t pdu, int copy, const velto_header& h, const char* raw,
                 int32_t size);
void net_corrupted(int64_t pdu, int copy, int byte, int bit, const velto_header& h, const char* raw,
                   int32_t size);
void net_reordered(const char* cause, int64_t ahead_of, int64_t pdu, int copy, int64_t datagram,
                   const velto_header& h, const char* raw, int32_t size);
void net_delayed(int64_t pdu, int copy, int64_t datagram, int64_t delay_us, int64_t held_us,
                 const velto_header& h, const char* raw, int32_t size);
void net_sent(int64_t pdu, int copy, int64_t datagram);

}  // namespace events

// The hooks. The bytes of the datagram just received, for the pdu_received
// that follows on the same thread.
inline void log_datagram_in(const char* raw, int32_t size, int64_t datagram,
                            int64_t kernel_dropped) {
  if (events::on()) events::datagram_in(raw, size, datagram, kernel_dropped);
}
inline void log_datagram_rejected(const char* why, int32_t size, const char* from,
                                  int64_t datagram = 0, int64_t kernel_dropped = 0) {
  if (events::on()) events::datagram_rejected(why, size, from, datagram, kernel_dropped);
}
// A wait begins: its name and its length in milliseconds.
inline void log_timer_set(const char* timer, int64_t ms) {
  if (events::on()) events::timer_set(timer, ms);
}
// A wait ends: at its limit (expired) or on what it waited for.
inline void log_timer_ended(const char* timer, bool expired) {
  if (events::on()) events::timer_ended(timer, expired);
}
// velto_send or velto_recv returned a message of length bytes.
inline void log_message(const char* name, int length) {
  if (events::on()) events::message(name, length);
}

inline void log_holding_back(bool started, uint64_t queued, uint64_t bound,
                             uint64_t output_waiting) {
  if (events::on()) events::holding_back(started, queued, bound, output_waiting);
}

#endif
