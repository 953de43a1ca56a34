// The core's waits, all in one place. Timed waits end at their limit on the
// monotonic clock, not at the kernel's next tick. The hot waits of a steady
// transfer (the client's wait for its ACK, the reception thread's wait for a
// datagram, the application thread's wait on the application buffer) spin
// first, within a budget learned from their recent gaps, and then block.
#ifndef VELTO_CORE_WAIT_H
#define VELTO_CORE_WAIT_H

#include <chrono>
#include <cstdint>

using wait_clock = std::chrono::steady_clock;

// When a wait gives up: at `at`, or never.
struct wait_limit {
  bool forever = true;
  wait_clock::time_point at{};
};

// A limit of `after` from now; none when after is zero.
wait_limit limit_after(std::chrono::microseconds after);
bool limit_passed(const wait_limit& limit);

// Sleeps until at on the monotonic clock, across signals.
void sleep_until(wait_clock::time_point at);

// Blocks until fd has a datagram waiting or the limit passes (a signal may
// end it sooner); the caller looks again.
void block_until_readable(int fd, const wait_limit& limit);

// What one wait learned of its recent gaps, for the spin budget.
struct spin_budget {
  std::chrono::nanoseconds typical{0};  // a moving average of the recent gaps
  int crowded_waits = 0;                // in a row, each with a long yield
};

// How long a wait spins before it blocks: four times the typical gap, at
// least 200 us and at most a millisecond; a short probe once the gaps have
// been longer than that.
std::chrono::nanoseconds spin_allowance(const spin_budget& budget);
void learn_gap(spin_budget& budget, std::chrono::nanoseconds gap);

// The pause between tries of something that keeps failing: 1 ms, doubled at
// each failure up to kBackoffCeiling, back to 1 ms once it works. The thread
// writes its text and gives up its spin place before it sleeps.
inline constexpr std::chrono::milliseconds kBackoffCeiling{100};
class backoff {
 public:
  void pause();
  void reset() { next_ = std::chrono::milliseconds{1}; }
  std::chrono::milliseconds next() const { return next_; }

 private:
  std::chrono::milliseconds next_{1};
};

// A place among the threads of the process that spin: never more of them
// than the process may run on at once, less one for the peer. A thread keeps
// its place from wait to wait until it blocks, so that a steady flow touches
// no shared count.
bool take_spin_place();
void give_spin_place();

// The calling thread's text, before its wait: handed over to be written by
// whichever thread writes next if the thread writes only before sleeping,
// else written out now. Before it blocks, a thread's text is always written.
void hand_over_text();
void write_text();
// The calling thread (the reception thread) writes its text to standard
// output only when it is about to block.
void write_text_only_before_sleeping();

// Lets a thread that waits for this CPU run first. The scheduler may put the
// peer on the CPU of a thread that spins for it: without this each would wait
// out the other's whole spin budget for every message.
void let_others_run();
// Even so, each message then costs a yield period on each side, and a yield
// never moves a thread. A datagram wakes a blocked reader onto its sender's
// CPU, so a flow that starts after an idle spell starts in that state. A
// yield that gave the CPU away for longer than kCrowdedYield shows it; when
// kCrowdedWaits waits in a row show it (a single one may be the host's doing,
// or an interrupt's), the thread moves to another CPU that it may run on.
void move_off_crowded_cpu();
// How often a spinning thread lets others run: a yield costs under a
// microsecond, a few per cent of the spin, and a peer on the same CPU waits
// at most this long.
inline constexpr std::chrono::microseconds kYieldEvery{20};
inline constexpr std::chrono::microseconds kCrowdedYield{5};
inline constexpr int kCrowdedWaits = 4;

inline constexpr std::chrono::microseconds kWakeEarly{300};

// Waits until ready() holds or timeout (zero: none) has passed since the
// thread's text was handed over; true when it holds. ready() is tried, then
// tried again and again for the spin allowance of budget, then between
// blocks: block(limit) returns when ready() may hold.
template <class Ready, class Block>
bool spin_then_block(spin_budget& budget, std::chrono::microseconds timeout, Ready&& ready,
                     Block&& block) {
  hand_over_text();
  const wait_limit limit = limit_after(timeout);
  const auto start = wait_clock::now();
  const auto learn = [&] { learn_gap(budget, wait_clock::now() - start); };
  if (ready()) return learn(), true;
  auto spin_end = start + spin_allowance(budget);
  if (!limit.forever && limit.at < spin_end) spin_end = limit.at;
  if (spin_end > start && take_spin_place()) {
    bool got = false;
    bool crowded = false;
    auto next_yield = start + kYieldEvery;
    for (auto now = start; !(got = ready()) && now < spin_end; now = wait_clock::now()) {
      if (now < next_yield) continue;
      let_others_run();
      next_yield = wait_clock::now();
      crowded = crowded || next_yield - now > kCrowdedYield;
      next_yield += kYieldEvery;
    }
    budget.crowded_waits = crowded ? budget.crowded_waits + 1 : 0;
    if (budget.crowded_waits >= kCrowdedWaits) {
      budget.crowded_waits = 0;
      move_off_crowded_cpu();
    }
    if (got) return learn(), true;
  }
  give_spin_place();
  write_text();
  // A timed wait wakes a little early and spins to its limit: the wake-up
  // itself takes up to a few hundred microseconds.
  const wait_limit wake{limit.forever, limit.at - kWakeEarly};
  for (;;) {
    if (ready()) return learn(), true;
    if (limit_passed(limit)) return learn(), false;
    if (!limit_passed(wake)) {
      block(wake);
    } else if (take_spin_place()) {
      bool got = false;
      while (!(got = ready()) && !limit_passed(limit)) {
      }
      give_spin_place();
      if (got) return learn(), true;
    } else {
      block(limit);
    }
  }
}

#endif
