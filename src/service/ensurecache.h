// EnsureAccountCache: before a thumb worker starts, the daemon (root) makes sure the account's
// thumbnail cache folder exists under the cache root, owned by the account, mode 0700. It never
// fails the request: problems are logged and the op meets the missing folder on its own terms.
#pragma once

#include <string_view>

#include "service/cachepath/cachepath.h"
#include "service/logging/logging.h"
#include "service/ops/ops.h"
#include "service/privdrop/privdrop.h"

namespace service {

// Does nothing unless `layout` and `grant` are given and `op` is a thumbnail-cache op.
void EnsureAccountCache(logging::Logger& log, const cachepath::Layout* layout, std::string_view op,
                        const ops::Grant* grant, const privdrop::Identity& id);

}  // namespace service
