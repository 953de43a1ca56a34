// The one way out for VELTO's printed text, used by the core, the engine and
// the programs. Each thread formats into a buffer of its own, which goes to
// standard output in one write under the writer's lock before the thread
// waits for anything (a receive, a sleep, the application buffer, the end of
// a passive open) and when the thread ends: lines and framed blocks of two
// threads never mix, and no line lingers while its thread waits. A thread
// that must not wait for the file hands its text over instead, in its place,
// for the next writer. Text that a thread prints by other means may overtake
// what it printed here.
#ifndef VELTO_WRITER_H
#define VELTO_WRITER_H

#ifdef __cplusplus
extern "C" {
#endif

// Called once at the start of a program, before anything is printed. Keeps
// the mode that standard output was given (line-buffered on a terminal, or
// whatever a launcher such as stdbuf set); only where nothing was asked and
// the output is a file or a pipe does it give the stream a larger buffer.
void velto_output_setup(void);

// Appends printf-formatted text to the calling thread's buffer. One call is
// one unit that is never split: a whole line, a whole framed block, or a
// piece of a line that the thread's next text continues.
void velto_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands the calling thread's text to standard output; called before it waits.
void velto_flush(void);

// Hands the calling thread's text over in its place in the output, without
// writing it: the next velto_flush of any thread writes it, first. For a
// thread that must not wait for the file, such as the server's reception
// thread while data flows.
void velto_hand_over(void);

// The stop path, and a fatal end: writes out the text of every thread, then
// standard output's own buffer.
void velto_flush_all(void);

// How long the programs' stop path waits for standard output's reader: for
// it to take anything, from the stop on, and for the whole stop.
#define VELTO_STOP_STALL_MS 300
#define VELTO_STOP_LIMIT_MS 600

// The programs' stop path: velto_flush_all, within those limits. Past them,
// the rest of the text, and the part of a write under way that did not go, is
// given up and nothing more is written. Returns the bytes given up; *stalled
// is 1 when the reader took nothing for VELTO_STOP_STALL_MS, 0 when it took
// too little within VELTO_STOP_LIMIT_MS.
unsigned long long velto_flush_all_for_stop(int* stalled);

// 0 while every write to standard output has gone; otherwise the errno of
// the one that failed (ENOSPC, EIO, EPIPE where SIGPIPE is ignored). That
// failure is said on standard error at once, once, with the program's name;
// from then on, nothing more is written.
int velto_output_failure(void);

// stop is called once, on the thread whose write failed, just after that
// failure is said: for a program that must not go on without its output.
void velto_output_on_failure(void (*stop)(void));

#ifdef __cplusplus
}
#endif

#endif
