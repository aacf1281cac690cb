// Replays the fuzz corpus through the fuzzer's own entry, and checks that the public functions
// agree with the byte rules the fuzzer exercises.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fspath/name.h"
#include "fspath/token.h"
#include "fuzz/fspath_entry.h"

namespace {

// Reads every file in the corpus folder under the source tree as raw bytes, one input per file.
std::vector<std::string> corpus() {
  std::vector<std::string> inputs;
  for (const auto& e : std::filesystem::directory_iterator(OVK_SOURCE_DIR "/tests/fspath/corpus")) {
    std::ifstream f(e.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return inputs;
}

TEST(FspathCorpusTest, ReplaysThroughTheFuzzEntry) {
  const auto inputs = corpus();
  // Requiring ten inputs keeps an empty or missing corpus from passing with nothing checked.
  ASSERT_GE(inputs.size(), 10u);
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    fspath_fuzz::RunOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    // The first byte selects the case; the remaining bytes are the token or name under test.
    const std::string_view rest = std::string_view(in).substr(1);
    std::string rel;
    EXPECT_EQ(fspath::DecodeToken(rest).has_value(),
              fspath::internal::decodeCanonicalToken(rest, rel));
    // Shifting drops the low bit and % 6 picks one of six purposes: a first byte of 13 gives 6 % 6
    // = 0.
    const int purpose = (static_cast<unsigned char>(in[0]) >> 1) % 6;
    const auto broken = fspath::internal::firstBrokenRule(rest, purpose);
    auto checked = fspath::ValidateName(rest, static_cast<fspath::Purpose>(purpose));
    // ValidateName must accept exactly when the internal rule finder finds no broken rule, and on
    // a rejection both must give the same message.
    EXPECT_EQ(checked.has_value(), !broken.has_value());
    if (!checked) {
      EXPECT_EQ(checked.error().Message(), broken->message);
    }
  }
}

}  // namespace
