// The transport core replaced: see fake_core.h.
#include "fuzz/fake_core.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "api/velto_core.h"

namespace {

std::mutex recorder_lock;
std::vector<SentPdu> sent;
std::vector<std::string> delivered;
app_queue_level level{0, 1 << 20};

std::string bytes_of(velto_payload p) {
  return p.size > 0 ? std::string(p.data, static_cast<size_t>(p.size)) : std::string();
}

}  // namespace

std::vector<SentPdu> take_sent() {
  std::lock_guard guard(recorder_lock);
  return std::exchange(sent, {});
}

std::vector<std::string> take_delivered() {
  std::lock_guard guard(recorder_lock);
  return std::exchange(delivered, {});
}

void set_queue_level(uint64_t queued, uint64_t bound) {
  std::lock_guard guard(recorder_lock);
  level = {queued, bound};
}

app_queue_level app_buffer_level() {
  std::lock_guard guard(recorder_lock);
  return level;
}

int32_t initialize_components(start_mode /*mode*/) {
  return 1;
}

velto_start_failure initialize_failure() {
  return velto_start_failure{VELTO_START_OK, 0, 0};
}

int32_t IP_send(velto_pdu pk, velto_sock_addr /*addr*/) {
  std::lock_guard guard(recorder_lock);
  sent.push_back(SentPdu{pk.header, bytes_of(pk.payload)});
  return pk.payload.size;
}

// The server never receives by itself: its datagrams come to the dispatcher.
int32_t IP_recv(velto_pdu* /*pk*/, velto_sock_addr* /*addr*/, uint64_t /*timeout*/) {
  return -1;
}

// The engine's sleeps go to sleep(), which the fuzz target's clock replaces.
void core_sleep_seconds(uint32_t seconds) {
  sleep(seconds);
}

void app_buffer_put(velto_payload bf) {
  std::lock_guard guard(recorder_lock);
  delivered.push_back(bytes_of(bf));
}

// velto_recv is not called here.
int32_t app_buffer_get(velto_payload /*app_buff*/) {
  return -1;
}
