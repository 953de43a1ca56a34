// The core's waits: see wait.h. Each is made on the calling thread; only the
// count of spinning threads is shared, and it is atomic.
#include "core/wait.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "api/velto_core.h"
#include "velto_writer.h"

namespace {

using std::chrono::nanoseconds;

// Beyond this a wait blocks: a wake-up costs less than a longer spin.
constexpr nanoseconds kSpinCap = std::chrono::microseconds(1000);
// At least this much while the gaps are short: a gap now and then several
// times the usual (the peer writing its text to a file, a thread moved to
// another CPU) is spun through rather than paid for with a wake-up.
constexpr nanoseconds kSpinFloor = std::chrono::microseconds(200);
// Spun when the recent gaps were too long to spin through, so that a flow
// that starts again is noticed and learned.
constexpr nanoseconds kProbe = std::chrono::microseconds(50);
// A gap counts at most this much, so that one long pause is soon forgotten.
constexpr nanoseconds kGapCeiling = 4 * kSpinCap;

timespec to_timespec(nanoseconds ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  return ts;
}

int spin_places() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return std::max(0, CPU_COUNT(&set) - 1);
}

std::atomic<int> spinning{0};

// Whether the calling thread holds a place; given back when the thread ends.
struct SpinPlace {
  bool held = false;
  ~SpinPlace() {
    if (held) spinning.fetch_sub(1, std::memory_order_relaxed);
  }
};
thread_local SpinPlace place;

thread_local bool writes_only_before_sleeping = false;

}  // namespace

wait_limit limit_after(std::chrono::microseconds after) {
  if (after.count() == 0) return wait_limit{};
  return wait_limit{false, wait_clock::now() + after};
}

bool limit_passed(const wait_limit& limit) {
  return !limit.forever && wait_clock::now() >= limit.at;
}

void sleep_until(wait_clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC: an absolute sleep ends at `at` itself,
  // however often a signal interrupts it.
  const timespec ts = to_timespec(at.time_since_epoch());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void block_until_readable(int fd, const wait_limit& limit) {
  pollfd p{fd, POLLIN, 0};
  if (limit.forever) {
    ppoll(&p, 1, nullptr, nullptr);
    return;
  }
  const nanoseconds left = limit.at - wait_clock::now();
  if (left <= nanoseconds::zero()) return;
  // ppoll's limit is a high-resolution timer, not a count of ticks.
  const timespec ts = to_timespec(left);
  ppoll(&p, 1, &ts, nullptr);
}

nanoseconds spin_allowance(const spin_budget& budget) {
  if (4 * budget.typical <= kSpinCap) return std::max(4 * budget.typical, kSpinFloor);
  if (budget.typical <= kSpinCap) return kSpinCap;
  return kProbe;
}

void learn_gap(spin_budget& budget, nanoseconds gap) {
  gap = std::min(gap, kGapCeiling);
  budget.typical = (3 * budget.typical + gap) / 4;
}

bool take_spin_place() {
  static const int places = spin_places();
  if (place.held) return true;
  if (spinning.fetch_add(1, std::memory_order_relaxed) < places) return place.held = true;
  spinning.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void give_spin_place() {
  if (!place.held) return;
  place.held = false;
  spinning.fetch_sub(1, std::memory_order_relaxed);
}

void let_others_run() {
  sched_yield();
}

void move_off_crowded_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  const int here = sched_getcpu();
  if (here < 0 || CPU_COUNT(&allowed) < 2 || !CPU_ISSET(here, &allowed)) return;
  cpu_set_t elsewhere = allowed;
  CPU_CLR(here, &elsewhere);
  // The thread leaves this CPU at once; the old set is then its own again.
  if (sched_setaffinity(0, sizeof(elsewhere), &elsewhere) == 0)
    sched_setaffinity(0, sizeof(allowed), &allowed);
}

void hand_over_text() {
  if (writes_only_before_sleeping) {
    velto_hand_over();
  } else {
    velto_flush();
  }
}

void write_text() {
  velto_flush();
}

void write_text_only_before_sleeping() {
  writes_only_before_sleeping = true;
}

void backoff::pause() {
  give_spin_place();
  write_text();
  sleep_until(wait_clock::now() + next_);
  next_ = std::min(2 * next_, std::chrono::milliseconds(kBackoffCeiling));
}

void core_sleep_seconds(uint32_t seconds) {
  sleep_until(wait_clock::now() + std::chrono::seconds(seconds));
}
