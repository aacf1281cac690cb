// fspath paths: a resolved Path is a pinned handle. It holds path-only descriptors of the entry
// and of the directory that contains it, so later steps act on the very object that was resolved
// or notice that it was swapped (AssertUnchanged, AssertLinkUnchanged, run just before acting).
// A Path owns up to four descriptors (leaf, parent, link, link's parent) until Close or
// destruction; it is movable, not copyable, and not thread-safe. Ref names a path not yet
// resolved; Dest names a new entry in a resolved folder and borrows that Path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "fd/unique_fd.h"
#include "fspath/errors.h"
#include "fspath/name.h"
#include "fspath/root.h"
#include "fspath/token.h"

namespace fspath {

class Dest;
class Ref;

// A file opened from a Path, named by the Path's absolute path for messages. Owned by the caller.
struct OpenFile {
  fd::UniqueFd fd;
  std::string name;
};

class Path {
 public:
  Path() = default;  // a missing path: every operation that needs descriptors fails
  Path(Path&&) noexcept = default;
  Path& operator=(Path&&) noexcept = default;
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  ~Path() = default;  // the descriptors close themselves

  const std::string& Rel() const { return rel_; }                  // what the caller asked for
  const std::string& ResolvedRel() const { return resolvedRel_; }  // what was reached
  const std::string& Abs() const { return abs_; }
  int FD() const { return leafFD_.Get(); }  // path-only; -1 for a link itself
  bool HasResolvedLeaf() const { return leafFD_.IsValid(); }
  int ParentFD() const { return parentFD_.Get(); }
  const std::optional<std::string>& LeafName() const { return leafName_; }
  int LinkFD() const { return linkFD_.Get(); }
  int LinkParentFD() const { return linkParentFD_.Get(); }
  const std::string& LinkName() const { return linkName_; }
  const std::string& LinkTarget() const { return linkTarget_; }
  const struct stat& Stat() const { return st_; }  // zero for a link itself
  const struct stat& LinkStat() const { return linkSt_; }
  bool IsDir() const { return S_ISDIR(st_.st_mode); }
  bool IsRegular() const { return S_ISREG(st_.st_mode); }
  bool IsLink() const { return linkFD_.IsValid(); }
  bool LinkOnly() const { return linkOnly_; }
  bool TraversedSymlink() const { return traversed_; }
  std::string Token() const { return EncodeToken(rel_); }
  // The last component of Abs(): the name of what was reached.
  std::string NameBytes() const;
  // Allocated bytes of the entry (the link itself when one was met at the leaf).
  int64_t EntryBlocks() const;
  // Modification time of the entry, whole seconds.
  int64_t EntryMtime() const;

  // Closes the descriptors (leaf, parent, link, link's parent) on the first call. Always succeeds.
  error::Result<void> Close();
  // NameBytes() as display text.
  std::string Display() const;

  // The entry is still the one resolved: the name in the pinned parent (or the leaf descriptor
  // when there is no name) still has the same device, inode and file type. Errors: FM_E_IO "That
  // path is no longer open."; FM_E_NOT_FOUND for a link itself; FM_E_RACE.
  error::Result<void> AssertUnchanged() const;
  // The recorded link's name still denotes the same link with the same target. Errors: FM_E_IO
  // "That path is not a symbolic link."; FM_E_RACE.
  error::Result<void> AssertLinkUnchanged() const;

  // The folder opened for listing (through /proc/self/fd, never by name). Errors: FM_E_NOT_FOUND
  // "That is not a folder."; FM_E_IO; FM_E_NOT_FOUND for a link itself.
  error::Result<OpenFile> OpenDir() const;
  // The entry opened read-only with the worker's own permission checks. No type check: callers
  // that need a regular file check IsRegular() first (a FIFO would block here).
  error::Result<OpenFile> OpenRead() const;

  // A reference to the child `name` (one plain component) of this path, built from Rel().
  // Errors: FM_E_BAD_PATH, FM_E_TOO_DEEP.
  error::Result<Ref> Child(std::string_view name) const;
  // Where a new entry `name` would go in this folder. The Dest borrows this Path.
  // Errors: FM_E_IO (closed), FM_E_NOT_FOUND "That is not a folder.", the name rule error,
  // FM_E_TOO_DEEP.
  error::Result<fspath::Dest> Dest(std::string_view name, Purpose purpose) const;

 private:
  friend error::Result<Path> internal::resolve(const std::shared_ptr<const internal::RootState>&,
                                               std::string_view, bool);

  error::Result<OpenFile> reopen(int flags) const;

  std::shared_ptr<const internal::RootState> root_;
  std::string rel_;
  std::string resolvedRel_;
  std::string abs_;
  fd::UniqueFd parentFD_;
  std::optional<std::string> leafName_;
  fd::UniqueFd leafFD_;
  struct stat st_ {};
  fd::UniqueFd linkFD_;
  fd::UniqueFd linkParentFD_;
  std::string linkName_;
  std::string linkTarget_;
  struct stat linkSt_ {};
  bool linkOnly_ = false;
  bool traversed_ = false;
  bool closed_ = false;
};

// A relative path below a root, not yet resolved. Resolving goes through the same token checks as
// a token from the panel.
class Ref {
 public:
  const std::string& Rel() const { return rel_; }
  std::string Token() const { return EncodeToken(rel_); }
  error::Result<Path> Resolve() const;
  error::Result<Path> ResolveEntry() const;

 private:
  friend class Path;
  Ref(std::shared_ptr<const internal::RootState> root, std::string rel)
      : root_(std::move(root)), rel_(std::move(rel)) {}

  std::shared_ptr<const internal::RootState> root_;
  std::string rel_;
};

// A new entry's place: a resolved folder (borrowed: the Dest must not outlive it) and a validated
// name. Owns no descriptor.
class Dest {
 public:
  Dest() = default;  // a missing destination
  const Path* Dir() const { return dir_; }
  const std::string& Name() const { return name_; }
  int DirFD() const { return dir_ == nullptr ? -1 : dir_->FD(); }
  // The token the new entry will have.
  std::string Token() const;
  // Whether the name is taken now (a dangling link counts). Errors: FM_E_IO.
  error::Result<bool> Exists() const;
  // A Dest in the same folder with a free name (name-2, name-3, ...). Reserves nothing.
  error::Result<fspath::Dest> Uniquify() const;

 private:
  friend class Path;
  Dest(const Path* dir, std::string name) : dir_(dir), name_(std::move(name)) {}

  const Path* dir_ = nullptr;
  std::string name_;
};

}  // namespace fspath
