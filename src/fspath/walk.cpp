// The walker behind Root::Resolve and Root::ResolveEntry.
//
// The walker stands in one directory at a time (a held descriptor plus the absolute path it was
// reached by) and moves only by openat relative to that descriptor. A link is read once, through
// its own path-only descriptor, and the walker follows exactly the target it read, so a link
// swapped concurrently can never make the recorded target and the followed one differ. Stepping
// up may leave the root; nothing stops the walk there, but every result is checked by name
// (withinRoot) and by device and inode (assertBeneath) before it is returned.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fspath/errors.h"
#include "fspath/internal/root_state.h"
#include "fspath/internal/sys.h"
#include "fspath/path.h"
#include "fspath/root.h"
#include "fspath/token.h"

namespace fspath::internal {

namespace {

constexpr size_t kMaxComponents = 64;
constexpr int kMaxSteps = 4096;
constexpr int kMaxHops = 40;
constexpr int kMaxUpSteps = 1024;

// A step down never follows a link; a step up, the containment proof and the filesystem root are
// opened path-only too, so traversal needs search permission only and never opens contents.
constexpr int kDownFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kUpFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

constexpr std::string_view kOutside = "That path leads outside your account and cannot be opened.";
constexpr std::string_view kGone = "That file or folder no longer exists.";
constexpr std::string_view kFolderNotOpened = "That folder could not be opened.";
constexpr std::string_view kFolderNotRead = "That folder could not be read.";

bool withinRoot(std::string_view p, std::string_view real) {
  if (!p.starts_with(real)) return false;
  return p.size() == real.size() || p[real.size()] == '/';
}

size_t componentCount(std::string_view rel) {
  if (rel.empty()) return 0;
  size_t n = 1;
  for (const char c : rel) n += c == '/' ? 1 : 0;
  return n;
}

// What the last component resolved to; moved into the Path once every check has passed.
struct Leaf {
  fd::UniqueFd leafFD;
  struct stat st {};
  std::optional<std::string> leafName;
  fd::UniqueFd linkFD;
  fd::UniqueFd linkParentFD;
  std::string linkName;
  std::string linkTarget;
  struct stat linkSt {};
  bool linkOnly = false;
};

bool isMissing(const error::Error& e) { return e.Errno() == ENOENT || e.Errno() == ENOTDIR; }

// The last component of a link target once empty and "." components are dropped, and everything
// before it. `last` is empty when the target has no such component.
struct TargetSplit {
  std::string_view prefix;
  std::string_view last;
};

TargetSplit splitTarget(std::string_view target) {
  std::string_view rest = target;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.rfind('/');
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view comp = rest.substr(start);
    if (comp.empty()) break;
    if (comp != ".") return {target.substr(0, start), comp};
    rest = rest.substr(0, start);
  }
  return {target, {}};
}

// Components still to walk, innermost expansion on top. Each frame owns the text it reads from.
struct Frame {
  std::string text;
  size_t pos = 0;
};

// The next component to walk (empty and "." are skipped), or false when the work is done.
bool nextComponent(std::vector<Frame>& work, std::string& out) {
  while (!work.empty()) {
    Frame& f = work.back();
    if (f.pos >= f.text.size()) {
      work.pop_back();
      continue;
    }
    const size_t slash = f.text.find('/', f.pos);
    const size_t end = slash == std::string::npos ? f.text.size() : slash;
    out.assign(f.text, f.pos, end - f.pos);
    f.pos = end + (slash == std::string::npos ? 0 : 1);
    if (out.empty() || out == ".") continue;
    return true;
  }
  return false;
}

class Walker {
 public:
  Walker(const RootState& root, fd::UniqueFd fd) : root_(root), fd_(std::move(fd)), path_(root.real) {}

  int FD() const { return fd_.Get(); }
  fd::UniqueFd TakeFD() { return std::move(fd_); }
  const std::string& PathString() const { return path_; }
  bool InsideByName() const { return withinRoot(path_, root_.real); }

  // Walks every component of `text` ("..", names, links followed).
  error::Result<void> Enter(std::string text) {
    std::vector<Frame> work;
    work.push_back(Frame{std::move(text), 0});
    std::string comp;
    while (nextComponent(work, comp)) {
      if (++steps_ > kMaxSteps) return Error(kTooDeep, "That path is nested too deeply.");
      if (comp == "..") {
        if (auto up = stepUp(); !up) return up;
        continue;
      }
      auto next = openAt(fd_.Get(), comp, kDownFlags);
      if (!next) {
        if (isMissing(next.error())) return escapedOrMissing();
        return Error(kIO, kFolderNotOpened, std::move(next.error()));
      }
      auto st = statFD(next->Get());
      if (!st) return Error(kIO, kFolderNotRead, std::move(st.error()));
      if (S_ISLNK(st->st_mode)) {
        auto target = expand(next->Get(), nullptr);
        if (!target) return target.error();
        work.push_back(Frame{std::move(*target), 0});
        continue;
      }
      if (!S_ISDIR(st->st_mode)) return escapedOrMissing();
      setDir(std::move(*next), comp);
    }
    return error::Ok();
  }

