/*
 * Makes sure an account's thumbnail cache folder exists before a thumbnail operation runs, and
 * logs the outcome. EnsureAccountCache skips requests that lack a layout or grant, or whose op is
 * unknown or not a cache op. It then checks, through AccountNamesItsRoot, that the grant's account
 * equals the last component of its home root. Finally it provisions the folder and reports the
 * result through LogProvisioned, adding the grant's operator to every entry when one is set.
 */
#include "service/ensurecache.h"

#include <vector>

#include "service/internal/ensure.h"

namespace service {
namespace internal {
namespace {

void logWithOperator(logging::Logger& log, logging::Level level, std::string_view msg,
                     std::vector<logging::Attr> attrs, const ops::Grant& grant) {
  // attrs is a copy, so appending the operator leaves the caller's list untouched.
  if (!grant.Operator.empty()) attrs.push_back({"operator", grant.Operator});
  log.LogList(level, msg, attrs.data(), attrs.size());
}

// Returns the text after the last slash, or the whole path when there is none: "/homes/alice"
// gives "alice".
std::string_view lastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool AccountNamesItsRoot(logging::Logger& log, const FolderLog& texts, std::string_view op,
                         const ops::Grant& grant) {
  const std::string_view base = lastComponent(grant.HomeRoot);
  // A mismatch, such as "/homes/alice" with account "bob", is logged as a warning and skips
  // provisioning.
  if (base == grant.Account) return true;
  logWithOperator(log, logging::Level::Warn, texts.mismatch,
                  {{"account", grant.Account},
                   {"account_root", grant.HomeRoot},
                   {"root_basename", base},
                   {"op", op}},
                  grant);
  return false;
}

void LogProvisioned(logging::Logger& log, const FolderLog& texts, std::string_view op,
                    const ops::Grant& grant, const privdrop::Identity& id,
                    std::string_view location, const error::Result<cachepath::State>& result) {
  if (!result) {
    logWithOperator(log, logging::Level::Warn, texts.failure,
                    {{"account", grant.Account},
                     {"uid", id.UID},
                     {"gid", id.GID},
                     {texts.locationKey, location},
                     {"op", op},
                     {"err", result.error()}},
                    grant);
    return;
  }
  // An unchanged folder logs nothing. Created and Repaired log at info and a failure at warn; none
  // of these stops the request.
  if (*result == cachepath::State::Present) return;
  logWithOperator(log, logging::Level::Info, texts.changed,
                  {{"account", grant.Account},
                   {"state", cachepath::Word(*result)},
                   {"uid", id.UID},
                   {"gid", id.GID},
                   {texts.locationKey, location}},
                  grant);
}

}  // namespace internal

void EnsureAccountCache(logging::Logger& log, const cachepath::Layout* layout, std::string_view op,
                        const ops::Grant* grant, const privdrop::Identity& id) {
  static constexpr internal::FolderLog kTexts{
      "not provisioning a thumbnail cache directory: the grant's account and its account root "
      "disagree, and the worker derives the cache directory name from the root",
      "could not provision the thumbnail cache directory; thumbnails will be re-rendered on every "
      "request for this account",
      "thumbnail cache directory provisioned",
      "cache_root",
  };
  // A missing layout or grant, or an op that is unknown or not a cache op, returns without
  // logging.
  if (layout == nullptr || grant == nullptr || !ops::IsKnownOp(op) ||
      !ops::IsThumbnailCacheOp(op)) {
    return;
  }
  if (!internal::AccountNamesItsRoot(log, kTexts, op, *grant)) return;
  const auto result = layout->Provision(grant->Account, id.UID, id.GID);
  internal::LogProvisioned(log, kTexts, op, *grant, id, layout->Root(), result);
}

}  // namespace service
