// Per-thread output buffers and their single locked write to stdout, on every
// thread that prints. A thread's own mutex is taken by that thread for each
// unit and hand-over, and by the stop path; it is uncontended otherwise, so no
// lock shared between threads is taken per line.
//
// A hand-over appends the thread's text to the outbox, under a lock held only
// for that copy, and then writes the outbox to the stream unless another
// thread is writing; that thread then writes it too before it is done. So the
// reception thread never waits for the application thread's write to stdout,
// and no text stays behind while its thread waits. Past kOutboxLimit, a
// hand-over waits for the writer (or writes itself when no thread does), as a
// program that writes to a full pipe waits for its reader.
//
// The writer buffers and writes standard output itself, in the mode that
// stdout's stream was given, so that it knows each byte that went and each
// that did not: a failed write is said once, and the stop path can give up a
// reader that takes nothing and say how much was left.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output/print_text.h"
#include "output/public_call.h"
#include "velto_writer.h"

namespace {

using stop_clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A hand-over at the latest once this much is waiting, between two units.
constexpr size_t kHandOverSize = 1 << 16;
constexpr size_t kInitialCapacity = 1 << 13;
// Text handed over and not yet taken by a writer, beside the piece being
// written: past it, a thread that hands over waits.
constexpr size_t kOutboxLimit = 1 << 20;

// The stream's buffer where nothing was asked and the output is not a
// terminal: fewer, larger writes than the file's block size.
constexpr size_t kStreamBufferSize = 1 << 16;
char stream_buffer[kStreamBufferSize];

// The stop path gives standard output's reader this long to take something,
// from the stop on, and the whole stop this long at most.
constexpr milliseconds kStall{VELTO_STOP_STALL_MS};
constexpr milliseconds kStopLimit{VELTO_STOP_LIMIT_MS};
// How often the stop path looks for the writing turn, and wakes a write that
// holds it once the stop has given up.
constexpr milliseconds kWatch{1};
// How long a write woken to show its progress has to show it.
constexpr milliseconds kProbe{5};
// Ends a write that the stop path gives up: ignored by default and used by
// nothing else in VELTO, caught here without SA_RESTART.
constexpr int kWakeSignal = SIGURG;

struct ThreadText {
  std::mutex m;  // guards bytes and used
  std::vector<char> bytes;
  size_t used = 0;
  ThreadText* prev = nullptr;
  ThreadText* next = nullptr;

  ThreadText();
  ~ThreadText();
  ThreadText(const ThreadText&) = delete;
  ThreadText& operator=(const ThreadText&) = delete;
};

// Every live thread's buffer, for the stop path. Trivially destructible, so
// threads still printing while the process exits find them intact.
std::mutex registry_lock;
ThreadText* registry_head = nullptr;

void write_held_at_exit();

struct Outbox {
  Outbox() { std::atexit(write_held_at_exit); }
  std::mutex lock;                // guards text and turns
  std::condition_variable taken;  // the text went to a writer, or the end began
  std::vector<char> text;
  uint64_t turns = 0;  // how often a writer took the text
  std::atomic<bool> pending{false};
  // Flushes of everything under way: a hand-over never waits meanwhile, since
  // they take every thread's own mutex.
  std::atomic<int> unbounded{0};
  std::mutex write_lock;  // held by the one thread that writes; guards writing and held
  // The stop path waits for the writing turn: the other threads leave it
  // their text instead of taking the turn again.
  std::atomic<bool> stop_waits{false};
  std::vector<char> writing;
  // The bytes of text and of writing, for the threads that look at the
  // backlog without a lock.
  std::atomic<size_t> text_bytes{0};
  std::atomic<size_t> writing_bytes{0};
  // Standard output's text that its stream's mode keeps back: a line not yet
  // ended, a block not yet full.
  std::vector<char> held;
  bool straight = false;  // nothing is kept back any more: the process exits
};

// Never destroyed: threads may still print while the process exits.
Outbox& outbox() {
  static Outbox* const box = std::make_unique<Outbox>().release();
  return *box;
}

// What standard output's writes have come to, for the stop path and the
// programs' status; each is read by threads that do not hold write_lock.
std::atomic<int> failure{0};  // the errno of the write that failed
std::atomic<void (*)(void)> on_failure{nullptr};
std::atomic<bool> giving_up{false};        // set by the stop path: nothing more is written
std::atomic<uint64_t> given_up{0};         // bytes not written since then
std::atomic<bool> in_write{false};         // a thread is in a write (or its wait) to stdout
std::atomic<pthread_t> writer_thread{};    // that thread
std::atomic<int64_t> last_progress_ns{0};  // when stdout last took bytes
std::atomic<int> tty{-1};                  // whether stdout is a terminal, once known

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(stop_clock::now().time_since_epoch())
      .count();
}

