// Line reading that keeps the count: fgets cannot tell a zero byte read from
// the end of the text.
#include "apps/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The bytes that in has read ahead and not yet handed out, as getc_unlocked
// itself sees them; none where the stream's buffer is not known.
std::size_t read_ahead(std::FILE* in) {
#ifdef __GLIBC__
  return static_cast<std::size_t>(in->_IO_read_end - in->_IO_read_ptr);
#else
  (void)in;
  return 0;
#endif
}

// Takes up to room bytes of what in has read ahead, through a newline at most;
// true when the newline was taken.
bool take_ahead(std::FILE* in, char* out, std::size_t room, std::size_t* taken) {
#ifdef __GLIBC__
  const std::size_t n = std::min(read_ahead(in), room);
  const void* newline = std::memchr(in->_IO_read_ptr, '\n', n);
  *taken = newline != nullptr
               ? static_cast<std::size_t>(static_cast<const char*>(newline) - in->_IO_read_ptr) + 1
               : n;
  std::memcpy(out, in->_IO_read_ptr, *taken);
  in->_IO_read_ptr += *taken;
  return newline != nullptr;
#else
  (void)in, (void)out, (void)room;
  *taken = 0;
  return false;
#endif
}

}  // namespace

long read_line(std::FILE* in, char* buf, std::size_t capacity) {
  std::size_t n = 0;
  while (n + 1 < capacity) {
    // What the stream holds already is taken whole, not a byte at a time.
    if (read_ahead(in) > 0) {
      std::size_t taken = 0;
      const bool ended = take_ahead(in, buf + n, capacity - 1 - n, &taken);
      n += taken;
      if (ended) break;
      continue;
    }
    // Only the main thread reads standard input: no lock per byte.
    const int c = getc_unlocked(in);
    if (c == EOF) {
      if (ferror_unlocked(in) != 0) return -1;
      break;
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return static_cast<long>(n);
}

bool line_waiting(std::FILE* in, std::size_t capacity) {
  const std::size_t ahead = read_ahead(in);
  if (capacity > 0 && ahead >= capacity - 1) return true;
#ifdef __GLIBC__
  return ahead > 0 && std::memchr(in->_IO_read_ptr, '\n', ahead) != nullptr;
#else
  return false;
#endif
}

int unreadable_input(int fd) {
  struct stat st {};
  if (fcntl(fd, F_GETFD) == -1 || fstat(fd, &st) != 0) return EBADF;
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}
