// Reception thread (producer) and application buffer (consumer:
// velto_recv on the application thread). `lock` guards the queue and the
// spare entries only; no allocation or freeing happens while it is held.
#include "core/reception.h"

#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>

#include "output/public_call.h"
#include "velto_writer.h"

namespace {

std::list<app_buffer_entry> app_buffer_head;
// Taken entries, their bytes' storage kept: a steady flow of messages
// allocates nothing.
std::list<app_buffer_entry> spare_entries;
constexpr size_t kSpareLimit = 64;
std::mutex lock;
std::condition_variable buffer_empty_cond;

}  // namespace

void* listening(void* /*arg*/) {
  const LibraryThread inside;
  velto_print("[VELTO-CORE] Demarrage du thread de reception reseau...\n");
  const int32_t payload_size = kReceptionPayloadSize;
  std::vector<char> buffer(static_cast<size_t>(payload_size));
  velto_pdu pdu_tmp{};
  pdu_tmp.payload.data = buffer.data();
  velto_sock_addr remote{};
  for (;;) {
    pdu_tmp.payload.size = payload_size;
    velto_print("je vais recv\n");
    const int32_t recv_size = IP_recv(&pdu_tmp, &remote, 0);
    velto_print("j'ai recv\n");
    if (recv_size == -1) {
      velto_print("Error in recv\n");
      continue;
    }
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
  }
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
  {
    std::lock_guard guard(lock);
    app_buffer_head.splice(app_buffer_head.end(), node);
  }
  buffer_empty_cond.notify_all();
}

int32_t app_buffer_get(velto_payload app_buff) {
  std::list<app_buffer_entry> taken;
  int32_t n = 0;
  velto_flush();
  {
    std::unique_lock guard(lock);
    buffer_empty_cond.wait(guard, [] { return !app_buffer_head.empty(); });
    const std::vector<char>& bytes = app_buffer_head.front().bf;
    n = min_size(static_cast<int32_t>(bytes.size()), app_buff.size > 0 ? app_buff.size : 0);
    if (n > 0) std::memcpy(app_buff.data, bytes.data(), static_cast<size_t>(n));
    std::list<app_buffer_entry>& to = spare_entries.size() < kSpareLimit ? spare_entries : taken;
    to.splice(to.end(), app_buffer_head, app_buffer_head.begin());
  }
  return n;  // an entry beyond the spares is freed here, after the unlock
}

int32_t min_size(int32_t s1, int32_t s2) {
  return s1 < s2 ? s1 : s2;
}