// The stop path's limits, on the thread that stops: its own writes wait for
// standard output within them, and it gives up once they are passed.
struct StopWatch {
  stop_clock::time_point start = stop_clock::now();
  bool stalled = false;  // given up because the reader took nothing for kStall

  stop_clock::time_point give_up_at() const {
    const auto progress = stop_clock::time_point(std::chrono::nanoseconds(last_progress_ns));
    return std::min(std::max(progress, start) + kStall, start + kStopLimit);
  }
  // false once the stop has given up, deciding it now if the time has come.
  bool keeps_on() {
    if (giving_up) return false;
    const auto now = stop_clock::now();
    const auto at = give_up_at();
    if (now < at) return true;
    stalled = at < start + kStopLimit;
    giving_up = true;
    return false;
  }
  // Waits for standard output to take bytes: false when the stop gives up.
  bool wait_writable() {
    while (keeps_on()) {
      const auto left = std::chrono::ceil<milliseconds>(give_up_at() - stop_clock::now());
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the write says what is wrong
    }
    return false;
  }
};
thread_local StopWatch* stop_watch = nullptr;

void say_failure(int why) {
  const std::string line = std::string(program_invocation_short_name) +
                           ": cannot write standard output: " + std::strerror(why) + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
}

// write_lock held: the first failed write is said at once; from then on
// nothing more is written.
void fail(int why) {
  int none = 0;
  if (!failure.compare_exchange_strong(none, why)) return;
  say_failure(why);
  if (void (*stop)(void) = on_failure.load()) stop();
}

// Waits for a descriptor that another process made non-blocking to take
// bytes; the stop path's wake ends the wait.
void wait_for_room() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&p, 1, -1) < 0) {
  }
}

// write_lock held: n bytes to standard output, all of them unless a write
// fails (said once) or the stop path gives up (counted).
void write_out(const char* p, size_t n) {
  size_t done = 0;
  while (done < n && failure == 0) {
    size_t piece = n - done;
    // The stop path's own writes never block: a pipe with room for one
    // buffer takes PIPE_BUF bytes at once.
    if (stop_watch != nullptr) {
      if (!stop_watch->wait_writable()) break;
      piece = std::min<size_t>(piece, PIPE_BUF);
    }
    writer_thread = pthread_self();
    in_write = true;
    if (giving_up) {
      in_write = false;
      break;
    }
    const ssize_t k = write(STDOUT_FILENO, p + done, piece);
    const int why = errno;
    if (k < 0 && why == EAGAIN && stop_watch == nullptr) wait_for_room();
    in_write = false;
    if (k > 0) {
      done += static_cast<size_t>(k);
      last_progress_ns = now_ns();
    } else if (k == 0 || (why != EINTR && why != EAGAIN)) {
      fail(k == 0 ? EIO : why);
    } else if (giving_up) {
      break;
    }
  }
  if (failure == 0 && done < n) given_up += n - done;
}

bool on_terminal() {
  int known = tty.load();
  if (known < 0) {
    known = isatty(STDOUT_FILENO) != 0 ? 1 : 0;
    tty = known;
  }
  return known == 1;
}

// write_lock held: how many bytes at the end of held its stream's mode keeps
// back, as stdio would: a line not yet ended, or a block not yet full.
size_t kept_back(const std::vector<char>& held) {
  Outbox& o = outbox();
  if (o.straight || o.unbounded > 0 || held.empty()) return 0;
  size_t size = __fbufsize(stdout);
  const bool lines = __flbf(stdout) != 0 || (size == 0 && on_terminal());
  // glibc's unbuffered stream has a buffer of one byte.
  if (size == 1) return 0;
  if (size == 0) size = kStreamBufferSize;
  if (!lines) return held.size() < size ? held.size() : 0;
  if (held.size() >= kStreamBufferSize) return 0;
  const auto end = std::find(held.rbegin(), held.rend(), '\n');
  return static_cast<size_t>(end - held.rbegin());
}

void write_held() {
  Outbox& o = outbox();
  write_out(o.held.data(), o.held.size());
  o.held.clear();
}

// write_lock held: what the program printed on stdout's stream itself,
// after the writer's text that came before it.
void flush_stdio() {
  const size_t n = __fpending(stdout);
  if (n == 0 || failure != 0) return;
  write_held();
  if (!giving_up && (stop_watch == nullptr || stop_watch->wait_writable())) {
    writer_thread = pthread_self();
    in_write = true;
    const int flushed = std::fflush(stdout);
    in_write = false;
    if (flushed == 0) return;
    // The stop path's wake may have ended stdio's write: its bytes are
    // counted as not written.
    if (!giving_up) {
      fail(errno != 0 ? errno : EIO);
      return;
    }
  }
  given_up += n;
  __fpurge(stdout);
}

