// libFuzzer entry of the LZ expansion fuzz target.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return lz_fuzz_one(data, size);
}
