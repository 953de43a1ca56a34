// The event log, written by this module alone. A thread that logs formats its
// record's data on its own, then takes the log's lock only to stamp the time
// and append the record to the pending text, which keeps its storage from one
// write to the next; a writer thread of the log's own hands the pending text
// to the file every few milliseconds, so no thread on the data path makes a
// system call for the log. The stop path and the exit write out what is
// pending themselves.
#include "output/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

std::atomic<bool> velto_events_on{false};

namespace {

// How long the writer thread lets records gather before one write.
constexpr std::chrono::milliseconds kGather{20};

struct Log {
  int fd = -1;
  std::chrono::steady_clock::time_point start;
  std::mutex lock;  // guards pending and closed
  std::condition_variable wake;
  std::string pending;
  bool closed = false;
  std::mutex write_lock;  // held by whoever writes to fd: records leave in order
  // What is being written, guarded by write_lock. It trades places with
  // pending, so both keep their storage: no fresh memory to fault in.
  std::string writing;
};

// Never destroyed: threads may still log while the process exits.
Log& the_log() {
  static Log* const log = std::make_unique<Log>().release();
  return *log;
}

bool write_all(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// write_lock held: moves the pending text to the file. false once closed.
bool write_pending(Log& log, bool closing) {
  {
    std::lock_guard guard(log.lock);
    if (log.closed) return false;
    log.writing.swap(log.pending);
    log.closed = closing;
  }
  write_all(log.fd, log.writing);
  log.writing.clear();
  return true;
}

void write_out_forever() {
  Log& log = the_log();
  for (;;) {
    {
      std::unique_lock hold(log.lock);
      log.wake.wait(hold, [&log] { return !log.pending.empty() || log.closed; });
      if (log.closed) return;
    }
    std::this_thread::sleep_for(kGather);
    std::lock_guard guard(log.write_lock);
    if (!write_pending(log, false)) return;
  }
}

void close_at_exit() {
  velto_events_close();
}

void put(std::string& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

// A count of microseconds as milliseconds with three decimals.
void put_ms(std::string& out, int64_t us) {
  put(out, us / 1000);
  out += '.';
  const int64_t frac = us % 1000;
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
}

void put_string(std::string& out, const char* key, const char* value) {
  out += '"';
  out += key;
  out += "\":\"";
  out += value;  // the texts logged are this system's own: nothing to escape
  out += '"';
}

void put_number(std::string& out, const char* key, int64_t value) {
  out += '"';
  out += key;
  out += "\":";
  put(out, value);
}

// The two hexadecimal digits of every byte value, so that a datagram's bytes
// cost one copy of two characters each.
struct HexPairs {
  char digits[512];
  HexPairs() {
    static const char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      digits[2 * b] = kDigits[b >> 4];
      digits[2 * b + 1] = kDigits[b & 0xF];
    }
  }
};
const HexPairs kHex;

// Sixteen bytes at a time where the processor has SSE2 (every x86-64): each
// nibble becomes its digit by one add, plus the gap from '9' to 'a' where it
// is above 9, and the two digits of each byte are interleaved in place.
void hex_digits(char* to, const unsigned char* from, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i nibbles) {
    const __m128i above_nine = _mm_cmpgt_epi8(nibbles, nine);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), _mm_and_si128(above_nine, gap));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
    const __m128i low = digits(_mm_and_si128(bytes, low_nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
  for (; i < n; ++i) std::memcpy(to + 2 * i, kHex.digits + 2 * from[i], 2);
}

void put_hex(std::string& out, const char* raw, int32_t size) {
  out += "\"raw\":\"";
  const size_t at = out.size();
  const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  out.resize(at + 2 * n);
  hex_digits(out.data() + at, reinterpret_cast<const unsigned char*>(raw), n);
  out += '"';
}

void put_header(std::string& out, const velto_header& h) {
  const std::pair<const char*, int64_t> fields[] = {{"source_port", h.source_port},
                                                    {"dest_port", h.dest_port},
                                                    {"seq_num", h.seq_num},
                                                    {"ack_num", h.ack_num},
                                                    {"syn", h.syn},
                                                    {"ack", h.ack},
                                                    {"fin", h.fin}};
  out += "\"header\":{";
  for (const auto& [key, value] : fields) {
    if (key != fields[0].first) out += ',';
    put_number(out, key, value);
  }
  out += '}';
}

// One record: its data is formatted first into storage of the calling
// thread's own, with no lock held; the log's lock is then taken only to stamp
// the time and append the whole record to the pending text, so the file is in
// time order and a thread that logs rarely waits for another.
class Record {
 public:
  explicit Record(const char* name) : name_(name) { out_.clear(); }
  ~Record() {
    Log& log = the_log();
    bool was_empty = false;
    {
      std::lock_guard guard(log.lock);
      if (log.closed) return;
      was_empty = log.pending.empty();
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - log.start)
                          .count();
      std::string& to = log.pending;
      to += "\x1e{\"time\":";
      put_ms(to, us);
      to += ",\"name\":\"velto:";
      to += name_;
      to += "\",\"data\":{";
      to += out_;
      to += "}}\n";
    }
    if (was_empty) log.wake.notify_one();
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::string& out() { return out_; }

 private:
  const char* name_;
  // Keeps its storage from one record to the next.
  static thread_local std::string out_;
};

thread_local std::string Record::out_;

// The bytes of the last datagram this thread received.
std::string& received_bytes() {
  thread_local std::string bytes;
  return bytes;
}

}  // namespace

int velto_events_open(const char* path, start_mode role) {
  if (velto_events_on) {
    errno = EBUSY;
    return -1;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  Log& log = the_log();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  log.start = std::chrono::steady_clock::now();
  const int64_t epoch_us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  const char* who = role == SERVER ? "server" : "client";

  std::string header = "\x1e{\"qlog_version\":\"0.3\",\"qlog_format\":\"JSON-SEQ\",";
  header += std::string("\"title\":\"VELTO ") + who + " event log\",";
  header += std::string("\"trace\":{\"vantage_point\":{\"name\":\"") + who + "\",\"type\":\"" +
            who + "\"},\"common_fields\":{\"protocol_type\":[\"VELTO\"],\"reference_time\":";
  put_ms(header, epoch_us);
  header += ",\"time_format\":\"relative\"}}}\n";
  if (!write_all(fd, header)) {
    const int why = errno != 0 ? errno : EIO;
    close(fd);
    errno = why;
    return -1;
  }
  log.fd = fd;
  try {
    std::thread(write_out_forever).detach();
  } catch (const std::system_error& e) {
    close(fd);
    log.fd = -1;
    errno = e.code().value();
    return -1;
  }
  std::atexit(close_at_exit);
  velto_events_on = true;
  return 0;
}

void velto_events_close(void) {
  if (!velto_events_on) return;
  Log& log = the_log();
  std::lock_guard guard(log.write_lock);
  if (write_pending(log, true)) log.wake.notify_one();
}

namespace events {

void pdu_sent(send_fate fate, const velto_header& h, const char* raw, int32_t size) {
  Record r(fate == send_fate::sent ? "pdu_sent" : "pdu_dropped");
  put_header(r.out(), h);
  r.out() += ',';
  put_number(r.out(), "payload_length", size - 15);
  r.out() += ',';
  put_hex(r.out(), raw, size);
}

void datagram_in(const char* raw, int32_t size) {
  received_bytes().assign(raw, static_cast<size_t>(size > 0 ? size : 0));
}

void pdu_received(const velto_header& h, int32_t payload_length, const char* action,
                  const char* state) {
  const std::string& raw = received_bytes();
  Record r("pdu_received");
  put_header(r.out(), h);
  r.out() += ',';
  put_number(r.out(), "payload_length", payload_length);
  r.out() += ',';
  put_hex(r.out(), raw.data(), static_cast<int32_t>(raw.size()));
  r.out() += ',';
  put_string(r.out(), "action", action);
  r.out() += ',';
  put_string(r.out(), "state", state);
}

void datagram_rejected(const char* why, int32_t size, const char* from) {
  Record r("datagram_rejected");
  put_string(r.out(), "reason", why);
  r.out() += ',';
  put_number(r.out(), "length", size);
  r.out() += ',';
  put_string(r.out(), "from", from);
}

void state_updated(int socket, const char* old_state, const char* new_state) {
  Record r("state_updated");
  put_number(r.out(), "socket", socket);
  r.out() += ',';
  put_string(r.out(), "old", old_state);
  r.out() += ',';
  put_string(r.out(), "new", new_state);
}

void timer_set(const char* timer, int64_t ms) {
  Record r("timer_set");
  put_string(r.out(), "timer", timer);
  r.out() += ',';
  put_number(r.out(), "duration", ms);
}

void timer_ended(const char* timer, bool expired) {
  Record r(expired ? "timer_expired" : "timer_cancelled");
  put_string(r.out(), "timer", timer);
}

void message(const char* name, int length) {
  Record r(name);
  put_number(r.out(), "length", length);
}

}  // namespace events
