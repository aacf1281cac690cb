// Lets GCC-built code drive clang's libFuzzer runtime. GCC's coverage instrumentation
// (-fsanitize-coverage=trace-pc) calls __sanitizer_cov_trace_pc at every basic block, a hook the
// current libFuzzer no longer implements; this one folds the caller's address into an array of
// 8-bit counters registered with libFuzzer, which is the coverage it reads. Comparison hooks
// (trace-cmp) go to libFuzzer unchanged. Collisions in the 64 Ki counters only blur coverage.
// Only for fuzzing builds. It must not be instrumented itself, hence the attributes.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 16;
uint8_t counters[kCounters];

__attribute__((constructor, no_sanitize_coverage)) void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull;
  uint8_t& c = counters[(pc >> 40) & (kCounters - 1)];
  if (c != 255) ++c;
}
