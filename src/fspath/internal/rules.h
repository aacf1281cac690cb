// The byte rules of tokens and names, kept free of the error type so that the fuzz target (built
// with a compiler whose library lacks <expected>) exercises exactly the code the daemon runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fspath::internal {

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string encodeBase64URL(std::string_view bytes);
// Decodes a canonical token into `rel`: the alphabet above, no padding, no stray bytes, zero
// unused bits (checked by encoding again), and bytes that form a relative path. False otherwise;
// `rel` is then unspecified.
bool decodeCanonicalToken(std::string_view token, std::string& rel);
// The empty path, or components joined by "/", none empty, "." or "..", and no NUL byte.
bool relBytesValid(std::string_view rel);

struct BrokenRule {
  std::string_view rule;     // "N1".."N6"
  std::string_view message;  // the sentence for the end user
};
// The first name rule that `name` breaks for `purpose` (0..5), or none.
std::optional<BrokenRule> firstBrokenRule(std::string_view name, int purpose);

}  // namespace fspath::internal
