// Replays the fuzzer's seed corpus through the fuzzer's own entry, so that every seed's outcome
// keeps obeying the verifier's contract in ordinary test runs (a breach traps).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/capability_entry.h"

namespace {

TEST(CapabilityCorpusTest, EverySeedKeepsTheContract) {
  const std::filesystem::path dir = OVK_SOURCE_DIR "/tests/capability/corpus";
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << dir;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    std::ifstream f(seed, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(f), {}};
    EXPECT_EQ(capability_fuzz::VerifyOne(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size()),
              0);
  }
}

// The seeds reach past the signature: a minted valid one verifies, so the fuzzer starts from
// tokens that exercise every later check.
TEST(CapabilityCorpusTest, AMintedSeedVerifies) {
  auto verifier = capability::NewVerifier(capability_fuzz::kMaterial, capability_fuzz::kHost);
  auto minter = capability::NewMinter(capability_fuzz::kMaterial);
  ASSERT_TRUE(verifier.has_value() && minter.has_value());
  std::ifstream f(OVK_SOURCE_DIR "/tests/capability/corpus/valid-minted", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(f), {}};
  ASSERT_GT(bytes.size(), 3u);
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::seconds(capability_fuzz::kNow));
  auto got = verifier->Verify(minter->MintPayload(bytes.substr(3)), now, "list");
  EXPECT_TRUE(got.has_value()) << got.error().Text();
}

}  // namespace
