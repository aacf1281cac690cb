/*
 * Table-driven checks of httprange::Parse, which turns a Range header and a file size into an
 * Outcome and, for a single served range, its first byte and length, and of the ContentRange and
 * Unsatisfied formatters. Each row of kCases runs through Parse. Only rows that expect kOne
 * compare first and length, and those rows also check that the range lies wholly inside the file.
 * The rows with twenty-digit numbers and numbers near 2^62 show how oversized values behave: an
 * oversized end or suffix is clamped to the file, while a start above 2^62 makes the header
 * malformed.
 */
#include "service/httprange/httprange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

using httprange::Outcome;

// One Parse expectation: header and size go in, and want is the outcome. first and length default
// to 0 and are only compared when want is kOne.
struct Case {
  std::string_view name;
  std::string_view header;
  int64_t size;
  Outcome want;
  int64_t first = 0;
  int64_t length = 0;
};

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
// The largest start the table accepts. A start of exactly this value is well formed (416 on a
// ten-byte file, served on a kMax64 file), while one more is ignored as malformed.
constexpr int64_t k2p62 = int64_t{1} << 62;

// Worked rows: "bytes=-3" on size 10 gives first 10 - 3 = 7 and length 3, and "bytes=3-100" clamps
// the end to 9 for length 9 - 3 + 1 = 7. Blanks may sit around the header, after '=' and around
// dashes and commas, but not between the unit and '='. Empty list pieces are skipped, so
// "bytes=0-1," is one range while "bytes= , ," has none and is ignored. With a kMax64 file, "start
// at 2^62" runs to byte kMax64 - 1, so its length is kMax64 - 2^62.
constexpr Case kCases[] = {
    // No header at all.
    {"empty", "", 10, Outcome::kNoRange},
    {"blanks only", " \t \t", 10, Outcome::kNoRange},
    // Single ranges served with 206.
    {"first byte", "bytes=0-0", 10, Outcome::kOne, 0, 1},
    {"open end", "bytes=5-", 10, Outcome::kOne, 5, 5},
    {"suffix", "bytes=-3", 10, Outcome::kOne, 7, 3},
    {"suffix longer than file", "bytes=-30", 10, Outcome::kOne, 0, 10},
    {"suffix equal to file", "bytes=-10", 10, Outcome::kOne, 0, 10},
    {"end past size", "bytes=3-100", 10, Outcome::kOne, 3, 7},
    {"last byte", "bytes=9-9", 10, Outcome::kOne, 9, 1},
    {"last byte open", "bytes=9-", 10, Outcome::kOne, 9, 1},
    {"unit in capitals", "BYTES=0-1", 10, Outcome::kOne, 0, 2},
    {"unit mixed case", "ByTeS=2-3", 10, Outcome::kOne, 2, 2},
    {"trailing comma is one range", "bytes=0-1,", 10, Outcome::kOne, 0, 2},
    {"leading and doubled commas", "bytes=, ,0-1,,", 10, Outcome::kOne, 0, 2},
    {"blanks everywhere", " \tbytes= 2 - 4 \t", 10, Outcome::kOne, 2, 3},
    {"blank after suffix dash", "bytes=- 3", 10, Outcome::kOne, 7, 3},
    {"end of twenty nines", "bytes=0-99999999999999999999", 10, Outcome::kOne, 0, 10},
    {"end one past 2^62", "bytes=1-4611686018427387905", 10, Outcome::kOne, 1, 9},
    {"suffix of twenty nines", "bytes=-99999999999999999999", 10, Outcome::kOne, 0, 10},
    {"leading zeros", "bytes=007-0008", 10, Outcome::kOne, 7, 2},
    // Well-formed but selecting nothing: 416.
    {"start at size", "bytes=10-", 10, Outcome::kUnsatisfiable},
    {"start past size", "bytes=11-20", 10, Outcome::kUnsatisfiable},
    {"empty suffix", "bytes=-0", 10, Outcome::kUnsatisfiable},
    {"any range of empty file", "bytes=0-0", 0, Outcome::kUnsatisfiable},
    {"suffix of empty file", "bytes=-5", 0, Outcome::kUnsatisfiable},
    {"start at 2^62 exactly", "bytes=4611686018427387904-", 10, Outcome::kUnsatisfiable},
    // Several ranges: 416, whatever the pieces hold.
    {"two ranges", "bytes=0-1,4-5", 10, Outcome::kSeveral},
    {"two ranges with blanks", "bytes=0-1 , 2-3", 10, Outcome::kSeveral},
    {"second piece malformed", "bytes=0-1,x", 10, Outcome::kSeveral},
    // Malformed: ignored, the whole file is sent.
    {"other unit", "items=0-1", 10, Outcome::kIgnored},
    {"no digits", "bytes=abc", 10, Outcome::kIgnored},
    {"end before start", "bytes=5-2", 10, Outcome::kIgnored},
    {"end not a number", "bytes=1-x", 10, Outcome::kIgnored},
    {"start of twenty nines", "bytes=99999999999999999999-", 10, Outcome::kIgnored},
    {"start one past 2^62", "bytes=4611686018427387905-", 10, Outcome::kIgnored},
    {"five bytes", "bytes", 10, Outcome::kIgnored},
    {"unit only", "bytes=", 10, Outcome::kIgnored},
    {"commas only", "bytes= , ,", 10, Outcome::kIgnored},
    {"blank before equals", "bytes =0-1", 10, Outcome::kIgnored},
    {"dash only", "bytes=-", 10, Outcome::kIgnored},
    {"double dash suffix", "bytes=--3", 10, Outcome::kIgnored},
    {"plus sign", "bytes=+1-2", 10, Outcome::kIgnored},
    {"negative end", "bytes=1--2", 10, Outcome::kIgnored},
    {"three parts", "bytes=1-2-3", 10, Outcome::kIgnored},
    {"no dash", "bytes=5", 10, Outcome::kIgnored},
    {"suffix with letters", "bytes=-3a", 10, Outcome::kIgnored},
    // Near the top of the 64-bit range.
    {"huge file, huge suffix", "bytes=-99999999999999999999", kMax64, Outcome::kOne, 0, kMax64},
    {"huge file, start at 2^62", "bytes=4611686018427387904-", kMax64, Outcome::kOne, k2p62,
     kMax64 - k2p62},
    {"huge file, huge end", "bytes=5-99999999999999999999", kMax64, Outcome::kOne, 5, kMax64 - 5},
    {"negative size counts as empty", "bytes=0-0", -1, Outcome::kUnsatisfiable},
};

