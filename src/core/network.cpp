// The network's thread and its hand-over. A sending thread takes the fate
// of its datagram under the lock, makes its records, sends what goes now and
// queues what waits; the network's thread sleeps until the earliest queued
// copy is due, sends it and records its delay. At exit, or on the stop path,
// the queued copies still go out at their time: they were on the wire.
#include "core/network.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/datagram.h"
#include "output/events.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::microseconds kSpin{200};

int64_t us_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

}  // namespace

network::network(const velto_net_rules& rules, unsigned seed, sender send)
    : holds_(rules.delay_us > 0 || rules.jitter_us > 0),
      send_(std::move(send)),
      fates_(rules, seed) {
  if (holds_) thread_ = std::thread([this] { let_out(); });
}

network::~network() {
  finish();
}

void network::send(const char* data, int32_t size) {
  const velto_header h = size >= kHeaderSize ? decode_header(data) : velto_header{};
  // A corrupted copy's bytes, per sending thread: no allocation per datagram.
  thread_local std::vector<char> flipped[2];
  datagram_fate f;
  bool as_it_comes = false;
  {
    std::lock_guard guard(lock_);
    as_it_comes = finishing_;
    if (!as_it_comes) {
      f = fates_.next(size);
      ++counts_.handed;
      if (f.copies == 2) ++counts_.duplicated;
      for (int i = 0; i < f.copies; ++i) {
        const copy_fate& c = f.copy[i];
        if (c.lost != nullptr) ++counts_.lost;
        if (c.corrupt_byte >= 0) ++counts_.corrupted;
        if (c.reordered) ++counts_.reordered;
      }
    }
  }
  const copy_fate& only = f.copy[0];
  if (as_it_comes || (f.copies == 1 && only.lost == nullptr && only.corrupt_byte < 0 && !holds_)) {
    count_sent();
    send_(data, size);
    return;
  }
  const bool logging = events::on();
  if (logging && f.copies == 2) events::net_duplicated(h, data, size);
  const auto handed = clock_type::now();
  for (int i = 0; i < f.copies; ++i) {
    const copy_fate& c = f.copy[i];
    if (c.lost != nullptr) {
      if (logging) events::net_dropped(c.lost, i, h, data, size);
      continue;
    }
    const char* bytes = data;
    if (c.corrupt_byte >= 0) {
      flipped[i].assign(data, data + size);
      flipped[i][static_cast<size_t>(c.corrupt_byte)] ^= static_cast<char>(1 << c.corrupt_bit);
      bytes = flipped[i].data();
      if (logging) events::net_corrupted(i, c.corrupt_byte, c.corrupt_bit, h, bytes, size);
    }
    if (!c.reordered && holds_ && hold(i, c.delay_us, handed, h, bytes, size)) continue;
    if (c.reordered && logging) events::net_reordered(i, h, bytes, size);
    count_sent();
    send_(bytes, size);
  }
}

void network::count_sent() {
  std::lock_guard guard(lock_);
  ++counts_.sent;
}

bool network::hold(int copy, int64_t delay_us, clock_type::time_point handed, const velto_header& h,
                   const char* bytes, int32_t size) {
  {
    std::lock_guard guard(lock_);
    // Once the thread is told to finish it may be gone: what comes then goes now.
    if (finishing_) return false;
    queue_.push(held{handed + std::chrono::microseconds(delay_us), order_++, handed, delay_us, copy,
                     h, std::vector<char>(bytes, bytes + size)});
  }
  wake_.notify_one();
  return true;
}

