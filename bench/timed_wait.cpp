// Times the core's bounded receive wait with nothing to receive: COUNT waits
// of 5 ms each, in client mode (the client's UDP port must be free).
//   timed_wait COUNT
// Prints: "<median ms> <min ms> <max ms>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/velto_core.h"

int main(int argc, char** argv) {
  const int count = argc == 2 ? std::atoi(argv[1]) : 0;
  if (count < 1) {
    std::fprintf(stderr, "usage: timed_wait COUNT\n");
    return 2;
  }
  if (initialize_components(CLIENT) != 1) {
    std::fprintf(stderr, "timed_wait: the client's UDP port is taken\n");
    return 1;
  }
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    velto_pdu pdu{};
    const auto start = std::chrono::steady_clock::now();
    IP_recv(&pdu, nullptr, 5);
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(took.begin(), took.end());
  std::printf("%.3f %.3f %.3f\n", took[took.size() / 2], took.front(), took.back());
  return 0;
}
