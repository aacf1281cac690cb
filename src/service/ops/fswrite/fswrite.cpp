/*
 * Implements the write primitives on pinned paths. New contents go to a hidden, randomly named
 * temporary file in the target folder, get their final mode and are flushed. They are then
 * published, either by hard link, which never overwrites, or by rename after the handle is checked
 * again; the folder is then flushed. Remove, rename and chmod act on an Addr, whose Check verifies
 * the pinned path or link again just before the system call. Failures pass through classify, so
 * callers receive FM_E_ codes.
 */
#include "service/ops/fswrite/fswrite.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>

#include "service/ops/errcode.h"
#include "service/ops/fswrite/internal/classify.h"
#include "service/ops/fswrite/internal/sys.h"

namespace fswrite {

namespace {

using internal::classify;

constexpr std::string_view kNotCompleted = "That operation could not be completed.";
constexpr std::string_view kNoLongerOpen = "That path is no longer open.";
constexpr std::string_view kHomeFolder = "The account's home folder cannot be changed.";
constexpr std::string_view kExists = "Something with that name already exists.";

constexpr size_t kCopyBuffer = 65536;
// Open draws at most this many names; an EEXIST on the last draw is returned as an error.
constexpr int kTempAttempts = 8;
constexpr std::string_view kTempPrefix = ".ovk-fm-tmp-";
constexpr std::string_view kNotWritten = "That file could not be written.";

// Makes the folder's entries durable: after a publish, a rename or a new folder or link.
error::Result<void> syncDir(int dirFD) {
  constexpr std::string_view kNotSynced = "That folder could not be synchronised to disk.";
  auto dir = internal::openAt(dirFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return classify(std::move(dir.error()), kNotSynced);
  if (::fsync(dir->Get()) != 0) return classify(error::Error::Sys(errno), kNotSynced);
  // The close result is checked as well, so success is reported only when the open, the flush and
  // the close have all succeeded.
  if (dir->Close() != 0) return classify(error::Error::Sys(errno), kNotSynced);
  return error::Ok();
}

// The hidden temporary file that new contents are written to. Whatever happens, the destructor
// closes it and removes its name unless it was renamed over the target, so a failed write leaves
// nothing behind.
class TempFile {
 public:
  explicit TempFile(int dirFD) : dirFD_(dirFD) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The descriptor is released first; the name is then removed only if Open created it and no
  // publish has taken it over.
  ~TempFile() {
    file_.Reset();
    // Best effort: the name is ours and random, and an error here changes nothing for the caller.
    if (!name_.empty() && !tempGone_) (void)internal::unlinkAt(dirFD_, name_, 0);
  }

  // Creates ".ovk-fm-tmp-" + 16 random hex digits, 0600, exclusively; a collision draws again.
  error::Result<void> Open() {
    static constexpr char kHex[] = "0123456789abcdef";
    // Each draw takes 8 random bytes and produces 16 hex digits. Each byte gives two digits, high
    // nibble first, so byte 0x3f adds "3f".
    for (int attempt = 1;; ++attempt) {
      unsigned char random[8];
      if (auto drawn = internal::randomBytes(random, sizeof random); !drawn) {
        return Error(ops::kInternal, kNotWritten, std::move(drawn.error()));
      }
      std::string name(kTempPrefix);
      for (const unsigned char b : random) {
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 0xF]);
      }
      // O_EXCL and O_NOFOLLOW mean an existing file or link under the drawn name is never opened.
      // Mode 0600 keeps the partial contents private to the owner until Finish sets the final
      // mode.
      auto file = internal::openAt(dirFD_, name,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (file) {
        file_ = std::move(*file);
        name_ = std::move(name);
        return error::Ok();
      }
      // Only a name collision draws again; any other open failure ends the loop at once.
      if (file.error().Errno() != EEXIST || attempt == kTempAttempts) {
        return classify(std::move(file.error()), kNotWritten);
      }
    }
  }

  // Copies the source into the file through one 64 KiB buffer; returns the byte count.
  error::Result<int64_t> Fill(payload::Reader& source) {
    const auto buf = std::make_unique<char[]>(kCopyBuffer);
    int64_t total = 0;
    while (true) {
      auto n = source.Read(std::span<char>(buf.get(), kCopyBuffer));
      // A count larger than the buffer is rejected, since the write below would otherwise read
      // past buf.
      if (!n || *n > kCopyBuffer) {
        auto cause = n ? error::Error::Plain("fswrite: source overran the buffer")
                       : std::move(n.error());
        return Error(ops::kIO, "The data being written did not arrive completely.",
                     std::move(cause));
      }
      if (*n == 0) return total;
      auto written = internal::writeAll(file_.Get(), std::string_view(buf.get(), *n), -1);
      if (!written) return classify(std::move(written.error()), kNotWritten);
      total += static_cast<int64_t>(*n);
    }
  }

  // Sets exactly `mode` & 07777 (the umask does not apply), flushes, stats and closes the file.
  // The mode is set before the flush so that it is as durable as the contents.
  error::Result<struct stat> Finish(mode_t mode) {
    if (::fchmod(file_.Get(), mode & 07777) != 0) {
      return classify(error::Error::Sys(errno), kNotWritten);
    }
    if (::fsync(file_.Get()) != 0) return classify(error::Error::Sys(errno), kNotWritten);
    auto st = internal::statFD(file_.Get());
    if (!st) return classify(std::move(st.error()), kNotWritten);
    if (file_.Close() != 0) return classify(error::Error::Sys(errno), kNotWritten);
    return *st;
  }

  // Publishes under `name` in the same folder by hard link, which fails with EEXIST instead of
  // replacing anything; then drops the temporary name.
  error::Result<void> PublishExclusive(std::string_view name) {
    // If the final name already exists, the link fails with EEXIST and classify maps it to
    // FM_E_EXISTS. The temporary is then removed by the destructor.
    auto linked = internal::linkAt(dirFD_, name_, dirFD_, name);
    if (!linked) return classify(std::move(linked.error()), "That file could not be created.");
    // Removed before the folder is flushed, so a crash after the flush leaves no temporary.
    if (internal::unlinkAt(dirFD_, name_, 0)) tempGone_ = true;
    return error::Ok();
  }

  // Runs `check`, then renames the file over `name` (atomic replace).
  template <class Check>
  error::Result<void> PublishReplacing(std::string_view name, Check check) {
    // The check runs immediately before the rename so that the target is verified as late as
    // possible.
    if (auto checked = check(); !checked) return checked;
    auto renamed = internal::renameAt(dirFD_, name_, dirFD_, name);
    if (!renamed) return classify(std::move(renamed.error()), "That file could not be saved.");
    // The temporary name has now become the target, so the destructor must not unlink it.
    tempGone_ = true;
    return error::Ok();
  }

 private:
  int dirFD_;
  // Stays empty until Open succeeds, which keeps the destructor from unlinking anything after a
  // failed Open.
  std::string name_;
  fd::UniqueFd file_;
  bool tempGone_ = false;
};

// Where a primitive acts: a directory, a name in it, and the handle's check to run just before.
struct Addr {
  // The descriptor is borrowed from the path or destination. name views storage in the path, so an
  // Addr must not outlive it.
  int dirFD = -1;
  std::string_view name;
  const fspath::Path* path = nullptr;
  // Selects which assertion Check runs: the link's, or the resolved leaf's.
  bool link = false;

