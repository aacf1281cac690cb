// The closed table of FM_E_ codes and the HTTP status each is answered with. The codes and their
// statuses are part of the interface with the panel.
#pragma once

#include <string_view>

namespace ops {

inline constexpr std::string_view kBadPath = "FM_E_BAD_PATH";
inline constexpr std::string_view kBadName = "FM_E_BAD_NAME";
inline constexpr std::string_view kBadWidth = "FM_E_BAD_WIDTH";
inline constexpr std::string_view kBadRequest = "FM_E_BAD_REQUEST";
inline constexpr std::string_view kPostTooLarge = "FM_E_POST_TOO_LARGE";
inline constexpr std::string_view kUnauthenticated = "FM_E_UNAUTHENTICATED";
inline constexpr std::string_view kForbidden = "FM_E_FORBIDDEN";
inline constexpr std::string_view kActAsRequired = "FM_E_ACT_AS_REQUIRED";
inline constexpr std::string_view kActAsSuspended = "FM_E_ACT_AS_SUSPENDED";
inline constexpr std::string_view kSymlink = "FM_E_SYMLINK";
inline constexpr std::string_view kNotFound = "FM_E_NOT_FOUND";
inline constexpr std::string_view kExists = "FM_E_EXISTS";
inline constexpr std::string_view kStale = "FM_E_STALE";
inline constexpr std::string_view kRace = "FM_E_RACE";
inline constexpr std::string_view kTooLarge = "FM_E_TOO_LARGE";
inline constexpr std::string_view kTooDeep = "FM_E_TOO_DEEP";
inline constexpr std::string_view kUnsupportedType = "FM_E_UNSUPPORTED_TYPE";
inline constexpr std::string_view kNoPreview = "FM_E_NO_PREVIEW";
inline constexpr std::string_view kQuota = "FM_E_QUOTA";
inline constexpr std::string_view kNoSpace = "FM_E_NOSPACE";
inline constexpr std::string_view kIO = "FM_E_IO";
inline constexpr std::string_view kEncode = "FM_E_ENCODE";
inline constexpr std::string_view kInternal = "FM_E_INTERNAL";

// The HTTP status of a code, or 0 when the code is not in the table.
int StatusOfCode(std::string_view code);
// The status to answer with: the table's, or 500 for a code outside it.
inline int HTTPStatus(std::string_view code) {
  const int s = StatusOfCode(code);
  return s == 0 ? 500 : s;
}
inline bool IsKnownCode(std::string_view code) { return StatusOfCode(code) != 0; }

}  // namespace ops
