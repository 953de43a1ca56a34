// The network below the loss simulation: netem's decisions on a stream of
// datagrams with a fixed seed, and the holding thread against a sender that
// records what reaches it.
#include "core/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/impairments.h"

using namespace std::chrono_literals;

namespace {

// Enough draws for the tolerances below: a share of 0.25 over 20000 independent draws has a
// standard deviation of about 0.003, so the allowed 0.02 is more than six of them.
constexpr int kDraws = 20000;
constexpr int32_t kSize = 40;

// Starts from zeroed rules, which ask for nothing, so a case sets only the fields it is about.
velto_net_rules spec_of(void (*set)(velto_net_rules&)) {
  velto_net_rules s{};
  set(s);
  return s;
}

struct Shares {
  double duplicated = 0, lost = 0, corrupted = 0, reordered = 0;
};

// Draws the fates of kDraws datagrams without sending any, and counts each kind of harm. The seed
// fixes the draws, so a case gives the same shares at each run.
Shares shares_over(const velto_net_rules& rules, unsigned seed) {
  impairments fates(rules, seed);
  Shares s;
  int copies = 0;
  for (int i = 0; i < kDraws; ++i) {
    const datagram_fate f = fates.next(kSize);
    if (f.copies == 2) s.duplicated += 1;
    for (int c = 0; c < f.copies; ++c) {
      ++copies;
      // lost is a pointer, null when the copy survives; corrupt_byte marks an untouched copy by a
      // negative index, since 0 is a valid byte.
      if (f.copy[c].lost) s.lost += 1;
      if (f.copy[c].corrupt_byte >= 0) s.corrupted += 1;
      if (f.copy[c].reordered) s.reordered += 1;
    }
  }
  s.duplicated /= kDraws;
  s.lost /= kDraws;  // of the datagrams handed over, as netem counts its drops
  // Corruption and reordering are drawn for a copy, so they are divided by copies: with a
  // duplicate share of 0.2, 20000 datagrams make about 24000.
  s.corrupted /= copies;
  s.reordered /= copies;
  return s;
}

struct ShareCase {
  const char* name;
  void (*set)(velto_net_rules&);
  // A pointer to member: it picks which of the four shares the case compares, so one test body
  // serves all kinds.
  double Shares::*kind;
  double expected;
};

class Share : public ::testing::TestWithParam<ShareCase> {};

TEST_P(Share, OverManyDraws_IsWithinTwoPointsOfWhatItsRulesAsk) {
  const ShareCase& c = GetParam();
  const Shares s = shares_over(spec_of(c.set), 7);
  EXPECT_NEAR(s.*c.kind, c.expected, 0.02) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Share,
    ::testing::Values(ShareCase{"Duplicate", [](velto_net_rules& s) { s.duplicate = 0.2; },
                                &Shares::duplicated, 0.2},
                      ShareCase{"Loss",
                                [](velto_net_rules& s) {
                                  s.loss = VELTO_NET_RANDOM_LOSS;
                                  s.loss_share = 0.1;
                                },
                                &Shares::lost, 0.1},
                      ShareCase{"Corrupt", [](velto_net_rules& s) { s.corrupt = 0.05; },
                                &Shares::corrupted, 0.05},
                      ShareCase{"Reorder",
                                [](velto_net_rules& s) {
                                  s.delay_us = 8000;
                                  s.reorder = 0.25;
                                  // With gap 1 there is no forced wait between reordered
                                  // datagrams, so the share seen is the share asked. A larger gap
                                  // would lower it, as the gap test below works out.
                                  s.gap = 1;
                                },
                                &Shares::reordered, 0.25},
                      // Stationary share of the bad state p / (p + r) = 0.1, all lost there.
                      ShareCase{"Gemodel",
                                [](velto_net_rules& s) {
                                  s.loss = VELTO_NET_GEMODEL;
                                  s.loss_share = 0.05;
                                  s.ge_r = 0.45;
                                  s.ge_bad_loss = 1.0;
                                },
                                &Shares::lost, 0.1},
                      ShareCase{"NothingAsked", [](velto_net_rules&) {}, &Shares::lost, 0.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Gilbert-Elliott loses in bursts: a run of losses lasts 1 / r datagrams on
// average, where independent losses of the same share come one at a time.
TEST(Gemodel, LosesInBurstsWhoseMeanLengthIsOneOverR) {
  velto_net_rules rules{};
  rules.loss = VELTO_NET_GEMODEL;
  rules.loss_share = 0.05;
  // With p = 0.05, the bad state holds 0.05 / 0.30, one datagram in six, and a stay in it lasts 1
  // / 0.25 = 4 on average. Independent losses of that same share would give runs of only about
  // 1.2.
  rules.ge_r = 0.25;
  rules.ge_bad_loss = 1.0;
  impairments fates(rules, 3);
  int runs = 0, lost = 0;
  bool in_run = false;
  for (int i = 0; i < kDraws; ++i) {
    const bool l = fates.next(kSize).copy[0].lost != nullptr;
    if (l) ++lost;
    // A run is counted at its first loss, so lost / runs is the mean length. Only copy 0 is looked
    // at, as these rules duplicate nothing.
    if (l && !in_run) ++runs;
    in_run = l;
  }
  ASSERT_GT(runs, 0);
  EXPECT_NEAR(static_cast<double>(lost) / runs, 1 / 0.25, 0.4);
}

// netem's gap rule: after a reordered datagram, gap - 1 wait out the delay;
// then each goes at once with the reorder share.
TEST(Reorder, GapRuleLetsGapMinusOneWaitAfterEachReorderedDatagram) {
  velto_net_rules rules{};
  rules.delay_us = 10000;
  rules.reorder = 1.0;
  rules.gap = 5;
  impairments every_fifth(rules, 1);
  std::string pattern;
  for (int i = 0; i < 15; ++i) pattern += every_fifth.next(kSize).copy[0].reordered ? 'R' : 'd';
  // With a reorder share of 1, the gap alone decides: four wait, the fifth goes at once. The first
  // four wait as well, so a fresh stream starts as if a datagram had just been reordered.
  EXPECT_EQ(pattern, "ddddRddddRddddR");

  rules.reorder = 0.5;
  rules.gap = 3;
  impairments half(rules, 1);
  // Starts high so that the first reordered datagram, which has none before it, passes the check
  // on since.
  int since = 100, reordered = 0;
  for (int i = 0; i < kDraws; ++i) {
    const copy_fate c = half.next(kSize).copy[0];
    if (c.reordered) {
      // gap - 1 = 2 delayed datagrams at least must lie between two reordered ones.
      EXPECT_GE(since, 2) << "at " << i;
      since = 0;
      ++reordered;
    } else {
      EXPECT_EQ(c.delay_us, 10000);
      ++since;
    }
  }
  // Of every stretch: 2 delayed, then on average 2 draws until one goes at once.
  EXPECT_NEAR(static_cast<double>(reordered) / kDraws, 1.0 / 4.0, 0.02);
}

TEST(Jitter, UniformStaysWithinTimePlusOrMinusJitterNormalSpreadsByIt) {
  velto_net_rules rules{};
  rules.delay_us = 8000;
  rules.jitter_us = 2000;
  rules.distribution = VELTO_NET_UNIFORM;
  impairments uniform(rules, 5);
  double sum = 0;
  for (int i = 0; i < kDraws; ++i) {
    const int64_t d = uniform.next(kSize).copy[0].delay_us;
    // The bounds are 8000 - 2000 and 8000 + 2000, both allowed.
    ASSERT_GE(d, 6000);
    ASSERT_LE(d, 10000);
    sum += static_cast<double>(d);
  }
  // A uniform spread of 2000 either way has a standard deviation of about 1155, so the mean of
  // 20000 draws strays by about 8; 50 leaves ample room.
  EXPECT_NEAR(sum / kDraws, 8000, 50);

  rules.distribution = VELTO_NET_NORMAL;
  // The delay is four jitters above zero, so a draw that would fall below zero is too rare to bend
  // the mean or the spread measured here.
  impairments normal(rules, 5);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < kDraws; ++i) {
    const auto d = static_cast<double>(normal.next(kSize).copy[0].delay_us);
    s1 += d;
    s2 += d * d;
  }
  const double mean = s1 / kDraws;
  EXPECT_NEAR(mean, 8000, 50);
  // The standard deviation as the root of the mean square less the squared mean. The jitter is
  // that deviation, not a limit on the delay.
  EXPECT_NEAR(std::sqrt(s2 / kDraws - mean * mean), 2000, 100);
}

// Writes each decision on 2000 datagrams into one string, with all the kinds of rules on together.
// Two equal strings then mean equal fates, copy by copy, down to the bit flipped and the
// microseconds of delay.
std::string run_of(unsigned seed) {
  velto_net_rules rules{};
  rules.delay_us = 4000;
  rules.jitter_us = 1000;
  rules.loss = VELTO_NET_GEMODEL;
  rules.loss_share = 0.1;
  rules.ge_r = 0.5;
  rules.ge_bad_loss = 0.8;
  rules.ge_good_loss = 0.01;
  rules.duplicate = 0.1;
  rules.reorder = 0.2;
  rules.gap = 2;
  rules.corrupt = 0.1;
  impairments fates(rules, seed);
  std::string run;
  for (int i = 0; i < 2000; ++i) {
    const datagram_fate f = fates.next(kSize);
    for (int c = 0; c < f.copies; ++c) {
      const copy_fate& x = f.copy[c];
      run += std::to_string(c) + (x.lost ? "L" : "") + (x.reordered ? "R" : "") +
             std::to_string(x.corrupt_byte) + "." + std::to_string(x.corrupt_bit) + "." +
             std::to_string(x.delay_us) + " ";
    }
  }
  return run;
}

TEST(Seed, TheSameSeedGivesTheSameRunAndAnotherSeedAnother) {
  EXPECT_EQ(run_of(42), run_of(42));
  EXPECT_NE(run_of(42), run_of(43));
}

// What reaches the sender, and when.
struct Arrival {
  std::chrono::steady_clock::time_point at;
  std::vector<char> bytes;
};

class Recorder {
 public:
  // The function keeps a pointer to this Recorder, so the Recorder must outlive the network that
  // calls it. The tests declare got before net, which destroys net first.
  network::sender sender() {
    return [this](const char* data, int32_t size) -> int64_t {
      // Needed because held datagrams arrive from the network's own thread while others, and the
      // calls to seen, come from the test's thread.
      std::lock_guard guard(lock_);
      seen_.push_back({std::chrono::steady_clock::now(), std::vector<char>(data, data + size)});
      return static_cast<int64_t>(seen_.size());
    };
  }
  std::vector<Arrival> seen() {
    // Hands out a copy made under the lock, so a test can walk through it while more datagrams
    // arrive.
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::vector<Arrival> seen_;
};

std::vector<char> datagram(int n) {
  std::vector<char> d(kSize, 0);
  // The number sits in bytes 20 to 23, in the machine's own byte order; number_of must read the
  // same place, and kSize must stay at least 24.
  std::memcpy(d.data() + 20, &n, sizeof(n));
  return d;
}

int number_of(const std::vector<char>& d) {
  int n = 0;
  std::memcpy(&n, d.data() + 20, sizeof(n));
  return n;
}

// Loose on purpose: the precise figure is bench/run's.
TEST(HeldDatagrams, LeaveInOrderAfterTheirDelayWithAMedianWithinHalfAMillisecond) {
  velto_net_rules rules{};
  rules.delay_us = 2000;
  Recorder got;
  network net(rules, 1, got.sender());
  std::vector<std::chrono::steady_clock::time_point> handed;
  for (int i = 0; i < 200; ++i) {
    // Read before the send, so the delay measured includes the hand-over and cannot come out
    // shorter than the real one.
    handed.push_back(std::chrono::steady_clock::now());
    const std::vector<char> d = datagram(i);
    net.send(d.data(), kSize);
    // A pause well under the 2000 us delay keeps several datagrams held at once, about six or
    // seven, so their order is really put to the test.
    std::this_thread::sleep_for(300us);
  }
  // Must come before reading the arrivals and the counts: the last datagrams are still held when
  // the loop ends.
  net.finish();
  const std::vector<Arrival> seen = got.seen();
  ASSERT_EQ(seen.size(), 200u);
  std::vector<double> delays;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Besides the order, this makes handed[i] the right start for seen[i]; a mismatch would make
    // the delays below meaningless.
    ASSERT_EQ(number_of(seen[i].bytes), static_cast<int>(i));
    delays.push_back(std::chrono::duration<double, std::milli>(seen[i].at - handed[i]).count());
  }
  // Puts the median of the 200 at index 100 and shuffles the rest, so the least delay is searched
  // for over the whole vector afterwards.
  std::nth_element(delays.begin(), delays.begin() + 100, delays.end());
  EXPECT_NEAR(delays[100], 2.0, 0.5);
  // No tolerance on this side: a datagram may leave late on a busy machine, but not before its 2
  // ms are over.
  EXPECT_GE(*std::min_element(delays.begin(), delays.end()), 2.0);
  const network_counts c = net.counts();
  EXPECT_EQ(c.handed, 200);
  EXPECT_EQ(c.sent, 200);
  EXPECT_EQ(c.delayed, 200);
  EXPECT_GE(c.held_us_most, 2000);
}

// The sending thread hands its datagram over and goes on; finish lets the
// held ones out at their time rather than dropping them.
TEST(HeldDatagrams, SendNeverWaitsForTheDelayAndFinishLetsEveryHeldOneOut) {
  velto_net_rules rules{};
  // Long beside the time ten sends take, so that none has left yet when seen is checked right
  // after the loop.
  rules.delay_us = 50000;
  Recorder got;
  network net(rules, 1, got.sender());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    const std::vector<char> d = datagram(i);
    net.send(d.data(), kSize);
  }
  EXPECT_TRUE(got.seen().empty());
  net.finish();
  const std::vector<Arrival> seen = got.seen();
  ASSERT_EQ(seen.size(), 10u);
  // finish waits for the due time: even the first datagram leaves no sooner than 50 ms after the
  // start.
  EXPECT_GE(seen.front().at - start, 50ms);
  // After the finish, datagrams go out as they come.
  const std::vector<char> late = datagram(99);
  net.send(late.data(), kSize);
  // No wait is needed before this check: once finished, the network passes the datagram on within
  // send itself, although the rules still ask for 50 ms.
  EXPECT_EQ(got.seen().size(), 11u);
}

// Reordering: the chosen datagram overtakes the ones still held.
TEST(HeldDatagrams, AReorderedOneOvertakesTheHeldOnes) {
  velto_net_rules rules{};
  rules.delay_us = 30000;
  rules.reorder = 1.0;
  rules.gap = 3;
  Recorder got;
  network net(rules, 1, got.sender());
  for (int i = 0; i < 3; ++i) {
    const std::vector<char> d = datagram(i);
    net.send(d.data(), kSize);
  }
  net.finish();
  std::vector<int> order;
  for (const Arrival& a : got.seen()) order.push_back(number_of(a.bytes));
  // With a reorder share of 1 and gap 3, datagrams 0 and 1 are held for 30 ms and datagram 2 goes
  // at once.
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

// The copies that left ahead of a datagram handed to the network before
// theirs, from the order the sender saw: the one definition of reordering.
int64_t reordered_in(const std::vector<Arrival>& seen) {
  // For each arrival, looks for a later one with a smaller number. In the order 2, 0, 1 only the 2
  // counts, and once, though it passed two others: hence the break. Copies of the same datagram
  // have equal numbers, so they do not count against each other.
  int64_t reordered = 0;
  for (size_t p = 0; p < seen.size(); ++p) {
    const int mine = number_of(seen[p].bytes);
    for (size_t q = p + 1; q < seen.size(); ++q) {
      if (number_of(seen[q].bytes) < mine) {
        ++reordered;
        break;
      }
    }
  }
  return reordered;
}

struct ReorderCase {
  const char* name;
  int64_t jitter_us;
  double reorder;
  double duplicate;
};

class Reordering : public ::testing::TestWithParam<ReorderCase> {};

// Whatever made it, the jitter or the reorder word, a copy is counted when it
// left ahead of an earlier datagram's copy, and each one under its cause.
TEST_P(Reordering, CountsEveryCopyThatLeftAheadOfAnEarlierDatagramUnderItsCause) {
  const ReorderCase& c = GetParam();
  velto_net_rules rules{};
  rules.delay_us = 4000;
  rules.jitter_us = c.jitter_us;
  rules.reorder = c.reorder;
  rules.gap = 1;
  rules.duplicate = c.duplicate;
  Recorder got;
  network net(rules, 6, got.sender());
  for (int i = 0; i < 300; ++i) {
    const std::vector<char> d = datagram(i);
    net.send(d.data(), kSize);
    // 200 us between sends against a delay of 4000 keeps about twenty datagrams held, so a copy
    // sent at once, or with a shorter jittered delay, has others to overtake.
    std::this_thread::sleep_for(200us);
  }
  net.finish();
  const network_counts n = net.counts();
  const int64_t seen = reordered_in(got.seen());
  EXPECT_GT(seen, 0) << c.name;
  // The network's own count must match the one worked out from the arrivals, which knows nothing
  // of the rules or the causes.
  EXPECT_EQ(n.reordered, seen) << c.name;
  // The causes add up to the total, so a copy touched by both jitter and the reorder word is
  // counted under one of them only.
  EXPECT_EQ(n.reordered_by_reorder + n.reordered_by_jitter + n.reordered_at_stop, n.reordered);
  // Compares two truths: the cause is counted when its rule is on, and stays at zero when it is
  // off.
  EXPECT_EQ(n.reordered_by_reorder > 0, c.reorder > 0) << c.name;
  EXPECT_EQ(n.reordered_by_jitter > 0, c.jitter_us > 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Causes, Reordering,
                         ::testing::Values(ReorderCase{"Jitter", 3000, 0, 0},
                                           ReorderCase{"ReorderWord", 0, 0.25, 0},
                                           ReorderCase{"Both", 3000, 0.25, 0.1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The reorder word alone does not make a reordering: a copy sent at once
// while nothing is held goes ahead of nothing.
TEST(Reordering, ACopySentAtOnceWithNothingHeldIsNotReordered) {
  velto_net_rules rules{};
  rules.delay_us = 1000;
  rules.reorder = 1.0;
  // A share of 1 with gap 1 sends each datagram at once, so none is ever held and there is nothing
  // to overtake.
  rules.gap = 1;
  Recorder got;
  network net(rules, 1, got.sender());
  for (int i = 0; i < 20; ++i) {
    const std::vector<char> d = datagram(i);
    net.send(d.data(), kSize);
  }
  net.finish();
  EXPECT_EQ(net.counts().reordered, 0);
  EXPECT_EQ(reordered_in(got.seen()), 0);
}

// The summary names how many and by what.
TEST(Summary, NamesTheReorderedCopiesByTheirCause) {
  network_counts c;
  c.handed = 10;
  c.sent = 10;
  c.reordered = 3;
  c.reordered_by_reorder = 1;
  c.reordered_by_jitter = 2;
  EXPECT_EQ(network_summary("client", "delay 4ms 3ms reorder 25%", c),
            "client: --net 'delay 4ms 3ms reorder 25%' did: 10 datagrams, 0 duplicated, 0 lost, 3 "
            "reordered (1 by reorder, 2 by jitter), 0 corrupted, 10 sent; none delayed");
  c.reordered_at_stop = 1;
  // Raised along with its new part to keep the total equal to the sum, 1 + 2 + 1. The part about
  // the stop shows only when it is not zero: the full text expected above has none.
  c.reordered = 4;
  EXPECT_NE(network_summary("client", "x", c)
                .find("(1 by reorder, 2 by jitter, 1 as the network stopped)"),
            std::string::npos);
}

TEST(Corruption, FlipsExactlyOneBitOfTheCopyThatLeaves) {
  velto_net_rules rules{};
  rules.corrupt = 1.0;
  Recorder got;
  network net(rules, 9, got.sender());
  for (int i = 0; i < 50; ++i) {
    const std::vector<char> d = datagram(i);
    net.send(d.data(), kSize);
    // Without a delay the copy reaches the recorder before send returns, so the last arrival is
    // the datagram just sent.
    const std::vector<char> out = got.seen().back().bytes;
    ASSERT_EQ(out.size(), d.size());
    // XOR leaves a 1 for each bit that differs. The cast to unsigned char below matters: a
    // negative char widened to int would add 24 more ones to the count.
    int bits = 0;
    for (size_t b = 0; b < d.size(); ++b)
      bits += __builtin_popcount(static_cast<unsigned char>(d[b] ^ out[b]));
    EXPECT_EQ(bits, 1) << "datagram " << i;
  }
  EXPECT_EQ(net.counts().corrupted, 50);
}

}  // namespace