  error::Result<void> Check() const {
    return link ? path->AssertLinkUnchanged() : path->AssertUnchanged();
  }
};

// The entry itself: the link met at the leaf when there was one, otherwise the leaf.
error::Result<Addr> entryAddr(const fspath::Path& path) {
  if (path.IsLink()) {
    if (path.LinkParentFD() < 0 || path.LinkName().empty()) {
      return Error(ops::kIO, "That link could not be addressed.");
    }
    return Addr{path.LinkParentFD(), path.LinkName(), &path, true};
  }
  if (!path.HasResolvedLeaf()) return Error(ops::kIO, kNoLongerOpen);
  // A path with no parent descriptor or no leaf name has no entry to act on, and is answered as
  // the home folder.
  if (path.ParentFD() < 0 || !path.LeafName()) return Error(ops::kIO, kHomeFolder);
  return Addr{path.ParentFD(), *path.LeafName(), &path, false};
}

// Always the leaf: the file a link points to, never the link.
error::Result<Addr> targetAddr(const fspath::Path& path) {
  // For a link whose target did not resolve, there is no file to write through it.
  if (!path.HasResolvedLeaf()) {
    return Error(ops::kNotFound, "That link does not point at a file that can be saved.");
  }
  if (path.ParentFD() < 0 || !path.LeafName()) return Error(ops::kIO, kHomeFolder);
  return Addr{path.ParentFD(), *path.LeafName(), &path, false};
}

// Runs the steps in order: open, fill, finish, publish by link, then flush the folder. An early
// return leaves cleanup of the temporary to the TempFile destructor.
error::Result<Written> create(const fspath::Dest& dest, payload::Reader& source, mode_t mode) {
  if (dest.Dir() == nullptr) return Error(ops::kInternal, kNotCompleted);
  TempFile temp(dest.DirFD());
  if (auto opened = temp.Open(); !opened) return opened.error();
  auto bytes = temp.Fill(source);
  if (!bytes) return bytes.error();
  auto st = temp.Finish(mode);
  if (!st) return st.error();
  if (auto published = temp.PublishExclusive(dest.Name()); !published) return published.error();
  if (auto synced = syncDir(dest.DirFD()); !synced) return synced.error();
  return Written{*bytes, *st};
}

// Through a link, targetAddr writes the file it points at and leaves the link in place. The
// temporary sits in that file's folder so that the rename stays within one directory.
error::Result<Written> replace(const fspath::Path& path, payload::Reader& source) {
  auto addr = targetAddr(path);
  if (!addr) return addr.error();
  if (!path.IsRegular()) return Error(ops::kIO, "Only a regular file can be saved.");
  TempFile temp(addr->dirFD);
  if (auto opened = temp.Open(); !opened) return opened.error();
  auto bytes = temp.Fill(source);
  if (!bytes) return bytes.error();
  // The existing permission bits carry over; a file that was 0640 is still 0640 after the replace.
  auto st = temp.Finish(path.Stat().st_mode & 07777);
  if (!st) return st.error();
  if (auto published = temp.PublishReplacing(addr->name, [&] { return addr->Check(); });
      !published) {
    return published.error();
  }
  if (auto synced = syncDir(addr->dirFD); !synced) return synced.error();
  return Written{*bytes, *st};
}

// These errnos are the ones treated as renameat2 lacking RENAME_NOREPLACE support, which sends the
// rename to the plain fallback.
bool lacksNoReplace(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

error::Result<void> renameFolder(const Addr& from, const fspath::Dest& dest) {
  if (auto check = from.Check(); !check) return check;
  // RENAME_NOREPLACE makes the kernel itself refuse an existing destination, in a single step.
  auto renamed = internal::renameAt2(from.dirFD, from.name, dest.DirFD(), dest.Name(),
                                     RENAME_NOREPLACE);
  if (renamed) return error::Ok();
  const int err = renamed.error().Errno();
  // An existing entry at the destination, including a non-empty folder or a non-folder, is
  // reported as FM_E_EXISTS.
  if (err == EEXIST || err == ENOTEMPTY || err == ENOTDIR) {
    return Error(ops::kExists, kExists, std::move(renamed.error()));
  }
  if (!lacksNoReplace(err)) return classify(std::move(renamed.error()), "That folder could not be moved.");
  // The filesystem cannot refuse to replace: look first, check again, then rename plainly.
  auto exists = dest.Exists();
  if (!exists) return exists.error();
  if (*exists) return Error(ops::kExists, kExists);
  if (auto check = from.Check(); !check) return check;
  auto plain = internal::renameAt(from.dirFD, from.name, dest.DirFD(), dest.Name());
  if (!plain) return classify(std::move(plain.error()), "That folder could not be moved.");
  return error::Ok();
}

// Folders cannot be hard-linked, which is why RenameTo sends them to renameFolder instead. If the
// unlink fails, the item stays reachable under both names, and the error says so.
error::Result<void> renameOther(const Addr& from, const fspath::Dest& dest) {
  if (auto check = from.Check(); !check) return check;
  // A hard link never replaces an existing name (EEXIST), so nothing can be overwritten.
  auto linked = internal::linkAt(from.dirFD, from.name, dest.DirFD(), dest.Name());
  if (!linked) return classify(std::move(linked.error()), "That item could not be moved.");
  auto unlinked = internal::unlinkAt(from.dirFD, from.name, 0);
  if (!unlinked) {
    return classify(std::move(unlinked.error()),
                    "That item was copied to its new name but the old name could not be removed.");
  }
  return error::Ok();
}

}  // namespace

error::Result<Written> CreateBytes(const fspath::Dest& dest, std::string_view data, mode_t mode) {
  // Wraps the bytes as a reader, so byte and stream writes share one path.
  payload::BytesReader source(data);
  return create(dest, source, mode);
}

error::Result<Written> CreateStream(const fspath::Dest& dest, payload::Reader& source,
                                    mode_t mode) {
  return create(dest, source, mode);
}

error::Result<Written> ReplaceBytes(const fspath::Path& path, std::string_view data) {
  payload::BytesReader source(data);
  return replace(path, source);
}

error::Result<Written> ReplaceStream(const fspath::Path& path, payload::Reader& source) {
  return replace(path, source);
}

// Unlike Finish, mkdir is subject to the umask, so the new folder may end up with fewer bits than
// requested.
error::Result<void> MakeDir(const fspath::Dest& dest, mode_t mode) {
  if (dest.Dir() == nullptr) return Error(ops::kInternal, kNotCompleted);
  auto made = internal::mkdirAt(dest.DirFD(), dest.Name(), mode & 07777);
  if (!made) return classify(std::move(made.error()), "That folder could not be created.");
  return syncDir(dest.DirFD());
}

// Makes a new link at the destination with the same target text; the target itself is never
// resolved or copied. entryAddr is used here only to check the source link again.
error::Result<void> RecreateSymlink(const fspath::Path& source, const fspath::Dest& dest) {
  if (dest.Dir() == nullptr) return Error(ops::kInternal, kNotCompleted);
  auto addr = entryAddr(source);
  if (!addr) return addr.error();
  if (!source.IsLink()) return Error(ops::kIO, "That item is not a symbolic link.");
  if (source.LinkTarget().empty()) return Error(ops::kIO, "That link could not be read.");
  if (auto check = addr->Check(); !check) return check;
  auto made = internal::symlinkAt(source.LinkTarget(), dest.DirFD(), dest.Name());
  if (!made) return classify(std::move(made.error()), "That link could not be copied.");
  return syncDir(dest.DirFD());
}

error::Result<void> Remove(const fspath::Path& path) {
  auto addr = entryAddr(path);
  if (!addr) return addr.error();
  // A link is always removed as a link, even when it points at a folder.
  if (!path.IsLink() && path.IsDir()) return Error(ops::kIO, "That is a folder.");
  if (auto check = addr->Check(); !check) return check;
  auto removed = internal::unlinkAt(addr->dirFD, addr->name, 0);
  if (!removed) return classify(std::move(removed.error()), "That item could not be deleted.");
  return error::Ok();
}

error::Result<void> RemoveDir(const fspath::Path& path) {
  auto addr = entryAddr(path);
  if (!addr) return addr.error();
  if (path.IsLink()) {
    return Error(ops::kIO, "That is a link, not a folder. Delete the link itself.");
  }
  if (!path.IsDir()) return Error(ops::kIO, "That is not a folder.");
  if (auto check = addr->Check(); !check) return check;
  // AT_REMOVEDIR fails on a folder that still has entries. classify turns that ENOTEMPTY into
  // FM_E_EXISTS with "That folder is not empty."
  auto removed = internal::unlinkAt(addr->dirFD, addr->name, AT_REMOVEDIR);
  if (!removed) return classify(std::move(removed.error()), "That folder could not be deleted.");
  return error::Ok();
}

error::Result<void> RenameTo(const fspath::Path& path, const fspath::Dest& dest) {
  if (dest.Dir() == nullptr) return Error(ops::kInternal, kNotCompleted);
  auto addr = entryAddr(path);
  if (!addr) return addr.error();
  // The kind is judged on the entry itself, so a link to a folder moves by link and unlink, like a
  // file.
  const bool folder = !path.IsLink() && path.IsDir();
  auto moved = folder ? renameFolder(*addr, dest) : renameOther(*addr, dest);
  if (!moved) return moved;
  return syncDir(dest.DirFD());
}

// Returns the permission bits read back after the change, not the requested value.
error::Result<uint32_t> Chmod(const fspath::Path& path, int64_t mode) {
  if (path.IsLink()) {
    return Error(ops::kUnsupportedType,
                 "Permissions cannot be changed on a shortcut. Open the folder it points to and "
                 "change them on the file itself.");
  }
  if (!path.HasResolvedLeaf()) return Error(ops::kIO, kNoLongerOpen);
  if (path.ParentFD() < 0 || !path.LeafName()) return Error(ops::kIO, kHomeFolder);
  if (!path.IsDir() && !path.IsRegular()) {
    return Error(ops::kUnsupportedType, "Permissions can only be changed on a file or a folder.");
  }
  if (auto valid = ValidateMode(mode); !valid) return valid.error();
  // Owner read and execute are required on folders. For example, 0644 & 0500 gives 0400, so it is
  // refused, while 0755 & 0500 gives 0500, so it is accepted.
  if (path.IsDir() && (mode & 0500) != 0500) {
    return Error(ops::kBadRequest,
                 "A folder must stay readable and enterable by its owner, otherwise nothing "
                 "inside it could be opened again. Give the owner at least read and execute, for "
                 "example 0755.");
  }
  // The pinned object itself, not whatever the name means now.
  auto changed = internal::chmodPinned(path.FD(), static_cast<mode_t>(mode));
  if (!changed) return internal::classifyChmod(std::move(changed.error()));
  auto st = internal::statFD(path.FD());
  if (!st) {
    return classify(std::move(st.error()),
                    "Those permissions were changed, but could not be read back.");
  }
  return static_cast<uint32_t>(st->st_mode & 07777);
}

// The range check runs first, then the special-bit check. For example, 04755 is within 0..07777,
// but 04755 & 07000 gives 04000, so it is refused. 0777 passes both.
error::Result<void> ValidateMode(int64_t mode) {
  if (mode < 0 || mode > 07777) {
    return Error(ops::kBadRequest,
                 "Those permissions are not valid. Use three or four digits from 0 to 7, for "
                 "example 0644 for a file or 0755 for a folder.");
  }
  if ((mode & 07000) != 0) {
    return Error(ops::kBadRequest,
                 "The set-user-ID, set-group-ID and sticky permissions cannot be set here. Use a "
                 "value between 0000 and 0777.");
  }
  return error::Ok();
}

}  // namespace fswrite
