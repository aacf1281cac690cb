/*
 * Implements Path, Ref and Dest on top of the descriptors the resolver filled in. The checks run
 * before acting stat the entry again without following links and compare device, inode and file
 * type with what was recorded. Opening content goes through /proc/self/fd of the path-only leaf
 * descriptor instead of looking up a name. Child and Dest build new relative paths from Rel() and
 * cap them at 64 components. A Dest uses the Path's leaf descriptor as its folder descriptor.
 * After Close, the checks and the openers report the path as no longer open.
 */
#include "fspath/path.h"

#include <fcntl.h>

#include <string>

#include "fspath/display.h"
#include "fspath/internal/sys.h"

namespace fspath {

namespace {

constexpr size_t kMaxComponents = 64;
constexpr std::string_view kNoLongerOpen = "That path is no longer open.";
constexpr std::string_view kGone = "That file or folder no longer exists.";
constexpr std::string_view kChanged =
    "That file changed while the operation was in progress. Please try again.";
constexpr std::string_view kNotAFolder = "That is not a folder.";

// Counts slashes plus one, so "a/b/c" gives 3 and the root's empty rel gives 0. This relies on rel
// having no empty components, which decoded tokens and join never produce.
size_t componentCount(std::string_view rel) {
  if (rel.empty()) return 0;
  size_t n = 1;
  for (const char c : rel) n += c == '/' ? 1 : 0;
  return n;
}

// Rejects only what would change which entry is meant. The name rules (control bytes, trailing
// dot) are not applied here.
bool plainComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// join("a/b", "c") gives "a/b/c"; join("", "c") gives "c", because the root's rel is empty.
std::string join(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out(rel);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

// abs_ is always absolute, so a slash is found; "/srv/u/a/b.txt" gives "b.txt", and the root
// itself gives the last component of the root path.
std::string Path::NameBytes() const {
  const size_t slash = abs_.rfind('/');
  return slash == std::string::npos ? abs_ : abs_.substr(slash + 1);
}

// st_blocks counts 512-byte units whatever the filesystem block size is, so 8 blocks give 4096
// bytes. When a link was recorded, the link's own stat is used even in follow mode, where st_
// describes the target.
int64_t Path::EntryBlocks() const {
  const struct stat& entry = linkFD_.IsValid() ? linkSt_ : st_;
  return static_cast<int64_t>(entry.st_blocks) * 512;
}

int64_t Path::EntryMtime() const {
  const struct stat& entry = linkFD_.IsValid() ? linkSt_ : st_;
  return static_cast<int64_t>(entry.st_mtim.tv_sec);
}

// Later calls return at once. Reset releases each descriptor without reporting anything, and the
// recorded names and stats stay readable.
error::Result<void> Path::Close() {
  if (closed_) return error::Ok();
  closed_ = true;
  leafFD_.Reset();
  parentFD_.Reset();
  linkFD_.Reset();
  linkParentFD_.Reset();
  return error::Ok();
}

std::string Path::Display() const { return DisplayName(NameBytes()); }

// A default Path has no root and counts as no longer open. An entry-mode link has no leaf
// descriptor and is reported as gone.
error::Result<void> Path::AssertUnchanged() const {
  if (closed_ || !root_) return Error(kIO, kNoLongerOpen);
  if (!leafFD_.IsValid()) return Error(kNotFound, kGone);
  // By name when there is one: the descriptor alone would still see a file renamed away.
  auto now = parentFD_.IsValid() && leafName_ ? internal::statAt(parentFD_.Get(), *leafName_)
                                              : internal::statFD(leafFD_.Get());
  // A failed stat, for example ENOENT after the entry was renamed away, is reported as a race with
  // the system error as its cause.
  if (!now) return Error(kRace, kChanged, std::move(now.error()));
  // Only device, inode and the S_IFMT bits are compared, so a content change or chmod still
  // passes.
  if (!internal::sameFileAndType(*now, st_)) return Error(kRace, kChanged);
  return error::Ok();
}

// Both checks must pass: the name must still be the same link inode, and its target text must
// equal the recorded linkTarget_.
error::Result<void> Path::AssertLinkUnchanged() const {
  if (closed_ || !linkFD_.IsValid()) return Error(kIO, "That path is not a symbolic link.");
  auto now = internal::statAt(linkParentFD_.Get(), linkName_);
  if (!now) return Error(kRace, kChanged, std::move(now.error()));
  if (!internal::sameFileAndType(*now, linkSt_)) return Error(kRace, kChanged);
  auto target = internal::readLinkAt(linkParentFD_.Get(), linkName_);
  if (!target) return Error(kRace, kChanged, std::move(target.error()));
  if (*target != linkTarget_) return Error(kRace, kChanged);
  return error::Ok();
}

// O_PATH descriptors cannot be read, so the caller's flags open a new descriptor through the magic
// link. This needs /proc mounted.
error::Result<OpenFile> Path::reopen(int flags) const {
  if (closed_ || !root_) return Error(kIO, kNoLongerOpen);
  if (!leafFD_.IsValid()) return Error(kNotFound, kGone);
  // The magic link of the path-only descriptor reaches the same object with the worker's own
  // permission checks, without looking up any name again.
  auto file = internal::openAt(AT_FDCWD, "/proc/self/fd/" + std::to_string(leafFD_.Get()), flags);
  if (!file) return Error(kIO, "That file could not be opened.", std::move(file.error()));
  return OpenFile{std::move(*file), abs_};
}

// For a link itself st_ is zeroed, so IsDir() is false and it gets "That is not a folder.".
error::Result<OpenFile> Path::OpenDir() const {
  if (!IsDir()) return Error(kNotFound, kNotAFolder);
  return reopen(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

error::Result<OpenFile> Path::OpenRead() const { return reopen(O_RDONLY | O_CLOEXEC); }

// Built from rel_ (what was asked), not resolvedRel_, so resolving the child walks the same links
// again. A 64-component rel rejects any child, since the child would have 65.
error::Result<Ref> Path::Child(std::string_view name) const {
  if (!plainComponent(name)) return Error(kBadPath, "That path is not valid.");
  if (componentCount(rel_) + 1 > kMaxComponents) {
    return Error(kTooDeep, "That path is nested too deeply.");
  }
  return Ref(root_, join(rel_, name));
}

// The returned Dest keeps `this`, so this Path must stay alive and must not be moved while the
// Dest is in use.
error::Result<fspath::Dest> Path::Dest(std::string_view name, Purpose purpose) const {
  if (closed_ || !root_) return Error(kIO, kNoLongerOpen);
  if (!IsDir()) return Error(kNotFound, kNotAFolder);
  if (auto valid = ValidateName(name, purpose); !valid) return valid.error();
  if (componentCount(rel_) + 1 > kMaxComponents) {
    return Error(kTooDeep, "That path is nested too deeply.");
  }
  return fspath::Dest(this, std::string(name));
}

// The token is re-encoded from rel_ and decoded again by resolve, so a Ref passes exactly the
// checks of a token from the panel.
error::Result<Path> Ref::Resolve() const { return internal::resolve(root_, Token(), false); }

error::Result<Path> Ref::ResolveEntry() const { return internal::resolve(root_, Token(), true); }

// A missing Dest (null dir_) gives the token of the bare name.
std::string Dest::Token() const {
  return EncodeToken(join(dir_ == nullptr ? std::string_view() : std::string_view(dir_->Rel()),
                          name_));
}

error::Result<bool> Dest::Exists() const { return nameTaken(DirFD(), name_); }

// The new Dest shares the same borrowed folder. Because nothing is reserved, another process can
// take the name before the entry is created.
error::Result<fspath::Dest> Dest::Uniquify() const {
  auto free = UniquifyIn(DirFD(), name_);
  if (!free) return free.error();
  return fspath::Dest(dir_, std::move(*free));
}

}  // namespace fspath
