// --net RULES read as netem reads its words: what good RULES set, and
// the word each bad one is refused for.
#include "apps/net_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Good RULES in groups: one line with all the words, then the defaults, the gemodel figures and
// the spellings of time. Times come out in whole microseconds and percentages as shares from 0 to
// 1.
TEST(NetSpec, ReadsEveryWordWithNetemsUnitsAndDefaults) {
  const auto all = read_net_rules(
      "delay 8ms 500us distribution uniform loss 10% duplicate 5 reorder 25% gap 5 corrupt 0.5%");
  // ASSERT, not EXPECT: the lines below dereference the optional, which is empty when the parse
  // was refused. The complaint is printed to tell why.
  ASSERT_TRUE(all.rules) << all.complaint;
  EXPECT_EQ(all.rules->delay_us, 8000u);
  EXPECT_EQ(all.rules->jitter_us, 500u);
  EXPECT_EQ(all.rules->distribution, VELTO_NET_UNIFORM);
  EXPECT_EQ(all.rules->loss, VELTO_NET_RANDOM_LOSS);
  EXPECT_DOUBLE_EQ(all.rules->loss_share, 0.1);
  // The rule was "duplicate 5", without a percent sign: a bare figure is a percentage too, so 5
  // gives 0.05 and not 5.
  EXPECT_DOUBLE_EQ(all.rules->duplicate, 0.05);
  EXPECT_DOUBLE_EQ(all.rules->reorder, 0.25);
  EXPECT_EQ(all.rules->gap, 5u);
  EXPECT_DOUBLE_EQ(all.rules->corrupt, 0.005);

  // Without a distribution, a jitter is normal; without a gap, any datagram may go at once.
  const auto plain = read_net_rules("delay 1.5ms 1ms reorder 10%");
  ASSERT_TRUE(plain.rules) << plain.complaint;
  // A time may have a fraction as long as it comes to microseconds: 1.5 ms is 1500.
  EXPECT_EQ(plain.rules->delay_us, 1500u);
  EXPECT_EQ(plain.rules->distribution, VELTO_NET_NORMAL);
  EXPECT_EQ(plain.rules->gap, 1u);

  // gemodel alone is Bernoulli: r = 1 - p, 1-h = 100%, 1-k = 0.
  const auto bernoulli = read_net_rules("loss gemodel 20%");
  ASSERT_TRUE(bernoulli.rules) << bernoulli.complaint;
  EXPECT_EQ(bernoulli.rules->loss, VELTO_NET_GEMODEL);
  // Under gemodel, loss_share holds p, the chance to enter the bad state, and not the share of
  // datagrams lost. With p = 0.2, r defaults to 1 - 0.2 = 0.8.
  EXPECT_DOUBLE_EQ(bernoulli.rules->loss_share, 0.2);
  EXPECT_DOUBLE_EQ(bernoulli.rules->ge_r, 0.8);
  EXPECT_DOUBLE_EQ(bernoulli.rules->ge_bad_loss, 1.0);
  EXPECT_DOUBLE_EQ(bernoulli.rules->ge_good_loss, 0.0);
  const auto ge = read_net_rules("loss gemodel 1% 30% 90% 0.1%");
  ASSERT_TRUE(ge.rules) << ge.complaint;
  EXPECT_DOUBLE_EQ(ge.rules->ge_r, 0.3);
  // The third and fourth figures are 1-h and 1-k, which are loss shares already, so they are
  // stored as given: 90% is 0.9 and 0.1% is 0.001, with no subtraction from 1.
  EXPECT_DOUBLE_EQ(ge.rules->ge_bad_loss, 0.9);
  EXPECT_DOUBLE_EQ(ge.rules->ge_good_loss, 0.001);
  // "random" is the optional word for the plain loss model; only its acceptance is checked here.
  EXPECT_TRUE(read_net_rules("loss random 3%").rules);

  // Times in each of tc's spellings of its three units.
  for (const auto& [words, us] : {std::pair{"delay 1s", 1000000u},
                                  {"delay 0.25sec", 250000u},
                                  {"delay 2secs", 2000000u},
                                  {"delay 3msec", 3000u},
                                  {"delay 4msecs", 4000u},
                                  {"delay 700usec", 700u},
                                  {"delay 60s 1usecs", 60000000u}}) {
    // The last row sits on the upper limit: 60s is accepted as 60000000, where the table of bad
    // words has 61s refused. Its second figure is a jitter, which must leave delay_us alone.
    const auto timed = read_net_rules(words);
    ASSERT_TRUE(timed.rules) << words << ": " << timed.complaint;
    EXPECT_EQ(timed.rules->delay_us, us) << words;
  }
}

