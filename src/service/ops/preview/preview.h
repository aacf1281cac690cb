// preview: the preview op tells the panel what kind of preview a file allows, decided from its
// first 1024 bytes (mediakind), never from its name: an allow-listed image up to 64 MiB, an
// allow-listed video, plain text (returned inline, at most 256 KiB, never cut inside a UTF-8
// character), or nothing with a reason. "Nothing" is a successful result, not an error. Errors
// are coded, with the technical cause in their text: FM_E_BAD_REQUEST, FM_E_IO, plus fspath's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/ops/ops.h"

namespace preview {

inline constexpr int64_t kMaxTextBytes = 262144;
inline constexpr int64_t kMaxImageBytes = int64_t{64} << 20;

// The handler. With a non-empty `rootPath` it opens that folder as the account root instead of
// the worker's working directory (the worker never sets it).
std::shared_ptr<ops::Handler> New(std::string rootPath = {});

// `text` without an incomplete UTF-8 sequence at its end (at most the last 4 bytes are looked at).
std::string_view TrimIncompleteRune(std::string_view text);

}  // namespace preview
