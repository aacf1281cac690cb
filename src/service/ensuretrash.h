// EnsureAccountTrash: before a delete worker starts, the daemon (root) makes sure the account's
// deleted-items folder (home/.trash) exists, owned by the account, mode 0700. It never fails the
// request: problems are logged and the op meets the missing folder on its own terms.
#pragma once

#include <string_view>

#include "service/logging/logging.h"
#include "service/ops/ops.h"
#include "service/privdrop/privdrop.h"

namespace service {

// Does nothing unless `grant` is given and `op` is a deleted-items op.
void EnsureAccountTrash(logging::Logger& log, std::string_view op, const ops::Grant* grant,
                        const privdrop::Identity& id);

}  // namespace service
