// Line reading that keeps the count: fgets cannot tell a zero byte read from
// the end of the text.
#include "apps/line_reader.h"

long read_line(std::FILE* in, char* buf, std::size_t capacity) {
  std::size_t n = 0;
  while (n + 1 < capacity) {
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
