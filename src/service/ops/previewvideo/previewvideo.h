// previewvideo: the preview-video op streams an allow-listed video file (MP4 family or WebM,
// recognised by its first bytes, mediakind) for playback in the browser's own video element,
// inline under its real content type and with byte ranges so that the player can seek. It is the
// download op with three differences: every other file is refused (FM_E_NO_PREVIEW), the bytes
// are offered inline rather than as an attachment, and the panel is told to sandbox them. Errors
// are coded, with the technical cause in their text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "service/ops/download/download.h"
#include "service/ops/ops.h"

namespace previewvideo {

// The handler. With a non-empty `rootPath` it opens that folder as the account root instead of
// the worker's working directory (the worker never sets it). A `bufferBytes` below 1 means 65536.
std::shared_ptr<ops::Handler> New(std::string rootPath = {},
                                  size_t bufferBytes = download::kDefaultBufferBytes);

}  // namespace previewvideo
