// SIGINT and SIGTERM in both programs: everything printed so far is written
// out, and the event log's records too, then the process dies of that same
// signal. What a stalled reader of standard output does not take within
// VELTO_STOP_LIMIT_MS is given up, and how much is said.
#ifndef VELTO_APPS_STOP_SIGNAL_H
#define VELTO_APPS_STOP_SIGNAL_H

// Called first in main, while it is the only thread: every thread started
// later inherits the blocked signals, and one thread of its own takes them.
void stop_on_signal();

// After stop_on_signal: the first failed write of standard output ends the
// process by the stop path, with status 1.
void stop_on_output_failure();

#endif
