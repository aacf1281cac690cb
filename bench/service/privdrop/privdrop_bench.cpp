// privdrop: the cost of one worker round trip (Spawner::Run of a trivial op, stat of the account
// root through the real handler: spawn as the account, handshake, request, response, reap) beside
// its floor in the same run: starting and reaping the same static image the same way with nothing
// else. Both report p50 and p99 per request. Needs root and the test accounts:
//   tests/support/hermetic build/bench/service/privdrop/privdrop_bench
// OVK_BENCH_EXE selects another image that takes --worker (for example the daemon's own
// ovk-filemanagerd) and OVK_BENCH_FLOOR_ARG the argument that makes it exit at once (-version).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/service/privdrop/spawn_floor.h"
#include "service/privdrop/privdrop.h"

namespace {

constexpr uint32_t kUID = 60001;  // fmalice of tests/support/accounts.passwd

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string workerExe() {
  return envOr("OVK_BENCH_EXE", OVK_BUILD_DIR "/bench/service/privdrop/privdrop_bench_worker");
}
std::string floorArg() {
  return envOr("OVK_BENCH_FLOOR_ARG", std::getenv("OVK_BENCH_EXE") ? "-version" : "--exit");
}

const std::string& home() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/ovk-bench-priv.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::chmod(tmpl, 0755);
    return new std::string(tmpl);  // never destroyed; removed at exit
  }();
  return *dir;
}

// Adds p50 and p99 of `samples` (microseconds) to the state's counters.
void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(samples.size()), benchmark::Counter::kIsRate);
}

bool canRun(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root and the test accounts (run under tests/support/hermetic)");
    return false;
  }
  return true;
}

void BM_SpawnFloor(benchmark::State& state) {
  if (!canRun(state)) return;
  const benchfloor::SpawnFloor floor(workerExe(), {floorArg()}, kUID, kUID, home());
  std::vector<double> samples;
  std::string why;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!floor.Once(&why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  reportPercentiles(state, samples);
}

void BM_WorkerRoundTrip(benchmark::State& state) {
  if (!canRun(state)) return;
  privdrop::Spawner spawner;
  spawner.ExePath = workerExe();
  const privdrop::Identity id{"fmalice", kUID, kUID, {kUID, 60200}, home()};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = spawner.Run(
        ctx::Context::Background(),
        privdrop::Job{id, home(), "{\"op\":\"stat\",\"args\":{\"path\":\"\"}}", nullptr, nullptr});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Response.data());
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  reportPercentiles(state, samples);
}

BENCHMARK(BM_SpawnFloor)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(2);
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::rmdir(home().c_str());
  return 0;
}
