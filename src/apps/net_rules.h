// --net RULES: netem's words for a network that delays, loses, duplicates,
// reorders and corrupts datagrams, read into the core's record. Pure: no
// state, no output.
#ifndef VELTO_APPS_NET_RULES_H
#define VELTO_APPS_NET_RULES_H

#include <optional>
#include <string>

#include "api/velto_core.h"

// What RULES say: the record, or the complaint that names the word at fault.
struct net_rules_reading {
  std::optional<velto_net_rules> rules;
  std::string complaint;
};

net_rules_reading read_net_rules(const std::string& text);

#endif