TEST(HttpRangeTest, ParseFollowsTheRangeGrammar) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const httprange::Range got = httprange::Parse(c.header, c.size);
    // Both sides are cast to int so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.want));
    if (c.want == Outcome::kOne) {
      EXPECT_EQ(got.first, c.first);
      EXPECT_EQ(got.length, c.length);
      // A served range never reaches past the file.
      EXPECT_GE(got.length, 1);
      // This is written as first <= size - length, not first + length <= size, so the check cannot
      // overflow on the kMax64 rows. For example, first 2^62 with length kMax64 - 2^62 compares
      // 2^62 <= 2^62.
      EXPECT_LE(got.first, c.size - got.length);
    }
  }
}

TEST(HttpRangeTest, FormatsServedAndUnsatisfiedRanges) {
  // ContentRange takes first, length and size and prints the last byte as first + length - 1: (7,
  // 3, 10) gives 7-9, and (0, kMax64, kMax64) ends at kMax64 - 1.
  EXPECT_EQ(httprange::ContentRange(0, 1, 10), "bytes 0-0/10");
  EXPECT_EQ(httprange::ContentRange(7, 3, 10), "bytes 7-9/10");
  EXPECT_EQ(httprange::ContentRange(0, kMax64, kMax64),
            "bytes 0-9223372036854775806/9223372036854775807");
  // For a 416 only the size is printed, with an asterisk for the range, even when the size is 0.
  EXPECT_EQ(httprange::Unsatisfied(10), "bytes */10");
  EXPECT_EQ(httprange::Unsatisfied(0), "bytes */0");
}

}  // namespace