// write_lock held: text for standard output, in the buffering mode that its
// stream was given.
void put(const char* p, size_t n) {
  if (n == 0 || failure != 0) return;
  if (giving_up) {
    given_up += n;
    return;
  }
  Outbox& o = outbox();
  flush_stdio();
  o.held.insert(o.held.end(), p, p + n);
  const size_t keep = kept_back(o.held);
  if (keep == o.held.size()) return;
  write_out(o.held.data(), o.held.size() - keep);
  if (failure != 0) {
    o.held.clear();
    return;
  }
  o.held.erase(o.held.begin(), o.held.end() - static_cast<ptrdiff_t>(keep));
}

// write_lock held: moves the outbox's text to the stream, whole.
void write_outbox() {
  Outbox& o = outbox();
  {
    std::lock_guard guard(o.lock);
    o.writing.swap(o.text);
    o.pending = false;
    ++o.turns;
    o.writing_bytes.store(o.writing.size(), std::memory_order_relaxed);
    o.text_bytes.store(0, std::memory_order_relaxed);
  }
  o.taken.notify_all();
  if (o.writing.empty()) return;
  put(o.writing.data(), o.writing.size());
  o.writing.clear();
  o.writing_bytes.store(0, std::memory_order_relaxed);
}

// write_lock held on entry, let go on return: writes the outbox, and again
// for as long as text comes in, since a thread that hands over while this
// one writes leaves its text to it.
void write_and_let_go() {
  Outbox& o = outbox();
  for (;;) {
    write_outbox();
    o.write_lock.unlock();
    if (!o.pending || o.stop_waits || !o.write_lock.try_lock()) return;
  }
}

// Writes the outbox unless another thread is writing; that thread then
// writes it, since it looks at `pending` again once it has let go.
void drain_outbox() {
  Outbox& o = outbox();
  if (o.pending && !o.stop_waits && o.write_lock.try_lock()) write_and_let_go();
}

// m held. A full outbox is written by this thread when no thread writes;
// else this thread waits until the writer takes the text.
void to_outbox(ThreadText& t) {
  if (t.used == 0) return;
  Outbox& o = outbox();
  std::unique_lock guard(o.lock);
  while (o.text.size() >= kOutboxLimit && o.unbounded == 0) {
    const uint64_t turn = o.turns;
    guard.unlock();
    if (o.write_lock.try_lock()) {
      write_and_let_go();
      guard.lock();
      continue;
    }
    guard.lock();
    o.taken.wait(guard, [&o, turn] { return o.turns != turn || o.unbounded > 0; });
  }
  o.text.insert(o.text.end(), t.bytes.data(), t.bytes.data() + t.used);
  o.text_bytes.store(o.text.size(), std::memory_order_relaxed);
  o.pending = true;
  t.used = 0;
}

// While every text is written out: no hand-over waits for room.
void unbound(int change) {
  Outbox& o = outbox();
  {
    std::lock_guard guard(o.lock);
    o.unbounded += change;
  }
  o.taken.notify_all();
}

// write_lock held: the outbox, every thread's text, the outbox again (what
// was handed over meanwhile), then what the stream kept back and stdio's.
void write_everything() {
  write_outbox();
  {
    std::lock_guard guard(registry_lock);
    for (ThreadText* t = registry_head; t != nullptr; t = t->next) {
      std::lock_guard text_guard(t->m);
      put(t->bytes.data(), t->used);
      t->used = 0;
    }
  }
  write_outbox();
  write_held();
  flush_stdio();
}

void write_held_at_exit() {
  Outbox& o = outbox();
  std::lock_guard guard(o.write_lock);
  o.straight = true;
  write_outbox();
  write_held();
}

ThreadText::ThreadText() {
  std::lock_guard guard(registry_lock);
  next = registry_head;
  if (next != nullptr) next->prev = this;
  registry_head = this;
}

ThreadText::~ThreadText() {
  {
    std::lock_guard guard(m);
    to_outbox(*this);
  }
  // A thread that ends, perhaps with the process, waits for its turn.
  outbox().write_lock.lock();
  write_and_let_go();

  std::lock_guard guard(registry_lock);
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (registry_head == this) registry_head = next;
}

ThreadText& mine() {
  thread_local ThreadText text;
  return text;
}

// m held.
void append_bytes(ThreadText& t, const char* text, size_t n) {
  if (t.bytes.size() - t.used < n) {
    size_t size = std::max(t.bytes.size(), kInitialCapacity);
    while (size - t.used < n) size *= 2;
    t.bytes.resize(size);
  }
  std::memcpy(t.bytes.data() + t.used, text, n);
  t.used += n;
}

