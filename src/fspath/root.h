// fspath root: the account root, opened once per operation, and the confined resolution of entry
// tokens beneath it. Every component is opened path-only (O_PATH | O_NOFOLLOW) relative to the
// directory held before it; symbolic links are read through their own descriptor and followed by
// the resolver itself (at most 40 per resolution), so it always knows where it stands. A result
// is accepted only if its path lies inside the root by name and its directory lies beneath the
// root by device and inode, which defeats "..", links that point outside and renames between the
// steps. All descriptors are close-on-exec and owned; a failed call leaves none open. Not
// thread-safe: one operation, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"
#include "fspath/internal/root_state.h"

namespace fspath {

class Path;
class Root;

// Opens the account root at `real`, which must be an absolute, canonical path without links.
// Errors: a RootError ("account root <real>: <message>") with one of the messages "must not be
// empty", "must be an absolute path", "must not be the filesystem root", "must not end in a
// slash", "must not contain a null byte", "must be canonical", "does not exist or is not readable",
// "is not canonical (it resolves to <path>)", "is not an openable directory", "could not be
// stat'ed", "is not a directory". A RootError carries no FM_E_ code: the client sees an internal
// error.
error::Result<Root> OpenRoot(std::string_view real);

// The kind of every RootError.
inline constexpr std::string_view kRootErrorKind = "fspath.root";
// A failure of opening or using the root: "account root " + path + ": " + message, plus ": " and
// the cause's text when there is a cause.
error::Error RootError(std::string_view path, std::string_view message);
error::Error RootError(std::string_view path, std::string_view message, error::Error cause);

// The open account root. Movable; closes its descriptor when destroyed. Paths resolved from it
// may outlive it: once it is closed they can no longer resolve references.
class Root {
 public:
  Root() = default;  // a missing root: resolution fails with "account root : is closed"
  Root(Root&& other) noexcept = default;
  Root& operator=(Root&& other) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  const std::string& Real() const;  // empty for a missing root
  int FD() const;                   // borrowed; -1 once closed
  uint64_t Dev() const;
  uint64_t Ino() const;

  // Closes the descriptor on the first call and reports close(2)'s result; later calls and a
  // missing root succeed.
  error::Result<void> Close();

  // Resolves `token` in follow mode: a link at the last component is followed (and the first such
  // link is recorded in the Path's link fields). Errors: RootError "is closed"; FM_E_BAD_PATH,
  // FM_E_TOO_DEEP (over 64 components before or after resolution, over 4096 steps),
  // FM_E_SYMLINK (outside the root, or over 40 links), FM_E_NOT_FOUND, FM_E_IO.
  error::Result<Path> Resolve(std::string_view token) const;
  // As Resolve, but a link at the last component is not followed: the Path denotes the link
  // itself (LinkOnly). Links before the last component are followed.
  error::Result<Path> ResolveEntry(std::string_view token) const;

 private:
  friend error::Result<Root> OpenRoot(std::string_view real);
  explicit Root(std::shared_ptr<internal::RootState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::RootState> state_;
};

}  // namespace fspath
