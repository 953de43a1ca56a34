// The event log: what a process sent, received, dropped and decided, for
// tools to draw, beside the trace for people. A qlog-shaped JSON text
// sequence (RFC 7464): a header record, then one record per event, each the
// byte 0x1E, one JSON object and a newline, written as the run goes. Off
// until velto_events_open; standard output never changes because of it.
#ifndef VELTO_EVENTS_H
#define VELTO_EVENTS_H

#include "velto.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates (or empties) the file at path and writes the header record for a
// process in role; from then on every event is logged there. Call it once,
// before velto_socket. 0, or -1 with errno set when the file cannot be
// written, in which case nothing is logged and no file is left open.
int velto_events_open(const char* path, enum start_mode role);

// 0 while every record has been written; otherwise the errno of the write
// that failed (a full disk, EFBIG, EIO). That failure is said on standard
// error at once, with the path and the reason; the file then keeps only its
// whole records, and nothing more is logged.
int velto_events_failure(void);

// Keeps at most n bytes of each datagram in the log's records (their "raw"),
// from then on; the records' lengths stay whole. By default all are kept.
void velto_events_keep_bytes(unsigned n);

// Writes out every event logged so far. The programs' stop path calls it
// before the signal ends the process; at exit it happens by itself. Once it
// has run, the log takes no further writes, so a process that dies just
// after it leaves only whole records.
void velto_events_close(void);

#ifdef __cplusplus
}
#endif

#endif
