// The transport core as the protocol engine sees it: one UDP endpoint per
// process on the loopback host, with fixed ports, and in server mode the
// application buffer that the reception thread fills.
#ifndef VELTO_CORE_H
#define VELTO_CORE_H

#include <stdint.h>

#include "velto.h"

#ifdef __cplusplus
extern "C" {
#endif

// A raw datagram: header image and payload.
struct ip_payload {
  char* data;
  int32_t size;
};

// Starts the endpoint once per process (application thread only). 1 when it
// runs, also on later calls in the same mode; -1 when it cannot be started,
// or when it runs in the other mode (then it goes on in its own, and a line
// on standard error says why).
int32_t initialize_components(enum start_mode mode);

// Why the last initialize_components failed (step VELTO_START_OK when it did
// not); application thread only.
struct velto_start_failure initialize_failure(void);

// Sends pk as one datagram to the fixed peer, through the loss simulation.
// addr is not used. Returns pk.payload.size, also when the datagram is
// dropped (by the loss simulation, by --net's network, or by a send failure
// that passes: EAGAIN, ENOBUFS, ENOMEM), or -1 with errno: the endpoint not
// started (ENOTCONN), or the send failed for a lasting reason (sendto's
// errno; under --net, that of a copy the network sent since the last send).
int32_t IP_send(struct velto_pdu pk, struct velto_sock_addr addr);

// Waits for one datagram from the fixed peer, at most timeout ms on the
// monotonic clock (0: no limit; datagrams of strangers are skipped within the
// same limit), and splits it into *pk, whose payload.size is the capacity on entry.
// Returns the payload length, or -1 with errno: ETIMEDOUT (nothing came),
// EBADMSG (a datagram shorter than a header came, and is dropped), or the
// receive's own (the socket failed); *pk and *addr are then left as they
// were. addr may be null.
int32_t IP_recv(struct velto_pdu* pk, struct velto_sock_addr* addr, uint64_t timeout);

// Sleeps seconds on the monotonic clock, to the limit whatever the kernel's
// tick, signals and all (any thread).
void core_sleep_seconds(uint32_t seconds);

// Percentage (0 to 100) of sent datagrams that the loss simulation drops.
void set_loss_rate(uint16_t rate);

// Seeds the loss simulation's generator; without it every run draws the same
// sequence. Call it before the endpoint starts sending.
void set_loss_seed(unsigned seed);

// The network below the loss simulation, as netem words describe it
// (--net): what happens to each datagram the loss simulation lets through.
// Shares are fractions from 0 to 1, times are microseconds.
enum velto_net_distribution { VELTO_NET_NORMAL = 0, VELTO_NET_UNIFORM = 1 };
enum velto_net_loss { VELTO_NET_NO_LOSS = 0, VELTO_NET_RANDOM_LOSS = 1, VELTO_NET_GEMODEL = 2 };
struct velto_net_rules {
  uint32_t delay_us;   // each datagram held that long before it is sent
  uint32_t jitter_us;  // the delay varies by this much
  enum velto_net_distribution distribution;
  enum velto_net_loss loss;
  double loss_share;    // random loss: the share lost; gemodel: p, good to bad
  double ge_r;          // gemodel: r, bad to good
  double ge_bad_loss;   // gemodel: 1-h, the share lost in the bad state
  double ge_good_loss;  // gemodel: 1-k, the share lost in the good state
  double duplicate;     // sent twice
  double reorder;       // sent at once while the others wait out the delay
  uint32_t gap;         // reorder: only after gap - 1 delayed datagrams (1: any)
  double corrupt;       // one random bit flipped
};

// Puts the network rules (as written in text) below the loss simulation,
// its generator seeded with seed; before the endpoint starts (application
// thread). The endpoint starts it, in a thread of its own for held datagrams.
void velto_net_set(const struct velto_net_rules* rules, const char* text, unsigned seed);

// Lets the held datagrams out at their time, stops the network's thread and
// writes one line on standard error of what the network did. Runs at exit by
// itself; the programs' stop path calls it. Later calls do nothing.
void velto_net_finish(void);

// Appends a copy of bf to the application buffer (reception thread). On the
// reception thread readers get it at the thread's next wait, after its text.
void app_buffer_put(struct velto_payload bf);

// The bytes of the messages in the application buffer, put and not yet
// taken, each with 64 for its keeping, and the bound at which the dispatcher
// holds new messages back; read without a lock on any thread, so a figure may
// be a message behind.
struct app_queue_level {
  uint64_t queued;
  uint64_t bound;
};
struct app_queue_level app_buffer_level(void);

// Takes the oldest payload, waiting while there is none; copies at most
// app_buff.size bytes into app_buff.data and returns the count (application thread).
int32_t app_buffer_get(struct velto_payload app_buff);

#ifdef __cplusplus
}
#endif

#endif
