/*
 * Runs as root before an uploads worker and creates or repairs the chunked-uploads folder under
 * the grant's home root, owned by the given uid and gid. Failures are logged and never reach the
 * caller.
 */
#include "service/ensureuploads.h"

#include "service/internal/ensure.h"
#include "service/uploadpath/uploadpath.h"

namespace service {

void EnsureAccountUploads(logging::Logger& log, std::string_view op, const ops::Grant* grant,
                          const privdrop::Identity& id) {
  static constexpr internal::FolderLog kTexts{
      "not provisioning an uploads folder: the grant's account and its account root disagree, "
      "and provisioning would chown a directory in one account's home to another account's uid",
      "could not provision the uploads folder; chunked uploads will be refused for this account "
      "until it exists",
      "uploads folder provisioned",
      "account_root",
  };
  if (grant == nullptr || !ops::IsKnownOp(op) || !ops::IsUploadsOp(op)) return;
  // This check must come before Provision, because Provision chowns to the caller's uid; a root
  // naming another account is skipped with only a warning.
  if (!internal::AccountNamesItsRoot(log, kTexts, op, *grant)) return;
  const auto result = uploadpath::Provision(grant->HomeRoot, id.UID, id.GID);
  internal::LogProvisioned(log, kTexts, op, *grant, id, grant->HomeRoot, result);
}

}  // namespace service