  // Resolves the last component (follow or entry mode) into `out`.
  error::Result<void> ResolveLeaf(std::string name, bool entryMode, Leaf& out) {
    while (true) {
      if (++steps_ > kMaxSteps) return Error(kTooDeep, "That path is nested too deeply.");
      auto entry = openAt(fd_.Get(), name, kDownFlags);
      if (!entry) {
        if (isMissing(entry.error())) return escapedOrMissing();
        return Error(kIO, "That file could not be opened.", std::move(entry.error()));
      }
      auto st = statFD(entry->Get());
      if (!st) return Error(kIO, "That file could not be read.", std::move(st.error()));
      if (!S_ISLNK(st->st_mode)) {
        out.leafFD = std::move(*entry);
        out.st = *st;
        out.leafName = std::move(name);
        return error::Ok();
      }
      const bool first = !out.linkFD.IsValid();
      if (first) {
        auto parent = dupFD(fd_.Get());
        if (!parent) return Error(kIO, kFolderNotOpened, std::move(parent.error()));
        auto target = readTarget(entry->Get());
        if (!target) return target.error();
        out.linkParentFD = std::move(*parent);
        out.linkTarget = std::move(*target);
        out.linkName = name;
        out.linkSt = *st;
        out.linkFD = std::move(*entry);
      }
      if (entryMode) {
        out.linkOnly = true;
        return error::Ok();
      }
      // A later link of the chain is read through its own descriptor, then closed.
      auto target = expand(entry->Get(), first ? &out.linkTarget : nullptr);
      entry->Reset();
      if (!target) return target.error();
      const TargetSplit split = splitTarget(*target);
      if (split.last.empty() || split.last == "..") {
        // The path denotes the directory the expansion ends in, reached as a whole.
        if (auto walked = Enter(std::move(*target)); !walked) return walked;
        out.leafName.reset();
        return error::Ok();
      }
      std::string last(split.last);
      if (auto walked = Enter(std::string(split.prefix)); !walked) return walked;
      name = std::move(last);
    }
  }

  // Counts one link and returns its target: `recorded` when the target was already read (the
  // link recorded at the leaf), else read now through the link's own descriptor. An absolute
  // target moves the walker to the filesystem root first.
  error::Result<std::string> expand(int linkFD, const std::string* recorded) {
    if (++hops_ > kMaxHops) return Error(kSymlink, "That path follows too many symbolic links.");
    std::string target;
    if (recorded != nullptr) {
      target = *recorded;
    } else {
      auto read = readTarget(linkFD);
      if (!read) return read.error();
      target = std::move(*read);
    }
    if (target.front() == '/') {
      if (auto slash = toSlash(); !slash) return slash.error();
    }
    return target;
  }

  error::Result<std::string> readTarget(int linkFD) {
    auto target = readLinkAt(linkFD, "");
    if (!target) return Error(kNotFound, kGone, std::move(target.error()));
    if (target->empty()) return Error(kNotFound, kGone);
    return std::move(*target);
  }

  error::Error escapedOrMissing() const {
    if (InsideByName()) return Error(kNotFound, kGone);
    return Error(kSymlink, kOutside);
  }

 private:
  error::Result<void> stepUp() {
    auto parent = openAt(fd_.Get(), "..", kUpFlags);
    if (!parent) return Error(kIO, kFolderNotOpened, std::move(parent.error()));
    const size_t slash = path_.rfind('/');
    path_.resize(slash == 0 ? 1 : slash);
    fd_ = std::move(*parent);
    return error::Ok();
  }

  error::Result<void> toSlash() {
    if (!slashFD_.IsValid()) {
      auto slash = openAt(AT_FDCWD, "/", kUpFlags);
      if (!slash) return Error(kIO, "That path could not be resolved.", std::move(slash.error()));
      slashFD_ = std::move(*slash);
    }
    auto copy = dupFD(slashFD_.Get());
    if (!copy) return Error(kIO, "That path could not be resolved.", std::move(copy.error()));
    fd_ = std::move(*copy);
    path_.assign(1, '/');
    return error::Ok();
  }

  void setDir(fd::UniqueFd dir, std::string_view name) {
    if (path_ != "/") path_.push_back('/');
    path_.append(name);
    fd_ = std::move(dir);
  }

