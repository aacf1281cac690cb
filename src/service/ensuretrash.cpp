/*
 * Runs as root before a deleted-items worker and creates or repairs the deleted-items folder under
 * the grant's home root, owned by the given uid and gid. Every outcome (mismatch, change or
 * failure) ends only in the log, never in the caller's result.
 */
#include "service/ensuretrash.h"

#include "service/internal/ensure.h"
#include "service/trashpath/trashpath.h"

namespace service {

void EnsureAccountTrash(logging::Logger& log, std::string_view op, const ops::Grant* grant,
                        const privdrop::Identity& id) {
  static constexpr internal::FolderLog kTexts{
      "not provisioning a deleted-items folder: the grant's account and its account root "
      "disagree, and provisioning would chown a directory in one account's home to another "
      "account's uid",
      "could not provision the deleted-items folder; deletes will be refused for this account "
      "until it exists",
      "deleted-items folder provisioned",
      "account_root",
  };
  // An unknown op name is dropped before the family test is even asked.
  if (grant == nullptr || !ops::IsKnownOp(op) || !ops::IsTrashOp(op)) return;
  if (!internal::AccountNamesItsRoot(log, kTexts, op, *grant)) return;
  const auto result = trashpath::Provision(grant->HomeRoot, id.UID, id.GID);
  internal::LogProvisioned(log, kTexts, op, *grant, id, grant->HomeRoot, result);
}

}  // namespace service
