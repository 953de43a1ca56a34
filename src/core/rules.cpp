// The process's edition of the rules (velto_rules.h): set once at start-up,
// read by every layer, on any thread.
#include <atomic>

#include "velto_rules.h"

namespace {

std::atomic<velto_rules_edition> edition{VELTO_RULES_VELTO};

}  // namespace

void velto_set_rules(velto_rules_edition e) {
  edition.store(e, std::memory_order_relaxed);
}

velto_rules_edition velto_rules() {
  return edition.load(std::memory_order_relaxed);
}

const char* velto_rules_name(velto_rules_edition e) {
  return e == VELTO_RULES_CLASSIC ? "classic" : "velto";
}

int velto_departs(velto_departure /*d*/) {
  return velto_rules() == VELTO_RULES_VELTO ? 1 : 0;
}
