// What the network does to each datagram, decided as netem decides it, from
// a generator of its own: pure decisions, no clock, no socket. The caller
// holds whatever lock guards it.
#ifndef VELTO_CORE_IMPAIRMENTS_H
#define VELTO_CORE_IMPAIRMENTS_H

#include <cstdint>
#include <random>

#include "api/velto_core.h"

// The fate of one copy of a datagram: 0 the datagram, 1 its duplicate.
struct copy_fate {
  const char* lost = nullptr;  // the cause, "net loss" or "net gemodel", when it never leaves
  int corrupt_byte = -1;       // the byte whose bit is flipped, or -1
  int corrupt_bit = 0;         // 0 the least significant
  bool reordered = false;      // sent at once, ahead of the held ones
  int64_t delay_us = 0;        // how long it is held
};

struct datagram_fate {
  int copies = 1;  // 2 when duplicated
  copy_fate copy[2];
};

class impairments {
 public:
  impairments(const velto_net_rules& rules, unsigned seed);
  // The fate of the next datagram, of size bytes. netem's order: the
  // duplicate, the loss (a loss then takes the duplicate, if any, rather
  // than the datagram), then for each copy that leaves its corruption, and
  // its reordering or its delay; the duplicate also draws its own loss.
  datagram_fate next(int32_t size);

 private:
  bool chance(double share);
  bool lose();  // random or gemodel, on the loss model's state
  int64_t delay();
  void fate_of(copy_fate& c, int32_t size);

  velto_net_rules rules_;
  std::mt19937 gen_;
  bool bad_state_ = false;      // gemodel
  uint32_t since_reorder_ = 0;  // datagrams delayed since the last reordered one
};

#endif
