// What the three provisioning calls (ensurecache, ensuretrash, ensureuploads) share: the check
// that the grant's account names its own root, and the logging of a provisioning result.
#pragma once

#include <string_view>

#include "error/error.h"
#include "service/cachepath/cachepath.h"
#include "service/logging/logging.h"
#include "service/ops/ops.h"
#include "service/privdrop/privdrop.h"

namespace service::internal {

struct FolderLog {
  std::string_view mismatch;     // WARN when the account and its root disagree
  std::string_view failure;      // WARN when provisioning failed
  std::string_view changed;      // INFO when the folder was created or repaired
  std::string_view locationKey;  // "cache_root" or "account_root"
};

// Whether the last component of the grant's home root is the grant's account name, byte for
// byte; when it is not, logs `texts.mismatch` and returns false.
bool AccountNamesItsRoot(logging::Logger& log, const FolderLog& texts, std::string_view op,
                         const ops::Grant& grant);

// Logs a provisioning result: nothing for "present", INFO for a change, WARN for a failure.
void LogProvisioned(logging::Logger& log, const FolderLog& texts, std::string_view op,
                    const ops::Grant& grant, const privdrop::Identity& id,
                    std::string_view location, const error::Result<cachepath::State>& result);

}  // namespace service::internal
