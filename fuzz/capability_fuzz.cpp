// libFuzzer target: capability token verification (see capability_entry.h for the input layout).
#include <cstddef>
#include <cstdint>

#include "fuzz/capability_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return capability_fuzz::VerifyOne(data, size);
}
