// Reception thread (producer) and application buffer (consumer:
// velto_recv on the application thread). `lock` guards the queue, the spare
// entries and the count of sleeping readers; no allocation or freeing happens
// while it is held.
//
// The reception thread delivers at its next wait, after its text: what it
// printed while it handled a message (down to "data in the buffer") is handed
// over before the application thread can take that message and print. A
// reader is woken only when it sleeps; in a steady flow it is still spinning.
#include "core/reception.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "core/wait.h"
#include "output/public_call.h"
#include "velto_writer.h"

namespace {

// Never destroyed: the reception thread goes on delivering while a program
// that returns from main runs its exit handlers.
struct Shared {
  std::list<app_buffer_entry> head;
  // Taken entries, their bytes' storage kept: a steady flow of messages
  // allocates nothing.
  std::list<app_buffer_entry> spares;
  std::mutex lock;
  std::condition_variable cond;
};
Shared& shared = *std::make_unique<Shared>().release();
std::list<app_buffer_entry>& app_buffer_head = shared.head;
std::list<app_buffer_entry>& spare_entries = shared.spares;
constexpr size_t kSpareLimit = 64;
std::mutex& lock = shared.lock;
std::condition_variable& buffer_empty_cond = shared.cond;
// Readers blocked on buffer_empty_cond.
int sleeping_readers = 0;
// Whether app_buffer_head holds an entry, for readers that spin.
std::atomic<bool> filled{false};
// The bytes of the messages put and not yet taken, each with kEntryBytes for
// its keeping, and the bound at which the dispatcher takes no new message.
// Counted outside `lock`: the dispatcher reads them for every new message and
// must not wait for a reader.
std::atomic<uint64_t> queued_bytes{0};
std::atomic<uint64_t> queue_bound{kDefaultQueueBytes};

// Payloads that the calling thread appended and has not yet handed over:
// only on a thread that delivers at its waits.
thread_local bool delivers_at_waits = false;
thread_local std::list<app_buffer_entry> undelivered;

// Links the entries in as the newest, and wakes the readers if any sleeps.
void publish(std::list<app_buffer_entry>& entries) {
  bool wake = false;
  {
    std::lock_guard guard(lock);
    app_buffer_head.splice(app_buffer_head.end(), entries);
    filled.store(true, std::memory_order_release);
    wake = sleeping_readers > 0;
  }
  if (wake) buffer_empty_cond.notify_all();
}

// The reception thread before its wait: its text first, then its deliveries.
void hand_over_deliveries() {
  velto_hand_over();
  if (!undelivered.empty()) publish(undelivered);
}

// A socket whose receives keep failing: said once on standard error, at the
// first failure of a spell, and the next try waits longer each time, so that
// the thread never spins on it. A datagram that the core rejects is no
// failure of the socket.
class receive_failures {
 public:
  void failed(int err) {
    if (count_++ == 0) {
      std::fprintf(stderr,
                   "velto: the reception thread cannot receive: %s; it tries again, waiting up "
                   "to %lld ms between tries\n",
                   std::strerror(err), static_cast<long long>(kBackoffCeiling.count()));
      std::fflush(stderr);
    }
    pause_.pause();
  }
  void received() {
    if (count_ == 0) return;
    std::fprintf(stderr, "velto: the reception thread receives again, after %lld failed receives\n",
                 count_);
    std::fflush(stderr);
    count_ = 0;
    pause_.reset();
  }

 private:
  long long count_ = 0;
  backoff pause_;
};

}  // namespace

bool on_reception_thread() {
  return delivers_at_waits;
}

void* listening(void* /*arg*/) {
  const LibraryThread inside;
  velto_print("[VELTO-CORE] Demarrage du thread de reception reseau...\n");
  const int32_t payload_size = kReceptionPayloadSize;
  std::vector<char> buffer(static_cast<size_t>(payload_size));
  velto_pdu pdu_tmp{};
  pdu_tmp.payload.data = buffer.data();
  velto_sock_addr remote{};
  write_text_only_before_sleeping();
  delivers_at_waits = true;
  receive_failures failures;
  for (;;) {
    pdu_tmp.payload.size = payload_size;
    velto_print("je vais recv\n");
    hand_over_deliveries();
    const int32_t recv_size = IP_recv(&pdu_tmp, &remote, 0);
    const int recv_error = errno;
    velto_print("j'ai recv\n");
    if (recv_size == -1) {
      velto_print("Error in recv\n");
      if (recv_error != EBADMSG) {
        failures.failed(recv_error);
        continue;
      }
    }
    failures.received();
    if (recv_size == -1) continue;
    process_received_PDU(pdu_tmp, remote);
  }
}

void app_buffer_reset() {
  std::list<app_buffer_entry> old;
  std::list<app_buffer_entry> old_spares;
  {
    std::lock_guard guard(lock);
    old.swap(app_buffer_head);
    old_spares.swap(spare_entries);
    filled = false;
    queued_bytes = 0;
  }
}

int velto_set_queue_bound(uint64_t bytes) {
  if (bytes == 0) return -1;
  queue_bound.store(bytes, std::memory_order_relaxed);
  return 0;
}

app_queue_level app_buffer_level() {
  return {queued_bytes.load(std::memory_order_relaxed),
          queue_bound.load(std::memory_order_relaxed)};
}

void app_buffer_put(velto_payload bf) {
  std::list<app_buffer_entry> node;
  {
    std::lock_guard guard(lock);
    if (!spare_entries.empty()) node.splice(node.end(), spare_entries, spare_entries.begin());
  }
  if (node.empty()) node.emplace_back();
  const size_t size = bf.size > 0 ? static_cast<size_t>(bf.size) : 0;
  node.front().bf.assign(bf.data, bf.data + size);
  queued_bytes.fetch_add(size + kEntryBytes, std::memory_order_relaxed);
  if (delivers_at_waits) {
    undelivered.splice(undelivered.end(), node);
  } else {
    publish(node);
  }
}

int32_t app_buffer_get(velto_payload app_buff) {
  std::list<app_buffer_entry> taken;
  int32_t n = 0;
  thread_local spin_budget budget;
  const auto block = [](const wait_limit&) {
    std::unique_lock guard(lock);
    ++sleeping_readers;
    buffer_empty_cond.wait(guard, [] { return !app_buffer_head.empty(); });
    --sleeping_readers;
  };
  const auto is_filled = [] { return filled.load(std::memory_order_acquire); };
  for (;;) {
    spin_then_block(budget, std::chrono::microseconds{0}, is_filled, block);
    std::unique_lock guard(lock);
    // Another reader may have taken the entry since.
    if (app_buffer_head.empty()) continue;
    const std::vector<char>& bytes = app_buffer_head.front().bf;
    n = min_size(static_cast<int32_t>(bytes.size()), app_buff.size > 0 ? app_buff.size : 0);
    if (n > 0) std::memcpy(app_buff.data, bytes.data(), static_cast<size_t>(n));
    queued_bytes.fetch_sub(bytes.size() + kEntryBytes, std::memory_order_relaxed);
    std::list<app_buffer_entry>& to = spare_entries.size() < kSpareLimit ? spare_entries : taken;
    to.splice(to.end(), app_buffer_head, app_buffer_head.begin());
    filled.store(!app_buffer_head.empty(), std::memory_order_relaxed);
    break;
  }
  return n;  // an entry beyond the spares is freed here, after the unlock
}

int32_t min_size(int32_t s1, int32_t s2) {
  return s1 < s2 ? s1 : s2;
}
