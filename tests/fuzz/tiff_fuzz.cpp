// libFuzzer target: see tiff_input in fuzz_entries.h.
#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wfx::fuzz::tiff_input(data, size);
  return 0;
}
