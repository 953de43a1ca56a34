// The fuzz target's clock and resend start: see fake_clock.h.
#include "fuzz/fake_clock.h"

#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace {

// The resends still going, in the order they started; each owns its block.
std::vector<std::unique_ptr<arg_thread>> sleepers;

}  // namespace

int start_resend_thread(std::unique_ptr<arg_thread> block) {
  resend_begins();
  if (resend_pass(*block)) sleepers.push_back(std::move(block));
  return 0;
}

void clock_tick() {
  std::vector<std::unique_ptr<arg_thread>> awake = std::exchange(sleepers, {});
  for (std::unique_ptr<arg_thread>& block : awake)
    if (resend_pass(*block)) sleepers.push_back(std::move(block));
}

void clock_end_sleepers() {
  sleepers.clear();
}
