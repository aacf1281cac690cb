// fspath errors: the coded error of the confined filesystem layer. Every failure a client can
// cause here is an error::Error of kind "fspath" with an FM_E_ code and one sentence for the end
// user; a broken name rule also names the rule ("N1" to "N6") as the detail "rule". The system
// error behind a failure, if any, is its cause (logged, never shown).
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace fspath {

inline constexpr std::string_view kErrorKind = "fspath";

// The codes this layer raises (a subset of the daemon's FM_E_ table).
inline constexpr std::string_view kBadPath = "FM_E_BAD_PATH";
inline constexpr std::string_view kBadName = "FM_E_BAD_NAME";
inline constexpr std::string_view kTooDeep = "FM_E_TOO_DEEP";
inline constexpr std::string_view kSymlink = "FM_E_SYMLINK";
inline constexpr std::string_view kNotFound = "FM_E_NOT_FOUND";
inline constexpr std::string_view kRace = "FM_E_RACE";
inline constexpr std::string_view kIO = "FM_E_IO";

// A coded error of this layer. Its text is code + ": " + message.
error::Error Error(std::string_view code, std::string_view message);
error::Error Error(std::string_view code, std::string_view message, error::Error cause);
// A broken name rule: FM_E_BAD_NAME with the rule ("N1".."N6") as the detail "rule".
error::Error RuleError(std::string_view rule, std::string_view message);

// The code of the first error of this layer in the chain of `err`, or empty.
std::string CodeOf(const error::Error& err);
// The name rule of the first error of this layer in the chain, or empty.
std::string RuleOf(const error::Error& err);

}  // namespace fspath
