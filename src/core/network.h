// The network below the loss simulation (--net): each datagram that the loss
// simulation lets through gets its fate from the impairments, its records in
// the event log, and goes out at once or waits on the network's own thread.
// No protocol thread ever waits for it.
#ifndef VELTO_CORE_NETWORK_H
#define VELTO_CORE_NETWORK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/velto_core.h"
#include "core/impairments.h"

// What the network did, for its summary line.
struct network_counts {
  int64_t handed = 0;  // datagrams the loss simulation let through
  int64_t sent = 0;    // copies that went out
  int64_t duplicated = 0;
  int64_t lost = 0;
  // Copies handed to the socket ahead of a datagram handed to the network
  // before them, and by what: the reorder word, a shorter delay drawn by the
  // jitter, or the stop, when what comes goes at once past the held ones.
  int64_t reordered = 0;
  int64_t reordered_by_reorder = 0;
  int64_t reordered_by_jitter = 0;
  int64_t reordered_at_stop = 0;
  int64_t corrupted = 0;
  int64_t delayed = 0;
  int64_t held_us_total = 0;  // how long the delayed ones were held, as they came out
  int64_t held_us_most = 0;
};

class network {
 public:
  // Where a copy goes out: the endpoint's send, or a test's. It returns the
  // copy's number in the event log (events::kNotHandedOver when it has none).
  using sender = std::function<int64_t(const char* data, int32_t size)>;

  network(const velto_net_rules& rules, unsigned seed, sender send);
  ~network();
  network(const network&) = delete;
  network& operator=(const network&) = delete;

  // Any thread: the datagram's fate, its records, and a copy sent now or
  // held. pdu: its number in the event log.
  void send(const char* data, int32_t size, int64_t pdu = 0);
  // Waits until every held copy has gone out at its time, then stops the
  // thread; later sends go out as they come. Once only; any thread.
  void finish();
  network_counts counts() const;

 private:
  struct held {
    std::chrono::steady_clock::time_point due;
    uint64_t order;  // copies due at the same time leave in the order they came
    uint64_t index;  // the datagram's place among those handed to the network
    int64_t pdu;
    std::chrono::steady_clock::time_point handed;
    int64_t delay_us;
    int copy;
    velto_header header;
    std::vector<char> bytes;
    bool operator>(const held& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  void let_out();  // the network's thread
  // Sends a copy at once, counted, with its records; `reorder` when the
  // reorder word chose it.
  void send_now(const char* bytes, int32_t size, uint64_t index, int64_t pdu, int copy,
                bool reorder, const velto_header& h);
  // lock_ held: how many held copies came from datagrams handed over before
  // the one at index.
  int64_t held_before(uint64_t index) const;
  // lock_ held: counts a copy that goes out now, ahead_of held ones.
  void count_sent_locked(int64_t ahead_of, const char* cause);
  // Queues a copy; false once finishing, when it must go now.
  bool hold(uint64_t index, int64_t pdu, int copy, int64_t delay_us,
            std::chrono::steady_clock::time_point handed, const velto_header& h, const char* bytes,
            int32_t size);

  const bool holds_;  // a delay: the thread runs
  sender send_;
  std::mutex finish_lock_;   // one finish at a time
  mutable std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  impairments fates_;
  std::priority_queue<held, std::vector<held>, std::greater<>> queue_;
  uint64_t order_ = 0;
  uint64_t index_ = 0;               // datagrams handed to the network
  std::multiset<uint64_t> held_of_;  // the index of each held copy's datagram
  bool finishing_ = false;
  network_counts counts_;
  std::thread thread_;
};

// The process's network, if --net gave one: started by the endpoint with its
// send; its summary's first words name the role.
void network_start(start_mode mode, network::sender send);
// Whether the process has a network; a single relaxed load.
bool network_on();
// The process's network takes the datagram (network_on() only); pdu: its
// number in the event log.
void network_send(const char* data, int32_t size, int64_t pdu);
// The summary line, without its newline.
std::string network_summary(const char* who, const std::string& rules_text,
                            const network_counts& c);

#endif
