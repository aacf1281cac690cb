// fspath tokens: every entry the panel names is an entry token, the URL-safe Base64 (no padding)
// of the entry's relative path bytes below the account root; the root is the empty token. Only
// the one canonical spelling of a path is accepted, so a path has exactly one token.
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace fspath {

// The token of `rel` (components joined by "/", empty for the root).
std::string EncodeToken(std::string_view rel);
// The relative path a token names. Errors: FM_E_BAD_PATH "That path is not valid." for a token
// that is not canonical Base64URL, or whose bytes are not a relative path (leading or trailing
// "/", an empty, "." or ".." component, a NUL byte).
error::Result<std::string> DecodeToken(std::string_view token);

}  // namespace fspath
