// A program that stops as the two programs do, with text in every place the
// stop path looks: a write under way that its reader leaves blocked, the
// outbox, and a thread's own buffer. writer_test knows each byte of it.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "apps/stop_signal.h"
#include "velto_writer.h"

int main() {
  velto_output_setup();
  stop_on_signal();
  // More than a pipe holds: this thread's write blocks while nobody reads.
  std::thread blocked([] {
    velto_print("%s", std::string(200000, 'a').c_str());
    velto_flush();
  });
  blocked.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  velto_print("%s", std::string(30000, 'b').c_str());
  velto_hand_over();
  velto_print("%s", std::string(7000, 'c').c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
