// The reading of --net RULES, word by word, with netem's grammar and units:
//   delay TIME [JITTER [distribution uniform|normal]]   (TIME in s, ms or us)
//   loss [random] PERCENT | loss gemodel P [R [1-H [1-K]]]
//   duplicate PERCENT | reorder PERCENT [gap N] | corrupt PERCENT
// A percentage may go without its % sign, as netem takes it.
#include "apps/net_rules.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// Splits the text of --net at white space and walks the words once, left to right, filling one
// record. The reader holds the words, the cursor and the first complaint; the read_ functions take
// the words they own from the cursor, store the figures and return false through fail when a word
// does not fit. read_net_rules picks the function by keyword and stops at the first failure. Rules
// that tie two keywords together are checked after the last word, so keywords may come in any
// order. The result holds either the rules or a complaint.
struct reader {
  std::vector<std::string> words;
  size_t at = 0;
  std::string complaint;

  bool more() const { return at < words.size(); }
  const std::string& peek() const { return words[at]; }
  // Looks at the first character and takes nothing, to tell an optional figure from the next
  // keyword. A minus sign counts, so that "-2ms" reaches read_time and is refused as negative, not
  // as an unknown word.
  bool next_is_number() const {
    return more() && !peek().empty() &&
           (std::isdigit(static_cast<unsigned char>(peek()[0])) || peek()[0] == '.' ||
            peek()[0] == '-');
  }
  // The false it returns lets a caller fail in one return statement. Only the first complaint is
  // kept.
  bool fail(const std::string& word, const std::string& why) {
    if (complaint.empty()) complaint = "bad word '" + word + "' in --net: " + why;
    return false;
  }
};

// A decimal number and what follows it, or nothing.
std::optional<double> number_of(const std::string& word, std::string* rest) {
  if (word.empty()) return std::nullopt;
  const char* begin = word.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // strtod also reads "inf" and "nan", and turns an overflow such as 1e999 into infinity: isfinite
  // refuses all three. On failure rest keeps what it held. "8ms" gives 8 and the rest "ms".
  if (end == begin || !std::isfinite(value)) return std::nullopt;
  *rest = end;
  return value;
}

// Takes one word and stores it as a share from 0 to 1: "25%" becomes 0.25. The word in after is
// the one blamed when no word is left.
bool read_percent(reader& r, const std::string& after, double* share) {
  if (!r.more()) return r.fail(after, "give a percentage after it, from 0 to 100 (as in 10%)");
  const std::string word = r.words[r.at++];
  std::string rest;
  const auto value = number_of(word, &rest);
  if (!value || (!rest.empty() && rest != "%"))
    return r.fail(word, "give a percentage from 0 to 100 (as in 10%)");
  if (*value < 0 || *value > 100) return r.fail(word, "a percentage goes from 0 to 100");
  *share = *value / 100.0;
  return true;
}

// netem's units of time, in microseconds, in the spellings tc takes.
std::optional<double> micros_in(const std::string& unit) {
  for (const char* s : {"s", "sec", "secs"})
    if (unit == s) return 1e6;
  for (const char* ms : {"ms", "msec", "msecs"})
    if (unit == ms) return 1e3;
  for (const char* us : {"us", "usec", "usecs"})
    if (unit == us) return 1.0;
  // An empty unit ends here too, so a bare number is no time: "delay 8" is refused.
  return std::nullopt;
}

bool read_time(reader& r, const std::string& after, uint32_t* us) {
  if (!r.more()) return r.fail(after, "give a time after it, in s, ms or us (as in 8ms)");
  const std::string word = r.words[r.at++];
  std::string rest;
  const auto value = number_of(word, &rest);
  const auto unit = micros_in(rest);
  if (!value || !unit) return r.fail(word, "give a time in s, ms or us (as in 1s, 8ms or 500us)");
  if (*value < 0) return r.fail(word, "a time cannot be negative");
  // Rounded to whole microseconds below, so 0.4us becomes 0 and then counts as no delay in the
  // last checks. The limit of 60e6 is tested before the cast and fits in 32 bits.
  const double micro = *value * *unit;
  if (micro > 60e6) return r.fail(word, "a time goes up to 60s");
  *us = static_cast<uint32_t>(std::lround(micro));
  return true;
}

// "8ms 2ms" stores 8000 and 2000; without a second figure the jitter stays 0. A distribution after
// it is left to the main loop, as a keyword of its own.
bool read_delay(reader& r, velto_net_rules& rules) {
  if (!read_time(r, "delay", &rules.delay_us)) return false;
  if (r.next_is_number() && !read_time(r, "delay", &rules.jitter_us)) return false;
  return true;
}

bool read_distribution(reader& r, velto_net_rules& rules, bool* given) {
  if (!r.more()) return r.fail("distribution", "give uniform or normal after it");
  const std::string word = r.words[r.at++];
  if (word == "uniform") {
    rules.distribution = VELTO_NET_UNIFORM;
  } else if (word == "normal") {
    rules.distribution = VELTO_NET_NORMAL;
  } else {
    return r.fail(word, "the distribution is uniform or normal");
  }
  *given = true;
  return true;
}

