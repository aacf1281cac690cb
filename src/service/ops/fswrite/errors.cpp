/*
 * Builds this package's coded errors and turns system errors into FM_E_ codes. Error pairs a code
 * and a user sentence under kind "fswrite"; OffsetMismatch adds technical text, its own kind and a
 * "have" detail. CodeOf reads a code back out of an error chain. classify leaves an error that
 * already has a code as it is, and otherwise chooses a code from the errno found in the chain.
 * This lets each primitive send any failure through it once.
 */
#include "service/ops/fswrite/errors.h"

#include <cerrno>

#include "fspath/errors.h"
#include "service/ops/errcode.h"
#include "service/ops/fswrite/internal/classify.h"

namespace fswrite {

error::Error Error(std::string_view code, std::string_view message) {
  return error::Error::Coded(std::string(code), std::string(message))
      .WithKind(std::string(kErrorKind));
}

error::Error Error(std::string_view code, std::string_view message, error::Error cause) {
  return Error(code, message).WithCause(std::move(cause));
}

error::Error OffsetMismatch(int64_t have, int64_t want) {
  return error::Error::Coded(std::string(ops::kStale),
                             "That upload is not at the position this piece was sent for. Ask the "
                             "server where the upload got to and continue from there.")
      .WithText("fswrite: chunk declared offset " + std::to_string(want) +
                " but the part file holds " + std::to_string(have) + " bytes")
      .WithKind(std::string(kOffsetMismatchKind))
      .WithDetail("have", std::to_string(have));
}

// The checks run in a fixed order. An fswrite error found by kind wins, then an offset mismatch,
// then an fspath code. So an fswrite error caused by an fspath error reports the fswrite code.
std::string CodeOf(const error::Error& err) {
  if (const error::Error* e = err.Find(kErrorKind)) return e->Code();
  if (err.Is(kOffsetMismatchKind)) return std::string(ops::kStale);
  return fspath::CodeOf(err);
}

namespace internal {

// Passing coded errors through unchanged makes classify idempotent. For example, ENOSPC already
// wrapped as FM_E_NOSPACE stays FM_E_NOSPACE when a caller classifies it again with a different
// fallback.
error::Error classify(error::Error err, std::string_view fallback) {
  if (err.Is(kErrorKind) || err.Is(kOffsetMismatchKind)) return err;
  if (!fspath::CodeOf(err).empty()) return err;
  switch (err.FindErrno()) {
    case EDQUOT:
      return Error(ops::kQuota,
                   "Your account has run out of disk space. Delete some files and try again.",
                   std::move(err));
    case ENOSPC:
      return Error(ops::kNoSpace, "The server has run out of disk space. Please contact support.",
                   std::move(err));
    case EEXIST:
    case ELOOP:  // creating with O_NOFOLLOW over an existing link reports ELOOP
      return Error(ops::kExists, "Something with that name already exists.", std::move(err));
    case ENOTEMPTY:
      return Error(ops::kExists, "That folder is not empty.", std::move(err));
    case ENOENT:  // at this stage something vanished after resolution
      return Error(ops::kRace,
                   "That file changed while the operation was in progress. Please try again.",
                   std::move(err));
    case EXDEV:
      return Error(ops::kIO,
                   "That item could not be moved, because the destination is on a different "
                   "filesystem.",
                   std::move(err));
    // Any errno not listed, or none at all, becomes FM_E_IO with the caller's fallback sentence.
    default:
      return Error(ops::kIO, fallback, std::move(err));
  }
}

// For chmod, EPERM or EACCES means the caller does not own the item, so it becomes FM_E_FORBIDDEN.
// Every other errno gets the general mapping.
error::Error classifyChmod(error::Error err) {
  const int e = err.FindErrno();
  if (e == EPERM || e == EACCES) {
    return Error(ops::kForbidden,
                 "You do not own that item, so its permissions cannot be changed. Files created "
                 "by another account or by the server itself are not yours to change.",
                 std::move(err));
  }
  return classify(std::move(err), "Those permissions could not be changed.");
}

// Walks the cause chain and counts only codes found in the ops table. appendAll uses this so that
// a reader error which already tells the panel what happened is returned as it is, not wrapped
// again.
bool alreadyCoded(const error::Error& err) {
  for (const error::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->IsCoded() && ops::IsKnownCode(e->Code())) return true;
  }
  return false;
}

}  // namespace internal

}  // namespace fswrite
