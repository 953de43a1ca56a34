// The SYN-ACK resend thread as the dispatcher's fuzz target runs it: no
// thread and no sleep. Its start (start_resend_thread, linked in place of the
// engine's) makes the thread's first pass at once, in line; each tick of the
// input's clock makes one more pass of every resend still going, the same
// passes the thread makes `timeout` seconds apart.
#ifndef VELTO_FUZZ_FAKE_CLOCK_H
#define VELTO_FUZZ_FAKE_CLOCK_H

// One pass of every resend still going; those that find ESTABLISHED end.
void clock_tick();
// Ends every resend still going, as the end of the process would.
void clock_end_sleepers();

#endif
