// A clock that the dispatcher's fuzz target sets. The engine's sleeps of
// `timeout` seconds (its SYN-ACK resend thread) wait for the target's ticks
// instead of real time, so every pass of that thread happens at a known point
// of the input and the thread never outlives it. Other sleeps are real.
#ifndef VELTO_FUZZ_FAKE_CLOCK_H
#define VELTO_FUZZ_FAKE_CLOCK_H

// One more thread will come to sleep (a resend thread was started).
void clock_expect_sleeper();
// Waits until every expected thread sleeps or has ended.
void clock_wait_idle();
// Every sleeping thread makes one pass; returns once each sleeps again or has ended.
void clock_tick();
// Ends every sleeping thread where it sleeps; returns once they have ended.
void clock_end_sleepers();

#endif