  const RootState& root_;
  fd::UniqueFd fd_;
  std::string path_;
  int hops_ = 0;
  int steps_ = 0;
  fd::UniqueFd slashFD_;
};

// Proves that the directory `dirFD` lies beneath the root by walking ".." up to the root's device
// and inode. A directory moved out of the root after the walker entered it fails here.
error::Result<void> assertBeneath(int dirFD, const RootState& root) {
  auto cur = dupFD(dirFD);
  if (!cur) return Error(kIO, kFolderNotOpened, std::move(cur.error()));
  auto st = statFD(cur->Get());
  if (!st) return Error(kIO, kFolderNotRead, std::move(st.error()));
  for (int round = 0; round < kMaxUpSteps; ++round) {
    if (st->st_dev == root.dev && st->st_ino == root.ino) return error::Ok();
    auto parent = openAt(cur->Get(), "..", kUpFlags);
    if (!parent) return Error(kSymlink, kOutside, std::move(parent.error()));
    auto parentSt = statFD(parent->Get());
    if (!parentSt) return Error(kIO, kFolderNotRead, std::move(parentSt.error()));
    if (sameFile(*parentSt, *st)) return Error(kSymlink, kOutside);  // the top of the filesystem
    *cur = std::move(*parent);
    st = std::move(parentSt);
  }
  return Error(kSymlink, kOutside);
}

}  // namespace

error::Result<Path> resolve(const std::shared_ptr<const RootState>& root, std::string_view token,
                            bool entryMode) {
  if (!root || root->closed) return RootError("", "is closed");
  auto rel = DecodeToken(token);
  if (!rel) return rel.error();
  const size_t count = componentCount(*rel);
  if (count > kMaxComponents) return Error(kTooDeep, "That path is nested too deeply.");
  auto start = dupFD(root->fd.Get());
  if (!start) return Error(kIO, kFolderNotOpened, std::move(start.error()));
  Walker w(*root, std::move(*start));

  Leaf leaf;
  if (count > 0) {
    const size_t slash = rel->rfind('/');
    if (slash != std::string::npos) {
      if (auto walked = w.Enter(rel->substr(0, slash)); !walked) return walked.error();
    }
    if (!w.InsideByName()) return Error(kSymlink, kOutside);
    std::string last = slash == std::string::npos ? *rel : rel->substr(slash + 1);
    if (auto got = w.ResolveLeaf(std::move(last), entryMode, leaf); !got) return got.error();
  } else {
    auto self = dupFD(w.FD());
    if (!self) return Error(kIO, kFolderNotOpened, std::move(self.error()));
    leaf.leafFD = std::move(*self);
  }

  // The entry's name in the walker's directory: the link itself in entry mode, else the leaf.
  const bool named = leaf.linkOnly || leaf.leafName.has_value();
  std::string abs = w.PathString();
  if (named) {
    if (abs != "/") abs.push_back('/');
    abs.append(leaf.linkOnly ? leaf.linkName : *leaf.leafName);
  }
  if (!withinRoot(abs, root->real)) return Error(kSymlink, kOutside);
  if (auto beneath = assertBeneath(w.FD(), *root); !beneath) return beneath.error();
  std::string resolvedRel = abs.size() == root->real.size() ? std::string()
                                                              : abs.substr(root->real.size() + 1);
  if (componentCount(resolvedRel) > kMaxComponents) {
    return Error(kTooDeep, "That path is nested too deeply.");
  }

  Path p;
  p.root_ = root;
  p.traversed_ = *rel != resolvedRel;
  p.rel_ = std::move(*rel);
  p.resolvedRel_ = std::move(resolvedRel);
  p.abs_ = std::move(abs);
  p.leafFD_ = std::move(leaf.leafFD);
  p.st_ = leaf.st;
  p.leafName_ = std::move(leaf.leafName);
  p.linkFD_ = std::move(leaf.linkFD);
  p.linkParentFD_ = std::move(leaf.linkParentFD);
  p.linkName_ = std::move(leaf.linkName);
  p.linkTarget_ = std::move(leaf.linkTarget);
  p.linkSt_ = leaf.linkSt;
  p.linkOnly_ = leaf.linkOnly;
  if (named) {
    p.parentFD_ = w.TakeFD();
    return p;
  }
  if (!p.leafFD_.IsValid()) {
    auto self = dupFD(w.FD());
    if (!self) return Error(kIO, kFolderNotOpened, std::move(self.error()));
    p.leafFD_ = std::move(*self);
  }
  auto st = statFD(p.leafFD_.Get());
  if (!st) return Error(kIO, kFolderNotRead, std::move(st.error()));
  p.st_ = *st;
  return p;
}

}  // namespace fspath::internal