// The name becomes the end of the test's name, so it must be unique in the table and made of
// letters, digits or underscores. The complaint is compared whole: rewording a message in the
// parser means changing its row here.
struct BadSpec {
  const char* name;
  const char* rules;
  const char* complaint;
};

class BadNetSpec : public ::testing::TestWithParam<BadSpec> {};

TEST_P(BadNetSpec, NamesTheWordAtFault) {
  const auto r = read_net_rules(GetParam().rules);
  // A refusal leaves no rules at all, not the part read before the bad word: "delay 8ms lag 3%"
  // must not yield a delay of 8 ms.
  EXPECT_FALSE(r.rules);
  EXPECT_EQ(r.complaint, GetParam().complaint);
}

// When a figure is wrong by itself, the complaint names that figure. When words do not fit
// together, it names the word that needs the other: "delay 0ms 3ms" is refused for 'delay', not
// for '3ms'. The Empty row has no word to name, so its message takes the form of an option without
// a value.
INSTANTIATE_TEST_SUITE_P(
    Table, BadNetSpec,
    ::testing::Values(
        BadSpec{"UnknownWord", "delay 8ms lag 3%",
                "bad word 'lag' in --net: unknown word: give delay, loss, duplicate, reorder or "
                "corrupt"},
        BadSpec{"PercentOver100", "loss 150%",
                "bad word '150%' in --net: a percentage goes from 0 to 100"},
        BadSpec{"NegativeTime", "delay -8ms",
                "bad word '-8ms' in --net: a time cannot be negative"},
        BadSpec{"TimeWithoutUnit", "delay 8",
                "bad word '8' in --net: give a time in s, ms or us (as in 1s, 8ms or 500us)"},
        BadSpec{"UnknownUnit", "delay 8min",
                "bad word '8min' in --net: give a time in s, ms or us (as in 1s, 8ms or 500us)"},
        BadSpec{"TimeOverAMinute", "delay 61s", "bad word '61s' in --net: a time goes up to 60s"},
        BadSpec{"JitterWithoutDelay", "delay 0ms 3ms",
                "bad word 'delay' in --net: a jitter needs a delay above 0 (as in delay 8ms 2ms)"},
        BadSpec{"ReorderWithoutDelay", "reorder 25%",
                "bad word 'reorder' in --net: reordering needs a delay (as in delay 8ms reorder "
                "25%)"},
        BadSpec{"DistributionWithoutJitter", "delay 8ms distribution normal",
                "bad word 'distribution' in --net: a distribution needs a jitter (as in delay 8ms "
                "2ms distribution normal)"},
        BadSpec{"UnknownDistribution", "delay 8ms 1ms distribution pareto",
                "bad word 'pareto' in --net: the distribution is uniform or normal"},
        BadSpec{"Correlation", "duplicate 5% 25%",
                "bad word '25%' in --net: one figure too many (correlations are not taken)"},
        BadSpec{"MissingPercent", "corrupt",
                "bad word 'corrupt' in --net: give a percentage after it, from 0 to 100 (as in "
                "10%)"},
        BadSpec{"BadGap", "delay 8ms reorder 5% gap 0",
                "bad word '0' in --net: the gap is a whole number of datagrams, 1 or more"},
        BadSpec{"GemodelOver100", "loss gemodel 5% 120%",
                "bad word '120%' in --net: a percentage goes from 0 to 100"},
        BadSpec{"Twice", "delay 1ms delay 2ms", "bad word 'delay' in --net: given twice"},
        BadSpec{"Empty", "  ",
                "option '--net' needs a value: delay, loss, duplicate, reorder or corrupt and "
                "their figures"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
