// The event log, written by this module alone. A thread that logs appends a
// small binary entry (its time, its kind, its numbers and a datagram's bytes)
// to a stream of its own, under a lock that it shares with the log's writer
// alone. The writer thread takes what the streams hold every few
// milliseconds, merges them in time order, formats the records and writes
// them: a thread on the data path neither formats a record, nor waits for
// another thread that logs, nor makes a system call for the log. The stop
// path and the exit write out what the streams hold themselves.
#include "output/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velto_rules.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

std::atomic<bool> velto_events_on{false};

namespace {

// How long the writer thread lets entries gather before one write. Short, so
// that a stream's storage stays in the cache of the thread that fills it:
// 20 ms of a transfer's entries, about a megabyte a thread, cost the data
// path a cache miss per line.
constexpr std::chrono::milliseconds kGather{2};
constexpr int64_t kNoSend = std::numeric_limits<int64_t>::max();

enum class Kind : uint8_t {
  pdu_sent,
  pdu_dropped,
  datagram_in,
  pdu_received,
  datagram_rejected,
  state_updated,
  timer_set,
  timer_expired,
  timer_cancelled,
  message,
  holding_back,
  net_duplicated,
  net_dropped,
  net_corrupted,
  net_reordered,
  net_delayed,
  net_sent,
};

// What a --net record carries besides its datagram, ahead of the bytes.
struct NetDetail {
  int32_t copy = 0;
  int32_t byte = 0;
  int32_t bit = 0;
  int64_t delay_us = 0;  // as drawn
  int64_t held_us = 0;   // as it came out
  int64_t ahead_of = 0;  // reordered: the copies it went ahead of
};

// One event as the thread that logs it leaves it. `bytes` bytes follow it (a
// datagram, or a text), then padding up to the next entry's alignment.
struct Entry {
  int64_t ns = 0;  // since the log's start
  Kind kind{};
  uint32_t bytes = 0;
  velto_header header{};
  int64_t number = 0;          // a length, a duration, a socket or a drop count
  int64_t pdu = 0;             // a PDU's number, see events.h
  int64_t datagram = 0;        // a datagram's number, see events.h
  const char* name = nullptr;  // this system's own texts, which live as long as the process
  const char* text = nullptr;
};

constexpr size_t padded(size_t n) {
  return (n + alignof(Entry) - 1) & ~(alignof(Entry) - 1);
}

// The events of one thread, in time order. `entries`, `reserved` and
// `retired` are shared with the writer under `lock`; the rest is the writer's,
// under the log's write_lock.
struct Stream {
  std::mutex lock;
  std::string entries;
  int64_t last_ns = 0;
  // The time of a send under way: its entry, still to come, carries it.
  int64_t reserved = kNoSend;
  bool retired = false;  // its thread has ended
  std::string held;      // entries taken and not yet written, from `read` on
  size_t read = 0;
  bool gone = false;              // retired when last taken: nothing more can come
  std::string received;           // the bytes of the last datagram this thread received
  int64_t received_datagram = 0;  // its receipt's number
  int64_t received_dropped = 0;   // what the kernel had dropped before it
};

struct Log {
  int fd = -1;
  std::string path;
  const char* who = "client";
  off_t whole = 0;              // the file's bytes, whole records all; write_lock
  std::atomic<int> failure{0};  // the errno of the write that failed
  std::chrono::steady_clock::time_point start;
  std::atomic<bool> closed{false};
  std::atomic<bool> unwritten{false};  // a stream holds entries the writer has not taken
  std::mutex lock;                     // guards streams; the writer sleeps on it
  std::condition_variable wake;
  std::vector<std::unique_ptr<Stream>> streams;
  std::mutex write_lock;        // held by whoever takes entries and writes to fd
  std::vector<Stream*> taking;  // guarded by write_lock, as is text
  std::string text;
};

// Never destroyed: threads may still log while the process exits.
Log& the_log() {
  static Log* const log = std::make_unique<Log>().release();
  return *log;
}

int64_t since_start(const Log& log) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              log.start)
      .count();
}

// The calling thread's stream, made at its first event. The thread's end
// retires it; the writer frees it once it has written it out.
class StreamOfThread {
 public:
  StreamOfThread() {
    auto made = std::make_unique<Stream>();
    stream_ = made.get();
    Log& log = the_log();
    std::lock_guard guard(log.lock);
    log.streams.push_back(std::move(made));
  }
  ~StreamOfThread() {
    std::lock_guard guard(stream_->lock);
    stream_->retired = true;
  }
  StreamOfThread(const StreamOfThread&) = delete;
  StreamOfThread& operator=(const StreamOfThread&) = delete;

