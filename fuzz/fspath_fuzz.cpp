// libFuzzer target for entry tokens and name rules; the checks live in fspath_entry.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/fspath_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fspath_fuzz::RunOne(data, size);
}
