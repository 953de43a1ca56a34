// A fuzz target with a planted crash, for the test of tools/fuzz only: every
// input crashes it, as a real finding would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* /*data*/, size_t /*size*/) {
  std::abort();
}
