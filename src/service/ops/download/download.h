// download: the download op streams one regular file, whole or one byte range of it, as a byte
// response (a framed head, then exactly the declared bytes), with a JSON result that tells the
// panel which status and headers the browser gets. The bytes come from the descriptor opened from
// the pinned path, so a rename during the copy changes nothing; a file that shrinks during the
// copy ends the response short and fails the op. When the payload channel is a pipe the file is
// spliced into it (no copy through this process); otherwise it is copied through one buffer.
// The range planning and the copy are shared with the video preview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "error/error.h"
#include "service/ops/ops.h"
#include "service/payload/stream.h"

namespace download {

inline constexpr size_t kDefaultBufferBytes = 65536;

// The handler. With a non-empty `rootPath` it opens that folder as the account root instead of
// the worker's working directory (the worker never sets it). A `bufferBytes` below 1 means
// kDefaultBufferBytes.
std::shared_ptr<ops::Handler> New(std::string rootPath = {},
                                  size_t bufferBytes = kDefaultBufferBytes);

// What a Range header makes of a file of `size` bytes: the status for the browser, the bytes to
// send and the Content-Range value ("" for 200).
struct Plan {
  int status = 200;
  int64_t first = 0;
  int64_t length = 0;
  std::string contentRange;
};
Plan PlanRange(std::string_view rangeHeader, int64_t size);

// The kind of a CopyRange failure that is the file's or the channel's (not a cancellation).
inline constexpr std::string_view kCopyFailedKind = "download.copy";

// Copies up to `length` bytes of `fileFD` (borrowed) from offset `first` into `out`, whose head
// has been declared. Returns the bytes copied; fewer than `length` means the file ended early.
// Errors: the context's own error when it is done before or during the copy; a plain error of
// kind kCopyFailedKind with the system error as cause when reading or writing fails.
error::Result<int64_t> CopyRange(const ctx::Context& c, int fileFD, int64_t first, int64_t length,
                                 payload::Starter& out, size_t bufferBytes);

}  // namespace download