  Stream& stream() const { return *stream_; }

 private:
  Stream* stream_;
};

Stream& my_stream() {
  thread_local StreamOfThread mine;
  return mine.stream();
}

// The time an entry carries: now; that of the thread's previous entry (for
// bytes that a later entry uses); or that of the thread's send under way.
enum class Stamp { now, previous, reserved };

void add(Entry e, Stamp stamp, const void* bytes = nullptr, size_t n = 0) {
  Log& log = the_log();
  Stream& s = my_stream();
  bool first = false;
  {
    // The time is read under the stream's lock: see write_round.
    std::lock_guard guard(s.lock);
    if (log.closed.load(std::memory_order_relaxed)) return;
    if (stamp == Stamp::previous) {
      e.ns = s.last_ns;
    } else if (stamp == Stamp::reserved && s.reserved != kNoSend) {
      e.ns = s.reserved;
      s.reserved = kNoSend;
    } else {
      e.ns = since_start(log);
    }
    s.last_ns = e.ns;
    e.bytes = static_cast<uint32_t>(n);
    first = s.entries.empty();
    s.entries.append(reinterpret_cast<const char*>(&e), sizeof(e));
    if (n > 0) s.entries.append(static_cast<const char*>(bytes), n);
    s.entries.append(padded(n) - n, '\0');
  }
  if (first && !log.unwritten.exchange(true)) {
    std::lock_guard guard(log.lock);
    log.wake.notify_one();
  }
}

// 0, or the errno of the write that failed, *done the bytes written.
int write_all(int fd, const std::string& text, size_t* done) {
  size_t& at = *done;
  at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : EIO;
    if (n == 0) return EIO;
    at += static_cast<size_t>(n);
  }
  return 0;
}

// write_lock held: a write failed after `done` bytes of log.text. The file
// is cut back to its last whole record, the log takes nothing more, and the
// failure is said at once; the program's status says it at its end.
void give_up(Log& log, int why, size_t done) {
  const size_t cut = done == 0 ? std::string::npos : log.text.rfind('\n', done - 1);
  const off_t keep = log.whole + (cut == std::string::npos ? 0 : static_cast<off_t>(cut + 1));
  // Nothing is left to tell if the cut fails too: the failure is said below.
  if (done > 0 && ftruncate(log.fd, keep) != 0) {
  }
  log.closed = true;
  log.failure = why;
  const std::string line = std::string(log.who) + ": cannot write the event log '" + log.path +
                           "': " + std::strerror(why) +
                           " (it keeps the records before; the exit status will be 1)\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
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

// Writes a record into room its caller has made: plain stores, no check of
// size on each piece. Keys and punctuation are literals, whose length the
// compiler knows.
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}

  template <size_t N>
  Writer& operator<<(const char (&literal)[N]) {
    std::memcpy(at_, literal, N - 1);
    at_ += N - 1;
    return *this;
  }
  // This system's own texts: nothing to escape.
  Writer& text(const char* value) {
    const size_t n = std::strlen(value);
    std::memcpy(at_, value, n);
    at_ += n;
    return *this;
  }
  Writer& bytes(const char* value, size_t n) {
    std::memcpy(at_, value, n);
    at_ += n;
    return *this;
  }
  Writer& number(int64_t value) {
    at_ = std::to_chars(at_, at_ + kMaxDigits, value).ptr;
    return *this;
  }
  // A count of microseconds as milliseconds with three decimals.
  Writer& ms(int64_t us) {
    number(us / 1000);
    const auto frac = static_cast<int>(us % 1000);
    at_[0] = '.';
    at_[1] = static_cast<char>('0' + frac / 100);
    at_[2] = static_cast<char>('0' + frac / 10 % 10);
    at_[3] = static_cast<char>('0' + frac % 10);
    at_ += 4;
    return *this;
  }
  Writer& hex(const char* raw, size_t n) {
    hex_digits(at_, reinterpret_cast<const unsigned char*>(raw), n);
    at_ += 2 * n;
    return *this;
  }
  // A datagram's number, or null when it never reached the socket.
  Writer& datagram(int64_t n) {
    if (n == events::kNotHandedOver) return *this << ",\"datagram\":null";
    return *this << ",\"datagram\":" << Num{n};
  }
  // A receipt's number, and the kernel's drops before it when there were any.
  Writer& receipt(int64_t n, int64_t dropped) {
    *this << ",\"datagram\":" << Num{n};
    if (dropped > 0) *this << ",\"kernel_dropped\":" << Num{dropped};
    return *this;
  }
  Writer& header(const velto_header& h) {
    return *this << "\"header\":{\"source_port\":" << Num{h.source_port}
                 << ",\"dest_port\":" << Num{h.dest_port} << ",\"seq_num\":" << Num{h.seq_num}
                 << ",\"ack_num\":" << Num{h.ack_num} << ",\"syn\":" << Num{h.syn}
                 << ",\"ack\":" << Num{h.ack} << ",\"fin\":" << Num{h.fin} << "}";
  }

  struct Num {
    int64_t value;
  };
  Writer& operator<<(Num n) { return number(n.value); }

  char* end() const { return at_; }

  static constexpr size_t kMaxDigits = 20;

 private:
  char* at_;
};

