// fswrite errors: the coded error of the write primitives (kind "fswrite", an FM_E_ code, one
// sentence for the end user, the system error as cause) and OffsetMismatch, the one failure of an
// append that callers tell apart (kind "fswrite.offset", coded FM_E_STALE).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace fswrite {

inline constexpr std::string_view kErrorKind = "fswrite";
inline constexpr std::string_view kOffsetMismatchKind = "fswrite.offset";

// A coded error of this package; its text is code + ": " + message.
error::Error Error(std::string_view code, std::string_view message);
error::Error Error(std::string_view code, std::string_view message, error::Error cause);

// The part file holds `have` bytes but the chunk declared offset `want`. Coded FM_E_STALE; its
// technical text is "fswrite: chunk declared offset <want> but the part file holds <have> bytes".
// The detail "have" carries `have` in decimal.
error::Error OffsetMismatch(int64_t have, int64_t want);

// The code of an error of this package in the chain; "FM_E_STALE" for an OffsetMismatch; else
// the code of an fspath error; else empty.
std::string CodeOf(const error::Error& err);

}  // namespace fswrite
