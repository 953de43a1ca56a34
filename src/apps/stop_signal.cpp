// The stop path of the programs: one thread waits for SIGINT or SIGTERM
// outside any handler, where writing out the buffered text is safe, then
// lets the signal end the process.
#include "apps/stop_signal.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "api/velto_core.h"
#include "velto_events.h"
#include "velto_writer.h"

namespace {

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
  velto_flush_all();
  velto_net_finish();
  velto_events_close();
  // A log that could not be written makes the end a failure: status 1.
  if (velto_events_failure() != 0) std::_Exit(1);
  std::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
}

}  // namespace

void stop_on_signal() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(wait_for_stop).detach();
}