// A VELTO PDU's header, in bytes.
constexpr size_t kPduHeader = 15;
// The most a record takes besides its texts and its bytes in hex: the
// literals, and twenty numbers at most.
constexpr size_t kRecordFrame = 480 + 20 * Writer::kMaxDigits;

// Each kind's record name, in the order of Kind; a message has its own.
constexpr const char* kRecordNames[] = {"pdu_sent",
                                        "pdu_dropped",
                                        nullptr,
                                        "pdu_received",
                                        "datagram_rejected",
                                        "state_updated",
                                        "timer_set",
                                        "timer_expired",
                                        "timer_cancelled",
                                        nullptr,
                                        nullptr,
                                        "datagram_duplicated",
                                        "pdu_dropped",
                                        "datagram_corrupted",
                                        "datagram_reordered",
                                        "datagram_delayed",
                                        "datagram_sent"};
static_assert(std::size(kRecordNames) == static_cast<size_t>(Kind::net_sent) + 1);

const char* name_of(const Entry& e) {
  const char* const name = kRecordNames[static_cast<size_t>(e.kind)];
  return name != nullptr ? name : e.name;
}

size_t length_of(const char* text) {
  return text != nullptr ? std::strlen(text) : 0;
}

std::atomic<size_t> kept_bytes{std::numeric_limits<size_t>::max()};

