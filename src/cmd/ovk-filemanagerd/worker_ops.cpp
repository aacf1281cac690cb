#include "cmd/ovk-filemanagerd/worker_ops.h"

#include <memory>
#include <string_view>
#include <utility>

#include "service/ops/download/download.h"
#include "service/ops/listing/listing.h"
#include "service/ops/preview/preview.h"
#include "service/ops/previewvideo/previewvideo.h"

error::Result<ops::Registry> buildWorkerRegistry() {
  // In this order: list, dirs, stat; text-load, text-save; upload; quota; upload-init,
  // upload-chunk, upload-finish; upload-gc; download; thumb; preview; preview-video; image-plan,
  // image-edit; mkdir, newfile, rename, transfer, delete, trash-list, trash-restore, trash-purge,
  // chmod; zip, unzip. Each family adds its handlers here as they land.
  const std::pair<std::string_view, std::shared_ptr<ops::Handler>> handlers[] = {
      {"list", listing::NewList()},
      {"dirs", listing::NewDirs()},
      {"stat", listing::NewStat()},
      {"download", download::New()},
      {"preview", preview::New()},
      {"preview-video", previewvideo::New()},
  };
  ops::Registry registry;
  for (const auto& [op, handler] : handlers) {
    if (auto r = registry.Register(op, handler); !r) {
      return std::move(r.error()).Wrap("assembling the worker op table");
    }
  }
  return registry;
}
