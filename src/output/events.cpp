// The event log, written by this module alone. A thread that logs formats its
// record's data on its own, then takes the log's lock only to stamp the time
// and append the record to the pending text; a writer thread of the log's own
// hands the pending text to the file every few milliseconds, so no thread on
// the data path makes a system call for the log. The stop path and the exit
// write out what is pending themselves.
#include "output/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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
  std::string out;
  {
    std::lock_guard guard(log.lock);
    if (log.closed) return false;
    out.swap(log.pending);
    log.closed = closing;
  }
  write_all(log.fd, out);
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

// A record's data, formatted by the logging thread in a buffer of its own.
std::string& scratch() {
  thread_local std::string text;
  text.clear();
  return text;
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

void put_hex(std::string& out, const char* raw, int32_t size) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\"raw\":\"";
  const size_t at = out.size();
  out.resize(at + 2 * static_cast<size_t>(size > 0 ? size : 0));
  for (int32_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    out[at + 2 * static_cast<size_t>(i)] = kDigits[byte >> 4];
    out[at + 2 * static_cast<size_t>(i) + 1] = kDigits[byte & 0xF];
  }
  out += '"';
}

void put_header(std::string& out, const velto_header& h) {
  out += "\"header\":{";
  put_number(out, "source_port", h.source_port);
  out += ',';
  put_number(out, "dest_port", h.dest_port);
  out += ',';
  put_number(out, "seq_num", h.seq_num);
  out += ',';
  put_number(out, "ack_num", h.ack_num);
  out += ',';
  put_number(out, "syn", h.syn);
  out += ',';
  put_number(out, "ack", h.ack);
  out += ',';
  put_number(out, "fin", h.fin);
  out += '}';
}

// Appends the record of event name with data, stamped now.
void append(const char* name, const std::string& data) {
  Log& log = the_log();
  bool was_empty = false;
  {
    std::lock_guard guard(log.lock);
    if (log.closed) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - log.start)
                        .count();
    std::string& out = log.pending;
    was_empty = out.empty();
    out += "\x1e{\"time\":";
    put_ms(out, us);
    out += ",\"name\":\"velto:";
    out += name;
    out += "\",\"data\":{";
    out += data;
    out += "}}\n";
  }
  if (was_empty) log.wake.notify_one();
}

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
  std::string& data = scratch();
  put_header(data, h);
  data += ',';
  put_number(data, "payload_length", size - 15);
  data += ',';
  put_hex(data, raw, size);
  append(fate == send_fate::sent ? "pdu_sent" : "pdu_dropped", data);
}

void datagram_in(const char* raw, int32_t size) {
  received_bytes().assign(raw, static_cast<size_t>(size > 0 ? size : 0));
}

void pdu_received(const velto_header& h, int32_t payload_length, const char* action,
                  const char* state) {
  std::string& data = scratch();
  put_header(data, h);
  data += ',';
  put_number(data, "payload_length", payload_length);
  data += ',';
  const std::string& raw = received_bytes();
  put_hex(data, raw.data(), static_cast<int32_t>(raw.size()));
  data += ',';
  put_string(data, "action", action);
  data += ',';
  put_string(data, "state", state);
  append("pdu_received", data);
}

void datagram_rejected(const char* why, int32_t size, const char* from) {
  std::string& data = scratch();
  put_string(data, "reason", why);
  data += ',';
  put_number(data, "length", size);
  data += ',';
  put_string(data, "from", from);
  append("datagram_rejected", data);
}

void state_updated(int socket, const char* old_state, const char* new_state) {
  std::string& data = scratch();
  put_number(data, "socket", socket);
  data += ',';
  put_string(data, "old", old_state);
  data += ',';
  put_string(data, "new", new_state);
  append("state_updated", data);
}

void timer_set(const char* timer, int64_t ms) {
  std::string& data = scratch();
  put_string(data, "timer", timer);
  data += ',';
  put_number(data, "duration", ms);
  append("timer_set", data);
}

void timer_ended(const char* timer, bool expired) {
  std::string& data = scratch();
  put_string(data, "timer", timer);
  append(expired ? "timer_expired" : "timer_cancelled", data);
}

void message(const char* name, int length) {
  std::string& data = scratch();
  put_number(data, "length", length);
  append(name, data);
}

}  // namespace events