// One entry as its record, appended to `to`; the bytes of a received datagram
// are kept for the pdu_received that follows them on the same thread.
void format(std::string& to, const Entry& e, const char* bytes, Stream& from) {
  if (e.kind == Kind::datagram_in) {
    from.received.assign(bytes, e.bytes);
    from.received_datagram = e.datagram;
    from.received_dropped = e.number;
    return;
  }
  const char* const name = name_of(e);
  const bool net = e.kind >= Kind::net_duplicated && e.kind != Kind::net_sent;
  const size_t datagram = e.kind == Kind::pdu_received ? from.received.size()
                          : net                        ? e.bytes - sizeof(NetDetail)
                                                       : e.bytes;
  // A --net record keeps its header whole: a corrupted copy's flipped header
  // is told by its bytes, and the record's fields hold the header as sent.
  const size_t keep = kept_bytes.load(std::memory_order_relaxed);
  const size_t kept = std::min(datagram, net ? std::max(keep, kPduHeader) : keep);
  const bool pdu =
      e.kind == Kind::pdu_sent || e.kind == Kind::pdu_dropped || e.kind == Kind::pdu_received;
  const size_t hex = pdu || net ? 2 * kept : 2 * e.bytes;
  const size_t at = to.size();
  to.resize(at + kRecordFrame + std::strlen(name) + length_of(e.name) + length_of(e.text) + hex);
  Writer w(to.data() + at);
  w << "\x1e{\"time\":";
  w.ms(e.ns / 1000) << ",\"name\":\"velto:";
  w.text(name) << "\",\"data\":{";
  using Num = Writer::Num;
  switch (e.kind) {
    case Kind::pdu_sent:
    case Kind::pdu_dropped:
      w.header(e.header) << ",\"payload_length\":" << Num{e.number} << ",\"raw\":\"";
      w.hex(bytes, kept) << "\",\"pdu\":" << Num{e.pdu};
      if (e.datagram != events::kHandedOverAsCopies) w.datagram(e.datagram);
      if (e.name != nullptr) {
        w << ",\"stream\":\"";
        w.text(e.name) << "\"";
      }
      break;
    case Kind::pdu_received:
      w.header(e.header) << ",\"payload_length\":" << Num{e.number} << ",\"raw\":\"";
      w.hex(from.received.data(), kept) << "\",\"action\":\"";
      w.text(e.name) << "\",\"state\":\"";
      w.text(e.text) << "\"";
      w.receipt(from.received_datagram, from.received_dropped);
      break;
    case Kind::datagram_rejected:
      w << "\"reason\":\"";
      w.text(e.name) << "\",\"length\":" << Num{e.number} << ",\"from\":\"";
      w.bytes(bytes, e.bytes) << "\"";  // an address and a port
      if (e.datagram != events::kNotHandedOver) w.receipt(e.datagram, e.pdu);
      break;
    case Kind::state_updated:
      w << "\"socket\":" << Num{e.number} << ",\"old\":\"";
      w.text(e.name) << "\",\"new\":\"";
      w.text(e.text) << "\"";
      break;
    case Kind::timer_set:
      w << "\"timer\":\"";
      w.text(e.name) << "\",\"duration\":" << Num{e.number};
      break;
    case Kind::timer_expired:
    case Kind::timer_cancelled:
      w << "\"timer\":\"";
      w.text(e.name) << "\"";
      break;
    case Kind::message:
      w << "\"length\":" << Num{e.number};
      break;
    case Kind::holding_back:
      w << "\"queued\":" << Num{e.number} << ",\"bound\":" << Num{e.pdu}
        << ",\"output_waiting\":" << Num{e.datagram};
      break;
    case Kind::datagram_in:
      break;
    case Kind::net_sent:
      w << "\"pdu\":" << Num{e.pdu} << ",\"copy\":" << Num{e.number};
      w.datagram(e.datagram);
      break;
    case Kind::net_duplicated:
    case Kind::net_dropped:
    case Kind::net_corrupted:
    case Kind::net_reordered:
    case Kind::net_delayed: {
      NetDetail d;
      std::memcpy(&d, bytes, sizeof(d));
      w.header(e.header) << ",\"payload_length\":" << Num{e.number} << ",\"raw\":\"";
      w.hex(bytes + sizeof(d), kept) << "\",\"pdu\":" << Num{e.pdu};
      if (e.kind == Kind::net_duplicated) {
        w << ",\"copies\":2";
        break;
      }
      if (e.kind == Kind::net_dropped || e.kind == Kind::net_reordered) {
        w << ",\"cause\":\"";
        w.text(e.name) << "\"";
      }
      w << ",\"copy\":" << Num{d.copy};
      if (e.kind == Kind::net_corrupted)
        w << ",\"byte\":" << Num{d.byte} << ",\"bit\":" << Num{d.bit};
      if (e.kind == Kind::net_dropped) w.datagram(events::kNotHandedOver);
      if (e.kind == Kind::net_reordered) {
        w.datagram(e.datagram) << ",\"ahead_of\":" << Num{d.ahead_of};
      }
      if (e.kind == Kind::net_delayed) {
        w.datagram(e.datagram) << ",\"delay\":";
        w.ms(d.delay_us) << ",\"held\":";
        w.ms(d.held_us);
      }
      break;
    }
  }
  w << "}}\n";
  to.resize(static_cast<size_t>(w.end() - to.data()));
}

// write_lock held: takes every stream's entries and writes, in time order,
// those stamped before a cutoff, keeping the rest for the next round. No
// entry can come later with an earlier time: the cutoff is read before any
// stream's lock is taken, every entry is stamped under its stream's lock, and
// a send under way lowers the cutoff to the time its entry will carry.
// Closing, it writes everything. True if entries are left for a next round.
bool write_round(Log& log, bool closing) {
  int64_t cutoff = closing ? kNoSend : since_start(log);
  std::vector<Stream*>& streams = log.taking;
  streams.clear();
  {
    std::lock_guard guard(log.lock);
    for (const auto& s : log.streams) streams.push_back(s.get());
  }
  for (Stream* s : streams) {
    std::lock_guard guard(s->lock);
    if (!closing) cutoff = std::min(cutoff, s->reserved);
    if (s->read == s->held.size()) {
      // Both keep their storage: no fresh memory on either side.
      s->held.clear();
      s->read = 0;
      s->held.swap(s->entries);
    } else {
      s->held.append(s->entries);
      s->entries.clear();
    }
    s->gone = s->retired;
  }
  for (;;) {
    Stream* next = nullptr;
    Entry first{};
    for (Stream* s : streams) {
      if (s->read == s->held.size()) continue;
      Entry e;
      std::memcpy(&e, s->held.data() + s->read, sizeof(e));
      if (e.ns < cutoff && (next == nullptr || e.ns < first.ns)) {
        next = s;
        first = e;
      }
    }
    if (next == nullptr) break;
    format(log.text, first, next->held.data() + next->read + sizeof(Entry), *next);
    next->read += sizeof(Entry) + padded(first.bytes);
  }
  if (log.failure == 0 && !log.text.empty()) {
    size_t done = 0;
    if (const int why = write_all(log.fd, log.text, &done); why != 0) {
      give_up(log, why, done);
    } else {
      log.whole += static_cast<off_t>(log.text.size());
    }
  }
  log.text.clear();
  bool left = false;
  for (Stream* s : streams) {
    s->held.erase(0, s->read);
    s->read = 0;
    left = left || !s->held.empty();
  }
  std::lock_guard guard(log.lock);
  std::erase_if(log.streams, [](const auto& s) { return s->gone && s->held.empty(); });
  return left;
}

