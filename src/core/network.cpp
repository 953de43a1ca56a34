// The network's thread and its hand-over. A sending thread takes the fate
// of its datagram under the lock, makes its records, sends what goes now and
// queues what waits; the network's thread sleeps until the earliest queued
// copy is due, sends it and records its delay. With a delay every copy goes
// out under the lock, so that a copy that leaves ahead of an earlier
// datagram's held one is known as it leaves: reordered. At exit, or on the
// stop path, the queued copies still go out at their time: they were on the
// wire.
#include "core/network.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "core/datagram.h"
#include "output/events.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::microseconds kSpin{200};
// The causes of a reordering, as the event log names them.
constexpr const char* kByReorder = "reorder";
constexpr const char* kByJitter = "jitter";
constexpr const char* kAtStop = "stop";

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

void network::send(const char* data, int32_t size, int64_t pdu) {
  const velto_header h = size >= kHeaderSize ? decode_header(data) : velto_header{};
  // A corrupted copy's bytes, per sending thread: no allocation per datagram.
  thread_local std::vector<char> flipped[2];
  datagram_fate f;
  bool as_it_comes = false;
  uint64_t index = 0;
  clock_type::time_point handed;
  {
    std::lock_guard guard(lock_);
    // The index and the time are taken together: a datagram handed over
    // later is never due before an earlier one of the same delay.
    index = index_++;
    handed = clock_type::now();
    as_it_comes = finishing_;
    if (!as_it_comes) {
      f = fates_.next(size);
      ++counts_.handed;
      if (f.copies == 2) ++counts_.duplicated;
      for (int i = 0; i < f.copies; ++i) {
        const copy_fate& c = f.copy[i];
        if (c.lost != nullptr) ++counts_.lost;
        if (c.corrupt_byte >= 0) ++counts_.corrupted;
      }
    }
  }
  const copy_fate& only = f.copy[0];
  if (as_it_comes || (f.copies == 1 && only.lost == nullptr && only.corrupt_byte < 0 && !holds_)) {
    send_now(data, size, index, pdu, 0, false, h);
    return;
  }
  const bool logging = events::on();
  if (logging && f.copies == 2) events::net_duplicated(pdu, h, data, size);
  for (int i = 0; i < f.copies; ++i) {
    const copy_fate& c = f.copy[i];
    if (c.lost != nullptr) {
      if (logging) events::net_dropped(c.lost, pdu, i, h, data, size);
      continue;
    }
    const char* bytes = data;
    if (c.corrupt_byte >= 0) {
      flipped[i].assign(data, data + size);
      flipped[i][static_cast<size_t>(c.corrupt_byte)] ^= static_cast<char>(1 << c.corrupt_bit);
      bytes = flipped[i].data();
      if (logging) events::net_corrupted(pdu, i, c.corrupt_byte, c.corrupt_bit, h, bytes, size);
    }
    if (!c.reordered && holds_ && hold(index, pdu, i, c.delay_us, handed, h, bytes, size)) continue;
    send_now(bytes, size, index, pdu, i, c.reordered, h);
  }
}

int64_t network::held_before(uint64_t index) const {
  return static_cast<int64_t>(std::distance(held_of_.begin(), held_of_.lower_bound(index)));
}

void network::count_sent_locked(int64_t ahead_of, const char* cause) {
  ++counts_.sent;
  if (ahead_of == 0) return;
  ++counts_.reordered;
  if (cause == kByReorder) {
    ++counts_.reordered_by_reorder;
  } else if (cause == kByJitter) {
    ++counts_.reordered_by_jitter;
  } else {
    ++counts_.reordered_at_stop;
  }
}

void network::send_now(const char* bytes, int32_t size, uint64_t index, int64_t pdu, int copy,
                       bool reorder, const velto_header& h) {
  int64_t number = 0;
  int64_t ahead_of = 0;
  const char* const cause = reorder ? kByReorder : kAtStop;
  {
    // Without a delay nothing is held, and nothing can be overtaken. With
    // one, the copy leaves under the lock that the held ones leave under:
    // what it goes ahead of is what is held as the kernel takes it.
    std::unique_lock guard(lock_, std::defer_lock);
    if (holds_) {
      guard.lock();
      ahead_of = held_before(index);
    }
    number = send_(bytes, size);
    if (!holds_) guard.lock();
    count_sent_locked(ahead_of, cause);
  }
  if (!events::on()) return;
  if (ahead_of > 0) events::net_reordered(cause, ahead_of, pdu, copy, number, h, bytes, size);
  events::net_sent(pdu, copy, number);
}

bool network::hold(uint64_t index, int64_t pdu, int copy, int64_t delay_us,
                   clock_type::time_point handed, const velto_header& h, const char* bytes,
                   int32_t size) {
  {
    std::lock_guard guard(lock_);
    // Once the thread is told to finish it may be gone: what comes then goes now.
    if (finishing_) return false;
    queue_.push(held{handed + std::chrono::microseconds(delay_us), order_++, index, pdu, handed,
                     delay_us, copy, h, std::vector<char>(bytes, bytes + size)});
    held_of_.insert(index);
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
    held_of_.erase(held_of_.find(h.index));
    const auto size = static_cast<int32_t>(h.bytes.size());
    // Sent under the lock, as every copy is once something is held: the
    // copies still held are those it goes ahead of.
    const int64_t ahead_of = held_before(h.index);
    const int64_t number = send_(h.bytes.data(), size);
    const int64_t held_us = us_between(h.handed, clock_type::now());
    count_sent_locked(ahead_of, kByJitter);
    ++counts_.delayed;
    counts_.held_us_total += held_us;
    counts_.held_us_most = std::max(counts_.held_us_most, held_us);
    if (!events::on()) continue;
    hold.unlock();
    if (ahead_of > 0)
      events::net_reordered(kByJitter, ahead_of, h.pdu, h.copy, number, h.header, h.bytes.data(),
                            size);
    events::net_delayed(h.pdu, h.copy, number, h.delay_us, held_us, h.header, h.bytes.data(), size);
    hold.lock();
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
  const std::string at_stop =
      c.reordered_at_stop == 0
          ? std::string()
          : ", " + std::to_string(c.reordered_at_stop) + " as the network stopped";
  char line[640];
  int n = std::snprintf(
      line, sizeof(line),
      "%s: --net '%s' did: %lld datagrams, %lld duplicated, %lld lost, %lld "
      "reordered (%lld by reorder, %lld by jitter%s), %lld corrupted, %lld sent; ",
      who, rules_text.c_str(), static_cast<long long>(c.handed),
      static_cast<long long>(c.duplicated), static_cast<long long>(c.lost),
      static_cast<long long>(c.reordered), static_cast<long long>(c.reordered_by_reorder),
      static_cast<long long>(c.reordered_by_jitter), at_stop.c_str(),
      static_cast<long long>(c.corrupted), static_cast<long long>(c.sent));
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

void network_send(const char* data, int32_t size, int64_t pdu) {
  the_network->send(data, size, pdu);
}

void velto_net_finish(void) {
  if (!net_on.load(std::memory_order_acquire)) return;
  the_network->finish();
  if (summary_said.exchange(true)) return;
  const std::string line = network_summary(role, asked_text, the_network->counts()) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}
