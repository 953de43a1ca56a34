// The client's input: lines read with every byte they hold, zero bytes too.
#ifndef VELTO_APPS_LINE_READER_H
#define VELTO_APPS_LINE_READER_H

#include <cstddef>
#include <cstdio>

// Reads the next piece of a line of in into buf, as fgets would: up to and
// including a newline, at most capacity - 1 bytes, then a zero byte. Returns
// the count of bytes read (zero bytes inside counted), 0 at the end of input,
// or -1 on a read error (errno says why; what was read of the piece is
// dropped, as fgets drops it). Main thread only.
long read_line(std::FILE* in, char* buf, std::size_t capacity);

// Whether in has read ahead the whole of the next piece that read_line would
// hand out with this capacity, so that reading it cannot wait.
bool line_waiting(std::FILE* in, std::size_t capacity);

// Why the descriptor fd cannot give lines at all: EBADF when it is closed,
// EISDIR when it is a directory; 0 otherwise (a file, a pipe, a terminal,
// whether or not a line has come yet). Looks, never reads.
int unreadable_input(int fd);

#endif