// netem's defaults for what gemodel leaves out: r = 1 - p, 1-h = 100%, 1-k = 0.
bool read_loss(reader& r, velto_net_rules& rules) {
  if (r.more() && r.peek() == "gemodel") {
    ++r.at;
    rules.loss = VELTO_NET_GEMODEL;
    if (!read_percent(r, "gemodel", &rules.loss_share)) return false;
    // Must follow the reading of P, from which r is derived. "gemodel 1% 10%" first sets r to
    // 0.99, then the loop replaces it with 0.1 and leaves the other two at their defaults.
    rules.ge_r = 1.0 - rules.loss_share;
    rules.ge_bad_loss = 1.0;
    rules.ge_good_loss = 0.0;
    // The figures are known by position alone: 1-K can be given only after R and 1-H.
    for (double* field : {&rules.ge_r, &rules.ge_bad_loss, &rules.ge_good_loss}) {
      if (!r.next_is_number()) break;
      if (!read_percent(r, "gemodel", field)) return false;
    }
    return true;
  }
  if (r.more() && r.peek() == "random") ++r.at;
  rules.loss = VELTO_NET_RANDOM_LOSS;
  return read_percent(r, "loss", &rules.loss_share);
}

bool read_reorder(reader& r, velto_net_rules& rules) {
  if (!read_percent(r, "reorder", &rules.reorder)) return false;
  rules.gap = 1;  // netem's: any datagram may go at once
  if (!r.more() || r.peek() != "gap") return true;
  ++r.at;
  if (!r.more()) return r.fail("gap", "give a whole number of datagrams after it, 1 or more");
  const std::string word = r.words[r.at++];
  char* end = nullptr;
  const unsigned long gap = std::strtoul(word.c_str(), &end, 10);
  // strtoul would take a sign and wrap "-1" to a huge number, hence the test for a leading digit.
  // An overflow returns the largest unsigned long, which the upper limit refuses.
  if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0])) || *end != '\0' ||
      gap < 1 || gap > 1000000)
    return r.fail(word, "the gap is a whole number of datagrams, 1 or more");
  rules.gap = static_cast<uint32_t>(gap);
  return true;
}

}  // namespace

net_rules_reading read_net_rules(const std::string& text) {
  reader r;
  std::istringstream in(text);
  // This never yields an empty word, so word[0] can be read further down.
  for (std::string word; in >> word;) r.words.push_back(word);
  net_rules_reading reading;
  if (r.words.empty()) {
    reading.complaint =
        "option '--net' needs a value: delay, loss, duplicate, reorder or corrupt and their "
        "figures";
    return reading;
  }
  // All zero at first: the checks after the loop take a delay, jitter or reorder of 0 as not
  // given.
  velto_net_rules rules{};
  std::vector<std::string> seen;
  bool distribution = false;
  bool ok = true;
  while (ok && r.more()) {
    const std::string word = r.words[r.at++];
    // Only keywords come through here, as their figures are taken by the read_ functions. A repeat
    // such as "delay 8ms delay 9ms" is refused, not overwritten.
    for (const std::string& before : seen)
      if (before == word) ok = r.fail(word, "given twice");
    if (!ok) break;
    seen.push_back(word);
    if (word == "delay") {
      ok = read_delay(r, rules);
    } else if (word == "distribution") {
      ok = read_distribution(r, rules, &distribution);
    } else if (word == "loss") {
      ok = read_loss(r, rules);
    } else if (word == "duplicate") {
      ok = read_percent(r, word, &rules.duplicate);
    } else if (word == "reorder") {
      ok = read_reorder(r, rules);
    } else if (word == "corrupt") {
      ok = read_percent(r, word, &rules.corrupt);
    } else {
      // The cursor is already past this word, so at >= 2 means that another came before it. In
      // "duplicate 10% 25%" the second figure is left over and lands here.
      ok = r.fail(word, r.at >= 2 && (std::isdigit(static_cast<unsigned char>(word[0])) != 0)
                            ? "one figure too many (correlations are not taken)"
                            : "unknown word: give delay, loss, duplicate, reorder or corrupt");
    }
  }
  if (ok && rules.jitter_us > 0 && rules.delay_us == 0)
    ok = r.fail("delay", "a jitter needs a delay above 0 (as in delay 8ms 2ms)");
  if (ok && distribution && rules.jitter_us == 0)
    ok = r.fail("distribution",
                "a distribution needs a jitter (as in delay 8ms 2ms distribution normal)");
  if (ok && rules.reorder > 0 && rules.delay_us == 0)
    ok = r.fail("reorder", "reordering needs a delay (as in delay 8ms reorder 25%)");
  if (!ok) {
    reading.complaint = r.complaint;
    return reading;
  }
  reading.rules = rules;
  return reading;
}
