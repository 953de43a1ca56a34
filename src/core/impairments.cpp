// netem's decisions, datagram by datagram. mt19937's sequence is the same on
// every platform, so a seed replays a run anywhere.
#include "core/impairments.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

impairments::impairments(const velto_net_rules& rules, unsigned seed) : rules_(rules), gen_(seed) {}

// A share of the generator's 2^32 values, as netem compares its draws: 0
// never happens and 1 always does.
bool impairments::chance(double share) {
  if (share <= 0) return false;
  const auto threshold = static_cast<uint64_t>(share * 4294967296.0);
  return static_cast<uint64_t>(gen_()) < threshold;
}

// Gilbert-Elliott as netem runs it: move between the states, then lose with
// the loss share of the state the datagram came in.
bool impairments::lose() {
  switch (rules_.loss) {
    case VELTO_NET_NO_LOSS:
      return false;
    case VELTO_NET_RANDOM_LOSS:
      return chance(rules_.loss_share);
    case VELTO_NET_GEMODEL:
      break;
  }
  const bool was_bad = bad_state_;
  if (!was_bad && chance(rules_.loss_share)) bad_state_ = true;
  if (was_bad && chance(rules_.ge_r)) bad_state_ = false;
  return chance(was_bad ? rules_.ge_bad_loss : rules_.ge_good_loss);
}

// TIME, spread by JITTER: uniform over [TIME - JITTER, TIME + JITTER), or
// normal with JITTER as its deviation, cut at four of them; never below 0.
int64_t impairments::delay() {
  const double mean = rules_.delay_us;
  const double jitter = rules_.jitter_us;
  if (jitter <= 0) return rules_.delay_us;
  const double u1 = (static_cast<double>(gen_()) + 0.5) / 4294967296.0;
  double spread;
  if (rules_.distribution == VELTO_NET_UNIFORM) {
    spread = (2 * u1 - 1) * jitter;
  } else {
    const double u2 = static_cast<double>(gen_()) / 4294967296.0;
    const double z = std::sqrt(-2 * std::log(u1)) * std::cos(kTwoPi * u2);
    spread = std::clamp(z, -4.0, 4.0) * jitter;
  }
  return std::max<int64_t>(0, std::llround(mean + spread));
}

// netem's gap rule: the first gap - 1 datagrams after a reordered one wait
// out the delay; each one after that goes at once with the reorder share.
void impairments::fate_of(copy_fate& c, int32_t size) {
  if (size > 0 && chance(rules_.corrupt)) {
    c.corrupt_byte = static_cast<int>(gen_() % static_cast<uint32_t>(size));
    c.corrupt_bit = static_cast<int>(gen_() % 8);
  }
  if (rules_.reorder > 0 && since_reorder_ + 1 >= rules_.gap && chance(rules_.reorder)) {
    c.reordered = true;
    since_reorder_ = 0;
    return;
  }
  c.delay_us = delay();
  ++since_reorder_;
}

datagram_fate impairments::next(int32_t size) {
  datagram_fate f;
  const bool duplicated = chance(rules_.duplicate);
  const char* const cause = rules_.loss == VELTO_NET_GEMODEL ? "net gemodel" : "net loss";
  const bool lost = lose();
  if (duplicated) {
    f.copies = 2;
    f.copy[1].lost = lost || lose() ? cause : nullptr;
  } else if (lost) {
    f.copy[0].lost = cause;
  }
  for (int i = 0; i < f.copies; ++i)
    if (f.copy[i].lost == nullptr) fate_of(f.copy[i], size);
  return f;
}
