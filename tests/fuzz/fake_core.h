// The transport core replaced for the dispatcher's fuzz target and its fast
// tests: no socket, IP_send records what it is given, app_buffer_put records
// what is delivered, and the application buffer's level is what the caller
// sets. Safe to call from any thread.
#ifndef VELTO_FUZZ_FAKE_CORE_H
#define VELTO_FUZZ_FAKE_CORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "velto.h"

struct SentPdu {
  velto_header header;
  std::string payload;
};

// What IP_send was given since the last call, in order.
std::vector<SentPdu> take_sent();
// The payloads handed to app_buffer_put since the last call, in order.
std::vector<std::string> take_delivered();

// What app_buffer_level answers from now on (at first: empty, bound 1 MiB).
void set_queue_level(uint64_t queued, uint64_t bound);

#endif
