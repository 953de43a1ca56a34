// The core's waits: timed ones end at their limit on the monotonic clock, not
// before it and not at the kernel's next tick; the spinning ones spin within a
// bounded budget and on no more threads than the process may run on.
#include "core/wait.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A wait rounded up to a tick of 4 ms (250 Hz) or 10 ms (100 Hz) ends at 8 ms
// or later.
constexpr auto kTickRounded = 8ms;

template <class Wait>
std::vector<wait_clock::duration> timed(int times, Wait wait) {
  std::vector<wait_clock::duration> took;
  for (int i = 0; i < times; ++i) {
    const auto start = wait_clock::now();
    wait();
    took.push_back(wait_clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  return took;
}

TEST(TimedWait, FiveMillisecondsNeverEndEarlyAndMostlyEndBeforeATickWould) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // never written: never readable
  spin_budget budget;
  const auto never = [] { return false; };
  const auto block = [&](const wait_limit& l) { block_until_readable(fds[0], l); };
  const auto spin = [&] { EXPECT_FALSE(spin_then_block(budget, 5ms, never, block)); };
  const auto sleep = [] { sleep_until(wait_clock::now() + 5ms); };
  // A busy machine may wake a thread late by milliseconds, but a wait rounded
  // up to the tick reaches kTickRounded in every round: the best round's
  // median tells.
  wait_clock::duration best_spins = wait_clock::duration::max(), best_sleeps = best_spins;
  for (int round = 0; round < 5 && std::max(best_spins, best_sleeps) >= kTickRounded; ++round) {
    const auto spins = timed(9, spin);
    const auto sleeps = timed(9, sleep);
    for (const auto& took : {spins, sleeps}) EXPECT_GE(took.front(), 5ms);
    best_spins = std::min(best_spins, spins[spins.size() / 2]);
    best_sleeps = std::min(best_sleeps, sleeps[sleeps.size() / 2]);
  }
  EXPECT_LT(best_spins, kTickRounded);
  EXPECT_LT(best_sleeps, kTickRounded);
  close(fds[0]);
  close(fds[1]);
}

TEST(TimedWait, ALimitOfZeroIsNoLimit) {
  EXPECT_TRUE(limit_after(0us).forever);
  EXPECT_FALSE(limit_passed(limit_after(0us)));
  EXPECT_FALSE(limit_after(1us).forever);
}

TEST(SpinBudget, StaysWithinAMillisecondWhateverTheGaps) {
  spin_budget budget;
  for (const auto gap : {0us, 3us, 10us, 200us, 600us, 900us, 2000us, 5000us, 1000000us}) {
    for (int i = 0; i < 20; ++i) {
      learn_gap(budget, gap);
      EXPECT_LE(spin_allowance(budget), 1000us) << gap.count();
      EXPECT_GT(spin_allowance(budget), 0us) << gap.count();
    }
  }
  // Steady gaps of 10 us: spins several times that, below the bound.
  for (int i = 0; i < 40; ++i) learn_gap(budget, 10us);
  EXPECT_LT(spin_allowance(budget), 1000us);
  EXPECT_GE(spin_allowance(budget), 40us);
}

TEST(SpinBudget, AWaitThatNothingEndsSpinsOnlyItsAllowanceThenSleeps) {
  spin_budget budget;
  for (int i = 0; i < 40; ++i) learn_gap(budget, 400us);
  const auto allowance = spin_allowance(budget);
  const auto cpu_before = std::clock();
  bool woke = false;
  const auto block = [&](const wait_limit& l) {
    woke = true;
    sleep_until(l.at);
  };
  EXPECT_FALSE(spin_then_block(
      budget, 300ms, [] { return false; }, block));
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  EXPECT_TRUE(woke);
  // The allowance at most, and the wake-up: next to nothing of the 300 ms.
  EXPECT_LT(cpu_ms, 30.0) << "allowance " << allowance.count() << " ns";
}

// Run alone in its process: the count of places is read once, on first use.
TEST(SpinPlaces, NeverMoreSpinnersThanTheCpusThisProcessMayRunOnLessOne) {
  cpu_set_t two;
  CPU_ZERO(&two);
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two), ++kept;
  }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "this process may run on one CPU only";
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  ASSERT_TRUE(take_spin_place());
  bool second = true;
  std::thread other([&] { second = take_spin_place(); });
  other.join();
  EXPECT_FALSE(second);
  give_spin_place();
  std::thread later([&] {
    second = take_spin_place();
    if (second) give_spin_place();
  });
  later.join();
  EXPECT_TRUE(second);
}

// A thread that shares its CPU with the peer it spins for leaves that CPU, and
// keeps the set of CPUs it was given; on a set of one it stays.
TEST(CrowdedCpu, TheThreadMovesToAnotherCpuOfItsSet) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  struct Case {
    const char* name;
    const cpu_set_t& set;
    bool moves;
  };
  for (const Case c :
       {Case{"its own set", mine, CPU_COUNT(&mine) > 1}, Case{"one CPU", one, false}}) {
    SCOPED_TRACE(c.name);
    int before = -1;
    int after = -1;
    cpu_set_t kept;
    std::thread t([&] {
      sched_setaffinity(0, sizeof(one), &one);
      sched_setaffinity(0, sizeof(c.set), &c.set);
      before = sched_getcpu();
      move_off_crowded_cpu();
      after = sched_getcpu();
      sched_getaffinity(0, sizeof(kept), &kept);
    });
    t.join();
    EXPECT_EQ(before, first);
    EXPECT_EQ(after != before, c.moves);
    EXPECT_TRUE(CPU_EQUAL(&kept, &c.set));
  }
}

}  // namespace
