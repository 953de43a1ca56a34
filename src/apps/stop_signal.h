// SIGINT and SIGTERM in both programs: everything printed so far is written
// out, and the event log's records too, then the process dies of that same signal.
#ifndef VELTO_APPS_STOP_SIGNAL_H
#define VELTO_APPS_STOP_SIGNAL_H

// Called first in main, while it is the only thread: every thread started
// later inherits the blocked signals, and one thread of its own takes them.
void stop_on_signal();

#endif
