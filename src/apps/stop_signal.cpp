// The stop path of the programs: one thread waits for SIGINT or SIGTERM
// outside any handler, where writing out the buffered text is safe, then
// lets the signal end the process. Standard output's reader gets a bounded
// while to take that text, so that a stop is prompt whatever it does.
#include "apps/stop_signal.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "api/velto_core.h"
#include "apps/options.h"
#include "velto_events.h"
#include "velto_writer.h"

namespace {

pthread_t stopping_thread;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void wait_for_stop() {
  const sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  int stalled = 0;
  if (const unsigned long long unwritten = velto_flush_all_for_stop(&stalled); unwritten > 0)
    say(unwritten_output_line(unwritten, stalled != 0));
  velto_net_finish();
  velto_events_close();
  // A log or an output that could not be written makes the end a failure:
  // status 1.
  if (velto_events_failure() != 0 || velto_output_failure() != 0) std::_Exit(1);
  std::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
}

// On the thread whose write failed: the stop thread ends the process.
void stop_now() {
  pthread_kill(stopping_thread, SIGTERM);
}

}  // namespace

void stop_on_signal() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper(wait_for_stop);
  stopping_thread = stopper.native_handle();
  stopper.detach();
}

void stop_on_output_failure() {
  velto_output_on_failure(stop_now);
}
