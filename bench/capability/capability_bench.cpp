// Cost of verifying one request's capability (done on every op request) and of minting one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "capability/capability.h"

namespace {

// The verifier and minter in BM_VerifyValid share this key material, so their tokens pass;
// BM_VerifyForged mints with different material, so every verify there must fail.
constexpr std::string_view kMaterial = "bench-key-material-0123456789abcdefghijklmnop";

// The token is valid from `now` rounded down to whole seconds until 60 s later, so a verify at
// that same `now` falls inside the window. Its host matches the verifier's host and "list" is
// among its ops.
capability::Capability typical(std::chrono::system_clock::time_point now) {
  capability::Capability c;
  c.Version = 1;
  c.ID = "0123456789abcdef0123456789abcdef";
  c.Host = "web01.example.net";
  c.IssuedAt = std::chrono::floor<std::chrono::seconds>(now);
  c.ExpiresAt = c.IssuedAt + std::chrono::seconds(60);
  c.Subject = "customer1234";
  c.UID = 61234;
  c.GID = 61234;
  c.Root = "/home/customer1234";
  c.Ops = {"delete", "dirs", "download", "list", "mkdir", "rename", "stat", "upload"};
  c.Operator = "support:jane";
  return c;
}

// The verifier, minter and token are made before the loop, so only Verify is timed. A rejection
// aborts the run, so the failure path is never timed here by mistake.
void BM_VerifyValid(benchmark::State& state) {
  auto verifier = capability::NewVerifier(kMaterial, "web01.example.net");
  auto minter = capability::NewMinter(kMaterial);
  if (!verifier || !minter) std::abort();
  const auto now = std::chrono::system_clock::now();
  const std::string token = minter->Mint(typical(now));
  for (auto _ : state) {
    auto got = verifier->Verify(token, now, "list");
    if (!got) std::abort();
    // Using the verified ops keeps the result from being optimised away.
    benchmark::DoNotOptimize(got->Ops.data());
  }
}
BENCHMARK(BM_VerifyValid);

// Times the rejection of a token minted with other key material; a token that verifies aborts the
// run.
void BM_VerifyForged(benchmark::State& state) {
  auto verifier = capability::NewVerifier(kMaterial, "web01.example.net");
  auto minter = capability::NewMinter("another-key-material-0123456789abcdefghij");
  if (!verifier || !minter) std::abort();
  const auto now = std::chrono::system_clock::now();
  const std::string token = minter->Mint(typical(now));
  for (auto _ : state) {
    auto got = verifier->Verify(token, now, "list");
    if (got) std::abort();
    benchmark::DoNotOptimize(got.error().Kind().data());
  }
}
BENCHMARK(BM_VerifyForged);

// Times only the construction of a verifier from key material and a host, with no token checked.
void BM_NewVerifier(benchmark::State& state) {
  for (auto _ : state) {
    auto v = capability::NewVerifier(kMaterial, "web01.example.net");
    if (!v) std::abort();
    benchmark::DoNotOptimize(v->Host().data());
  }
}
BENCHMARK(BM_NewVerifier);

}  // namespace

BENCHMARK_MAIN();
