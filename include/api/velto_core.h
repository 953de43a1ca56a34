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
// runs, also on later calls; -1 when it cannot be started.
int32_t initialize_components(enum start_mode mode);

// Why the last initialize_components failed (step VELTO_START_OK when it did
// not); application thread only.
struct velto_start_failure initialize_failure(void);

// Sends pk as one datagram to the fixed peer, through the loss simulation.
// addr is not used. Returns pk.payload.size (also when dropped), or -1.
int32_t IP_send(struct velto_pdu pk, struct velto_sock_addr addr);

// Waits for one datagram from the fixed peer, at most timeout ms on the
// monotonic clock (0: no limit; datagrams of strangers are skipped within the
// same limit), and splits it into *pk, whose payload.size is the capacity on entry.
// Returns the payload length, or -1 (time-out, failure, short datagram), in
// which case *pk and *addr are left as they were. addr may be null.
int32_t IP_recv(struct velto_pdu* pk, struct velto_sock_addr* addr, uint64_t timeout);

// Sleeps seconds on the monotonic clock, to the limit whatever the kernel's
// tick, signals and all (any thread).
void core_sleep_seconds(uint32_t seconds);

// Percentage (0 to 100) of sent datagrams that the loss simulation drops.
void set_loss_rate(uint16_t rate);

// Seeds the loss simulation's generator; without it every run draws the same
// sequence. Call it before the endpoint starts sending.
void set_loss_seed(unsigned seed);

// Appends a copy of bf to the application buffer (reception thread). On the
// reception thread readers get it at the thread's next wait, after its text.
void app_buffer_put(struct velto_payload bf);

// Takes the oldest payload, waiting while there is none; copies at most
// app_buff.size bytes into app_buff.data and returns the count (application thread).
int32_t app_buffer_get(struct velto_payload app_buff);

#ifdef __cplusplus
}
#endif

#endif