void network::let_out() {
  // The kernel's default slack of 50 us on each wake-up would be a tenth of
  // a 0.5 ms delay.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock hold(lock_);
  for (;;) {
    if (queue_.empty()) {
      if (finishing_) return;
      wake_.wait(hold);
      continue;
    }
    const auto due = queue_.top().due;
    const auto now = clock_type::now();
    if (now < due - kSpin) {
      wake_.wait_until(hold, due - kSpin);
      continue;
    }
    if (now < due) {
      // A sleep's wake-up comes a tenth of a millisecond or two late: the
      // last stretch is spent polling the clock, the lock free.
      hold.unlock();
      while (clock_type::now() < due) {
      }
      hold.lock();
      continue;
    }
    held h = std::move(const_cast<held&>(queue_.top()));
    queue_.pop();
    hold.unlock();
    const auto size = static_cast<int32_t>(h.bytes.size());
    send_(h.bytes.data(), size);
    const int64_t held_us = us_between(h.handed, clock_type::now());
    if (events::on())
      events::net_delayed(h.copy, h.delay_us, held_us, h.header, h.bytes.data(), size);
    hold.lock();
    ++counts_.sent;
    ++counts_.delayed;
    counts_.held_us_total += held_us;
    counts_.held_us_most = std::max(counts_.held_us_most, held_us);
  }
}

void network::finish() {
  std::lock_guard once(finish_lock_);
  {
    std::lock_guard guard(lock_);
    if (finishing_) return;
    finishing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

network_counts network::counts() const {
  std::lock_guard guard(lock_);
  return counts_;
}

std::string network_summary(const char* who, const std::string& rules_text,
                            const network_counts& c) {
  char line[512];
  int n = std::snprintf(line, sizeof(line),
                        "%s: --net '%s' did: %lld datagrams, %lld duplicated, %lld lost, %lld "
                        "reordered, %lld corrupted, %lld sent; ",
                        who, rules_text.c_str(), static_cast<long long>(c.handed),
                        static_cast<long long>(c.duplicated), static_cast<long long>(c.lost),
                        static_cast<long long>(c.reordered), static_cast<long long>(c.corrupted),
                        static_cast<long long>(c.sent));
  if (n < 0) return who;
  const auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  const size_t at = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line);
  if (c.delayed == 0) {
    std::snprintf(line + at, sizeof(line) - at, "none delayed");
  } else {
    std::snprintf(line + at, sizeof(line) - at, "%lld delayed, mean %.3f ms, largest %.3f ms",
                  static_cast<long long>(c.delayed),
                  ms(c.held_us_total) / static_cast<double>(c.delayed), ms(c.held_us_most));
  }
  return line;
}

namespace {

// Set by velto_net_set on the application thread before any other thread
// exists; the_network is made once, by the endpoint's start, and never freed:
// threads may still send while the process exits.
std::atomic<bool> net_on{false};
bool asked = false;
velto_net_rules asked_rules{};
std::string asked_text;
unsigned asked_seed = 1;
const char* role = "client";
network* the_network = nullptr;
std::atomic<bool> summary_said{false};

void finish_at_exit() {
  velto_net_finish();
}

}  // namespace

void velto_net_set(const velto_net_rules* rules, const char* text, unsigned seed) {
  asked = rules != nullptr;
  if (rules != nullptr) asked_rules = *rules;
  asked_text = text != nullptr ? text : "";
  asked_seed = seed;
}

void network_start(start_mode mode, network::sender send) {
  if (!asked || the_network != nullptr) return;
  role = mode == SERVER ? "server" : "client";
#ifdef __GLIBC__
  // The summary names the program as it was run: velto-client when installed.
  if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0')
    role = program_invocation_short_name;
#endif
  the_network = std::make_unique<network>(asked_rules, asked_seed, std::move(send)).release();
  // Registered after the event log's own close, so it runs before it.
  std::atexit(finish_at_exit);
  net_on.store(true, std::memory_order_release);
}

bool network_on() {
  return net_on.load(std::memory_order_relaxed);
}

void network_send(const char* data, int32_t size) {
  the_network->send(data, size);
}

void velto_net_finish(void) {
  if (!net_on.load(std::memory_order_acquire)) return;
  the_network->finish();
  if (summary_said.exchange(true)) return;
  const std::string line = network_summary(role, asked_text, the_network->counts()) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}
