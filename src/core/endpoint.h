// The process's one UDP endpoint: start-up, sending through the loss
// simulation, timed reception from the fixed peer. The only part of the system
// that includes socket headers.
#ifndef VELTO_CORE_ENDPOINT_H
#define VELTO_CORE_ENDPOINT_H

#include <cstdint>

#include "api/velto_core.h"

inline constexpr uint16_t kServerUdpPort = 13487;
inline constexpr uint16_t kClientUdpPort = 13488;
// The host name whose first IPv4 address is the destination; IP_recv reports it
// as the sender's address text.
inline constexpr const char* kLoopbackHostName = "localhost";

// Sends a whole datagram unless the loss simulation drops it: the send's byte
// count, -1 on failure, or buff.size when dropped.
int32_t velto_core_send(velto_payload buff);
// Sends a whole datagram, bypassing the loss simulation.
int32_t full_send(velto_payload buff);
void print_header(velto_pdu bf);
uint64_t get_now_time_usec();
uint64_t get_now_time_msec();

#endif
