// How a fuzz target reports a broken invariant: in words on standard error,
// then abort(), which libFuzzer records as a crash with its input.
#ifndef VELTO_FUZZ_REQUIRE_H
#define VELTO_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

#endif
