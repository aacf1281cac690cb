/*
 * Reads a Range header into at most one byte range of a file of known size, and formats the
 * matching Content-Range values. Parse trims the header, checks the bytes= unit in any letter
 * case, and splits the set on commas, dropping blank pieces. A lone spec goes to parseSpec, where
 * nullopt means the header is ignored and a zero length means 416.
 */
#include "service/httprange/httprange.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace httprange {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A byte position: a non-empty run of ASCII digits not above 2^62. The value is accumulated
// with a bound check before every step, so twenty nines fail instead of wrapping around.
std::optional<int64_t> parseUint63(std::string_view s) {
  if (s.empty() || !allDigits(s)) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    const int digit = c - '0';
    // This guard keeps v*10+digit at or below kMaxPosition, because it holds exactly when v <=
    // (kMaxPosition-digit)/10. It is checked before the multiply, so the value never wraps.
    if (v > (kMaxPosition - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool startsWithBytesUnit(std::string_view s) {
  static constexpr std::string_view kUnit = "bytes=";
  if (s.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

// For example, "0-1, ,5-" yields two specs, so blank pieces never push a header into kSeveral.
std::vector<std::string_view> nonEmptySpecs(std::string_view set) {
  std::vector<std::string_view> specs;
  while (true) {
    const size_t comma = set.find(',');
    const std::string_view piece = trimBlanks(set.substr(0, comma));
    if (!piece.empty()) specs.push_back(piece);
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  return specs;
}

// One range specification. nullopt is malformed; a Range with length 0 is well-formed but selects
// nothing.
std::optional<Range> parseSpec(std::string_view rangeSpec, int64_t size) {
  const size_t dash = rangeSpec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view left = trimBlanks(rangeSpec.substr(0, dash));
  const std::string_view right = trimBlanks(rangeSpec.substr(dash + 1));

  if (left.empty()) {  // suffix form: the last N bytes
    if (right.empty() || !allDigits(right)) return std::nullopt;
    // A suffix too long to parse covers the whole file anyway, so it is taken as the file size.
    const int64_t n = parseUint63(right).value_or(size);
    if (n == 0 || size == 0) return Range{Outcome::kUnsatisfiable, 0, 0};
    // Example: with size 100, "-30" gives first 70 and length 30.
    if (n < size) return Range{Outcome::kOne, size - n, n};
    return Range{Outcome::kOne, 0, size};
  }

  const auto first = parseUint63(left);
  if (!first) return std::nullopt;
  if (*first >= size) return Range{Outcome::kUnsatisfiable, 0, 0};
  if (right.empty()) return Range{Outcome::kOne, *first, size - *first};

  if (!allDigits(right)) return std::nullopt;
  // An end past the file is clamped: with size 100, "90-500" gives first 90 and length 10. An end
  // too large to parse counts as the last byte.
  const int64_t last = parseUint63(right).value_or(size - 1);
  if (last < *first) return std::nullopt;
  return Range{Outcome::kOne, *first, std::min(last, size - 1) - *first + 1};
}

}  // namespace

Range Parse(std::string_view header, int64_t size) {
  size = std::max<int64_t>(size, 0);
  const std::string_view h = trimBlanks(header);
  if (h.empty()) return {Outcome::kNoRange, 0, 0};
  // A unit other than bytes is ignored rather than refused.
  if (h.size() <= 5 || !startsWithBytesUnit(h)) return {Outcome::kIgnored, 0, 0};
  const std::vector<std::string_view> specs = nonEmptySpecs(h.substr(6));
  if (specs.empty()) return {Outcome::kIgnored, 0, 0};
  if (specs.size() > 1) return {Outcome::kSeveral, 0, 0};
  const auto r = parseSpec(specs.front(), size);
  if (!r) return {Outcome::kIgnored, 0, 0};
  // A well-formed spec that selects nothing, such as a first byte at or past the end, collapses to
  // 416 here.
  if (r->length <= 0) return {Outcome::kUnsatisfiable, 0, 0};
  return *r;
}

std::string ContentRange(int64_t first, int64_t length, int64_t size) {
  // The last byte is first+length-1: first 70, length 30, size 100 gives "bytes 70-99/100".
  return "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
         std::to_string(size);
}

std::string Unsatisfied(int64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace httprange
