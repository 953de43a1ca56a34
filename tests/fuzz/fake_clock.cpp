// The fuzz target's clock: see fake_clock.h. A thread ends inside sleep()
// with pthread_exit, which unwinds its stack and so frees what it owns.
#include "fuzz/fake_clock.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "engine/engine.h"
#include "fuzz/require.h"

namespace {

std::mutex clock_lock;
std::condition_variable changed;
// Threads that sleep or will, and have not ended.
int expected = 0;
// Threads asleep since the last tick, and those a tick woke that have not yet run.
int asleep = 0;
int waking = 0;
unsigned long generation = 0;
bool ending = false;

// Counts the thread out when it ends, however it ends.
struct Departure {
  bool counted = false;
  ~Departure() {
    if (!counted) return;
    std::lock_guard guard(clock_lock);
    --expected;
    changed.notify_all();
  }
};
thread_local Departure departure;

void wait_until_settled() {
  std::unique_lock guard(clock_lock);
  const bool settled = changed.wait_for(guard, std::chrono::seconds(10),
                                        [] { return waking == 0 && asleep == expected; });
  require(settled, "every resend thread comes back to sleep or ends");
}

unsigned int real_sleep(unsigned int seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
  if (seconds != static_cast<unsigned int>(timeout)) return real_sleep(seconds);
  std::unique_lock guard(clock_lock);
  departure.counted = true;
  ++asleep;
  changed.notify_all();
  const unsigned long slept_in = generation;
  changed.wait(guard, [slept_in] { return generation != slept_in; });
  --waking;
  changed.notify_all();
  if (ending) {
    guard.unlock();
    pthread_exit(nullptr);
  }
  return 0;
}

void clock_expect_sleeper() {
  std::lock_guard guard(clock_lock);
  ++expected;
}

void clock_wait_idle() {
  wait_until_settled();
}

void clock_tick() {
  {
    std::lock_guard guard(clock_lock);
    waking += asleep;
    asleep = 0;
    ++generation;
  }
  changed.notify_all();
  wait_until_settled();
}

void clock_end_sleepers() {
  {
    std::lock_guard guard(clock_lock);
    ending = true;
    waking += asleep;
    asleep = 0;
    ++generation;
  }
  changed.notify_all();
  {
    std::unique_lock guard(clock_lock);
    const bool ended =
        changed.wait_for(guard, std::chrono::seconds(10), [] { return expected == 0; });
    require(ended, "every resend thread ends with the input");
    ending = false;
  }
}
