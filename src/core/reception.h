// The server's reception thread and the application buffer that joins it to
// the application's thread.
#ifndef VELTO_CORE_RECEPTION_H
#define VELTO_CORE_RECEPTION_H

#include <cstdint>
#include <vector>

#include "api/velto_core.h"

// Payload capacity of every receive of the reception thread: the longest
// message that velto_send takes.
inline constexpr int32_t kReceptionPayloadSize = VELTO_MAX_MESSAGE_SIZE;

// The application buffer's bound unless velto_set_queue_bound sets another.
inline constexpr uint64_t kDefaultQueueBytes = 1 << 20;
// What a queued message counts against the bound besides its own bytes: its
// entry, list node and allocation, so that a flow of short messages is held
// to the bound in memory too.
inline constexpr uint64_t kEntryBytes = 64;

// One queued payload; the entry owns its copy of the bytes.
struct app_buffer_entry {
  std::vector<char> bf;
};

// Body of the reception thread (server mode): receives without time limit and
// hands every PDU to process_received_PDU; after a failure of the socket it
// waits before it tries again, longer each time up to kBackoffCeiling, until
// a receive works. Never returns.
void* listening(void* arg);
// Whether the calling thread is the reception thread.
bool on_reception_thread();

// Empties the application buffer; start-up in server mode only.
void app_buffer_reset();

int32_t min_size(int32_t s1, int32_t s2);

#endif
