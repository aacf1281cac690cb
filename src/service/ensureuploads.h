// EnsureAccountUploads: before an upload-init worker starts, the daemon (root) makes sure the
// account's chunked-uploads folder (home/.ovk-uploads) exists, owned by the account, mode 0700.
// It never fails the request: problems are logged and the op meets the missing folder on its own
// terms.
#pragma once

#include <string_view>

#include "service/logging/logging.h"
#include "service/ops/ops.h"
#include "service/privdrop/privdrop.h"

namespace service {

// Does nothing unless `grant` is given and `op` is an uploads op.
void EnsureAccountUploads(logging::Logger& log, std::string_view op, const ops::Grant* grant,
                          const privdrop::Identity& id);

}  // namespace service