void write_out_forever() {
  Log& log = the_log();
  for (;;) {
    {
      std::unique_lock hold(log.lock);
      log.wake.wait(hold, [&log] { return log.unwritten.load() || log.closed.load(); });
    }
    if (log.closed) return;
    std::this_thread::sleep_for(kGather);
    std::lock_guard guard(log.write_lock);
    if (log.closed) return;
    log.unwritten = false;
    if (write_round(log, false)) log.unwritten = true;
  }
}

void close_at_exit() {
  velto_events_close();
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
  const char* who = role == SERVER ? "server" : "client";

  // The current qlog drafts' sequential file: times are ms after the epoch named here.
  char epoch[40];
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  const size_t used = std::strftime(epoch, sizeof epoch, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(epoch + used, sizeof epoch - used, ".%06ldZ",
                static_cast<long>(now.tv_nsec / 1000));
  std::string header =
      "\x1e{\"file_schema\":\"urn:ietf:params:qlog:file:sequential\","
      "\"serialization_format\":\"application/qlog+json-seq\",";
  header += std::string("\"title\":\"VELTO ") + who + " event log\",";
  header += std::string("\"trace\":{\"vantage_point\":{\"name\":\"") + who + "\",\"type\":\"" +
            who +
            "\"},\"common_fields\":{\"protocol_types\":[\"VELTO\"],\"time_format\":"
            "\"relative_to_epoch\",\"reference_time\":{\"clock_type\":\"system\",\"epoch\":\"" +
            epoch + "\"},\"rules\":\"" + velto_rules_name(velto_rules()) +
            "\"},\"event_schemas\":[\"urn:x-velto:qlog:events:velto\"]}}\n";
  size_t done = 0;
  if (const int why = write_all(fd, header, &done); why != 0) {
    if (done > 0 && ftruncate(fd, 0) != 0) {
    }
    close(fd);
    errno = why;
    return -1;
  }
  log.fd = fd;
  log.path = path;
  log.who = who;
  log.whole = static_cast<off_t>(header.size());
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

int velto_events_failure(void) {
  return the_log().failure.load();
}

void velto_events_keep_bytes(unsigned n) {
  kept_bytes.store(n, std::memory_order_relaxed);
}

void velto_events_close(void) {
  if (!velto_events_on) return;
  Log& log = the_log();
  std::lock_guard guard(log.write_lock);
  if (log.closed.exchange(true)) return;
  write_round(log, true);
  std::lock_guard wake_guard(log.lock);
  log.wake.notify_one();
}

namespace events {

void send_begins() {
  Log& log = the_log();
  Stream& s = my_stream();
  std::lock_guard guard(s.lock);
  s.reserved = since_start(log);
}

void pdu_sent(send_fate fate, const velto_header& h, const char* raw, int32_t size, int64_t pdu,
              int64_t datagram, const char* stream) {
  Entry e;
  e.name = stream;
  e.kind = fate == send_fate::sent ? Kind::pdu_sent : Kind::pdu_dropped;
  e.header = h;
  e.number = size - static_cast<int32_t>(kPduHeader);
  e.pdu = pdu;
  e.datagram = datagram;
  add(e, Stamp::reserved, raw, static_cast<size_t>(size > 0 ? size : 0));
}

void datagram_in(const char* raw, int32_t size, int64_t datagram, int64_t kernel_dropped) {
  Entry e;
  e.kind = Kind::datagram_in;
  e.datagram = datagram;
  e.number = kernel_dropped;
  add(e, Stamp::previous, raw, static_cast<size_t>(size > 0 ? size : 0));
}

void pdu_received(const velto_header& h, int32_t payload_length, const char* action,
                  const char* state) {
  Entry e;
  e.kind = Kind::pdu_received;
  e.header = h;
  e.number = payload_length;
  e.name = action;
  e.text = state;
  add(e, Stamp::now);
}

void datagram_rejected(const char* why, int32_t size, const char* from, int64_t datagram,
                       int64_t kernel_dropped) {
  Entry e;
  e.kind = Kind::datagram_rejected;
  e.name = why;
  e.number = size;
  e.datagram = datagram;
  e.pdu = kernel_dropped;
  add(e, Stamp::now, from, std::strlen(from));
}

void state_updated(int socket, const char* old_state, const char* new_state) {
  Entry e;
  e.kind = Kind::state_updated;
  e.number = socket;
  e.name = old_state;
  e.text = new_state;
  add(e, Stamp::now);
}

void timer_set(const char* timer, int64_t ms) {
  Entry e;
  e.kind = Kind::timer_set;
  e.name = timer;
  e.number = ms;
  add(e, Stamp::now);
}

void timer_ended(const char* timer, bool expired) {
  Entry e;
  e.kind = expired ? Kind::timer_expired : Kind::timer_cancelled;
  e.name = timer;
  add(e, Stamp::now);
}

void message(const char* name, int length) {
  Entry e;
  e.kind = Kind::message;
  e.name = name;
  e.number = length;
  add(e, Stamp::now);
}

void holding_back(bool started, uint64_t queued, uint64_t bound, uint64_t output_waiting) {
  Entry e;
  e.kind = Kind::holding_back;
  e.name = started ? "holding_back_started" : "holding_back_ended";
  e.number = static_cast<int64_t>(queued);
  e.pdu = static_cast<int64_t>(bound);
  e.datagram = static_cast<int64_t>(output_waiting);
  add(e, Stamp::now);
}

namespace {

void add_net(Kind kind, NetDetail d, const char* cause, int64_t pdu, int64_t datagram,
             const velto_header& h, const char* raw, int32_t size) {
  Entry e;
  e.kind = kind;
  e.header = h;
  e.number = size - static_cast<int32_t>(kPduHeader);
  e.name = cause;
  e.pdu = pdu;
  e.datagram = datagram;
  const size_t n = static_cast<size_t>(size > 0 ? size : 0);
  thread_local std::string bytes;
  bytes.assign(reinterpret_cast<const char*>(&d), sizeof(d));
  bytes.append(raw, n);
  add(e, Stamp::now, bytes.data(), bytes.size());
}

}  // namespace

void net_duplicated(int64_t pdu, const velto_header& h, const char* raw, int32_t size) {
  add_net(Kind::net_duplicated, {}, nullptr, pdu, kNotHandedOver, h, raw, size);
}

void net_dropped(const char* cause, int64_t pdu, int copy, const velto_header& h, const char* raw,
                 int32_t size) {
  NetDetail d;
  d.copy = copy;
  add_net(Kind::net_dropped, d, cause, pdu, kNotHandedOver, h, raw, size);
}

void net_corrupted(int64_t pdu, int copy, int byte, int bit, const velto_header& h, const char* raw,
                   int32_t size) {
  NetDetail d;
  d.copy = copy;
  d.byte = byte;
  d.bit = bit;
  add_net(Kind::net_corrupted, d, nullptr, pdu, kNotHandedOver, h, raw, size);
}

void net_reordered(const char* cause, int64_t ahead_of, int64_t pdu, int copy, int64_t datagram,
                   const velto_header& h, const char* raw, int32_t size) {
  NetDetail d;
  d.copy = copy;
  d.ahead_of = ahead_of;
  add_net(Kind::net_reordered, d, cause, pdu, datagram, h, raw, size);
}

void net_delayed(int64_t pdu, int copy, int64_t datagram, int64_t delay_us, int64_t held_us,
                 const velto_header& h, const char* raw, int32_t size) {
  NetDetail d;
  d.copy = copy;
  d.delay_us = delay_us;
  d.held_us = held_us;
  add_net(Kind::net_delayed, d, nullptr, pdu, datagram, h, raw, size);
}

void net_sent(int64_t pdu, int copy, int64_t datagram) {
  Entry e;
  e.kind = Kind::net_sent;
  e.number = copy;
  e.pdu = pdu;
  e.datagram = datagram;
  add(e, Stamp::now);
}

}  // namespace events
