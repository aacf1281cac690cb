// httprange: the browser's Range header, read the way the download and video-preview ops serve
// it. Only one range per response is ever served: several ranges are answered as unsatisfiable
// rather than as a multipart body. Malformed headers are ignored (the whole file is sent), as
// HTTP allows. Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace httprange {

enum class Outcome {
  kNoRange,        // empty, or only spaces and tabs: send the whole file (200)
  kIgnored,        // malformed: send the whole file (200)
  kOne,            // one satisfiable range: first and length are set, length >= 1 (206)
  kUnsatisfiable,  // a well-formed single range that selects nothing (416)
  kSeveral,        // more than one non-empty range (416)
};

struct Range {
  Outcome outcome = Outcome::kNoRange;
  int64_t first = 0;   // only for kOne
  int64_t length = 0;  // only for kOne
};

// The largest byte position a header may name; larger digit runs never wrap around.
inline constexpr int64_t kMaxPosition = int64_t{1} << 62;

// Reads `header` (the Range header value, unchanged) against a file of `size` bytes (a negative
// size is treated as 0).
Range Parse(std::string_view header, int64_t size);

// "bytes <first>-<last>/<size>" for a served range of `length` >= 1 bytes.
std::string ContentRange(int64_t first, int64_t length, int64_t size);

// "bytes */<size>", the Content-Range of a 416 answer.
std::string Unsatisfied(int64_t size);

}  // namespace httprange
