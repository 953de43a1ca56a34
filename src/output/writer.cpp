// Per-thread output buffers and their single locked write to stdout, on every
// thread that prints. A thread's own mutex is taken by that thread for each
// unit and hand-over, and by the stop path; it is uncontended otherwise, so no
// lock shared between threads is taken per line.
//
// A hand-over appends the thread's text to the outbox, under a lock held only
// for that copy, and then writes the outbox to the stream unless another
// thread is writing; that thread then writes it too before it is done. So the
// reception thread never waits for the application thread's write to stdout,
// and no text stays behind while its thread waits.
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "output/print_text.h"
#include "output/public_call.h"
#include "velto_writer.h"

namespace {

// A hand-over at the latest once this much is waiting, between two units.
constexpr size_t kHandOverSize = 1 << 16;
constexpr size_t kInitialCapacity = 1 << 13;

// The stream's buffer where nothing was asked and the output is not a
// terminal: fewer, larger writes than the file's block size.
constexpr size_t kStreamBufferSize = 1 << 16;
char stream_buffer[kStreamBufferSize];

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

struct Outbox {
  std::mutex lock;  // guards text and pending
  std::vector<char> text;
  std::atomic<bool> pending{false};
  std::mutex write_lock;  // held by the one thread that writes; guards writing
  std::vector<char> writing;
};

// Never destroyed: threads may still print while the process exits.
Outbox& outbox() {
  static Outbox* const box = std::make_unique<Outbox>().release();
  return *box;
}

// write_lock held: moves the outbox's text to the stream, whole.
void write_outbox() {
  Outbox& o = outbox();
  {
    std::lock_guard guard(o.lock);
    o.writing.swap(o.text);
    o.pending = false;
  }
  if (o.writing.empty()) return;
  std::fwrite(o.writing.data(), 1, o.writing.size(), stdout);
  o.writing.clear();
}

// write_lock held on entry, let go on return: writes the outbox, and again
// for as long as text comes in, since a thread that hands over while this
// one writes leaves its text to it.
void write_and_let_go() {
  Outbox& o = outbox();
  for (;;) {
    write_outbox();
    o.write_lock.unlock();
    if (!o.pending || !o.write_lock.try_lock()) return;
  }
}

// Writes the outbox unless another thread is writing; that thread then
// writes it, since it looks at `pending` again once it has let go.
void drain_outbox() {
  Outbox& o = outbox();
  if (o.pending && o.write_lock.try_lock()) write_and_let_go();
}

// m held.
void to_outbox(ThreadText& t) {
  if (t.used == 0) return;
  Outbox& o = outbox();
  std::lock_guard guard(o.lock);
  o.text.insert(o.text.end(), t.bytes.data(), t.bytes.data() + t.used);
  o.pending = true;
  t.used = 0;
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

}  // namespace

void velto_output_setup(void) {
  // Whatever a launcher set beforehand (stdbuf sets the mode from a preloaded
  // library before main) shows as line buffering or a buffer already there.
  const bool asked = __flbf(stdout) != 0 || __fbufsize(stdout) != 0;
  if (asked || isatty(STDOUT_FILENO) != 0) return;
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
  {
    std::lock_guard write_guard(outbox().write_lock);
    write_outbox();
    std::lock_guard guard(registry_lock);
    for (ThreadText* t = registry_head; t != nullptr; t = t->next) {
      std::lock_guard text_guard(t->m);
      if (t->used == 0) continue;
      std::fwrite(t->bytes.data(), 1, t->used, stdout);
      t->used = 0;
    }
  }
  // What was handed over meanwhile, left to this thread.
  drain_outbox();
  std::fflush(stdout);
}

void output::wait_for_hand_overs() {
  outbox().write_lock.lock();
  write_and_let_go();
}