// m held; t's text is handed over once it is large.
void after_unit(ThreadText& t) {
  if (t.used >= kHandOverSize) {
    to_outbox(t);
    drain_outbox();
  }
}

// m held.
void append(ThreadText& t, const char* format, va_list args) {
  if (t.bytes.empty()) t.bytes.resize(kInitialCapacity);
  va_list again;
  va_copy(again, args);
  const size_t room = t.bytes.size() - t.used;
  const int n = std::vsnprintf(t.bytes.data() + t.used, room, format, args);
  if (n >= 0 && static_cast<size_t>(n) >= room) {
    size_t size = t.bytes.size();
    while (size - t.used <= static_cast<size_t>(n)) size *= 2;
    t.bytes.resize(size);
    std::vsnprintf(t.bytes.data() + t.used, size - t.used, format, again);
  }
  va_end(again);
  if (n > 0) t.used += static_cast<size_t>(n);
}

void wake(int) {}

}  // namespace

void velto_output_setup(void) {
  tty = isatty(STDOUT_FILENO) != 0 ? 1 : 0;
  // Whatever a launcher set beforehand (stdbuf sets the mode from a preloaded
  // library before main) shows as line buffering or a buffer already there.
  const bool asked = __flbf(stdout) != 0 || __fbufsize(stdout) != 0;
  if (asked || tty == 1) return;
  std::setvbuf(stdout, stream_buffer, _IOFBF, sizeof(stream_buffer));
}

void velto_print(const char* format, ...) {
  ThreadText& t = mine();
  std::lock_guard guard(t.m);
  // Most lines are fixed texts: copied, not formatted.
  if (std::strchr(format, '%') == nullptr) {
    append_bytes(t, format, std::strlen(format));
  } else {
    va_list args;
    va_start(args, format);
    append(t, format, args);
    va_end(args);
  }
  after_unit(t);
}

size_t output::backlog() {
  const Outbox& o = outbox();
  return o.text_bytes.load(std::memory_order_relaxed) +
         o.writing_bytes.load(std::memory_order_relaxed);
}

size_t output::backlog_bound() {
  return kOutboxLimit / 2;
}

void output::print_text(std::string_view text) {
  ThreadText& t = mine();
  std::lock_guard guard(t.m);
  append_bytes(t, text.data(), text.size());
  after_unit(t);
}

void velto_flush(void) {
  ThreadText& t = mine();
  std::lock_guard guard(t.m);
  to_outbox(t);
  drain_outbox();
}

void velto_hand_over(void) {
  ThreadText& t = mine();
  std::lock_guard guard(t.m);
  to_outbox(t);
}

void velto_flush_all(void) {
  unbound(1);
  outbox().write_lock.lock();
  write_everything();
  write_and_let_go();
  unbound(-1);
}

unsigned long long velto_flush_all_for_stop(int* stalled) {
  struct sigaction wakes {};
  wakes.sa_handler = wake;
  sigemptyset(&wakes.sa_mask);
  sigaction(kWakeSignal, &wakes, nullptr);
  StopWatch watch;
  stop_watch = &watch;
  unbound(1);
  Outbox& o = outbox();
  o.stop_waits = true;
  // The thread that writes lets go once its write ends. A write that its
  // reader keeps waiting shows what went only when it returns: it is woken
  // at the start, to show what went before, and when the stop is due, to
  // show what went since; it is given up if nothing did.
  if (in_write) pthread_kill(writer_thread, kWakeSignal);
  std::this_thread::sleep_for(kWatch);
  int64_t seen = last_progress_ns;
  std::optional<stop_clock::time_point> probed;
  while (!o.write_lock.try_lock()) {
    if (last_progress_ns != seen) {
      seen = last_progress_ns;
      probed.reset();
    }
    const auto now = stop_clock::now();
    if (!giving_up && in_write && !probed && now >= watch.give_up_at()) {
      probed = now;
      pthread_kill(writer_thread, kWakeSignal);
    } else if ((!probed || now >= *probed + kProbe) && !watch.keeps_on() && in_write) {
      pthread_kill(writer_thread, kWakeSignal);
    }
    std::this_thread::sleep_for(kWatch);
  }
  o.stop_waits = false;
  write_everything();
  write_and_let_go();
  stop_watch = nullptr;
  if (stalled != nullptr) *stalled = watch.stalled ? 1 : 0;
  return given_up;
}

int velto_output_failure(void) {
  return failure.load();
}

void velto_output_on_failure(void (*stop)(void)) {
  on_failure = stop;
}

void output::wait_for_hand_overs() {
  outbox().write_lock.lock();
  write_and_let_go();
}
