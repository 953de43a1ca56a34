// --net SPEC: netem's words for a network that delays, loses, duplicates,
// reorders and corrupts datagrams, read into the core's record. Pure: no
// state, no output.
#ifndef VELTO_APPS_NET_SPEC_H
#define VELTO_APPS_NET_SPEC_H

#include <optional>
#include <string>

#include "api/velto_core.h"

// What a SPEC says: the record, or the complaint that names the word at fault.
struct net_spec_reading {
  std::optional<velto_net_spec> spec;
  std::string complaint;
};

net_spec_reading read_net_spec(const std::string& text);

#endif
