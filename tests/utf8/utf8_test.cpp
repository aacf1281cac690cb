/*
 * Checks utf8::Decode and utf8::Valid against a table of well-formed and rejected byte sequences.
 */
#include "utf8/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Test, AcceptsOnlyWellFormedShortestSequences) {
  struct Case {
    std::string_view bytes;
    size_t len;
    uint32_t cp;
  };
  const Case cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xC3", 0, 0},              // cut short
      {"\x80", 0, 0},              // lone continuation
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    // Decode returns the length of the sequence at offset 0, with 0 meaning rejected; cp is
    // compared only when accepted.
    EXPECT_EQ(utf8::Decode(c.bytes, 0, &cp), c.len) << testing::PrintToString(c.bytes);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    // Each case is a single sequence, so the string is valid exactly when Decode consumed all of
    // its bytes.
    EXPECT_EQ(utf8::Valid(c.bytes), c.len == c.bytes.size());
  }
  EXPECT_TRUE(utf8::Valid(""));
  EXPECT_FALSE(utf8::Valid("ok\xC3"));
}

}  // namespace
