/*
 * Opens and checks the account root and implements Root's accessors, Close and the resolution
 * entry points. OpenRoot first applies pure shape rules. It then calls realpath and rejects any
 * path whose canonical form differs, then opens the directory with O_NOFOLLOW and records its
 * device and inode, which the resolver uses to prove containment. The state is shared through a
 * shared_ptr with every Path resolved from it. Closing the Root marks that shared state closed, so
 * later resolutions fail while existing Paths keep their own descriptors.
 */
#include "fspath/root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "fspath/internal/sys.h"
#include "fspath/path.h"

namespace fspath {

namespace {

// The shape rules of a root path, before any system call. Empty when the shape is right.
std::string_view shapeProblem(std::string_view real) {
  // The rules run in this order, so "" reports emptiness and "/" is caught before the
  // trailing-slash rule.
  if (real.empty()) return "must not be empty";
  if (real.front() != '/') return "must be an absolute path";
  if (real == "/") return "must not be the filesystem root";
  if (real.back() == '/') return "must not end in a slash";
  if (real.find('\0') != std::string_view::npos) return "must not contain a null byte";
  std::string_view rest = real.substr(1);
  // Splits on "/" one component at a time: "/srv//u" meets an empty component and "/srv/./u" meets
  // ".", and both are "must be canonical".
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    if (comp.empty() || comp == "." || comp == "..") return "must be canonical";
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

// With a null buffer realpath allocates the result, which must be released with free; errno is
// read before anything else can change it.
error::Result<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return error::Error::Sys(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// RootError("/srv/u", "is closed") gives "account root /srv/u: is closed", tagged with
// kRootErrorKind.
error::Error RootError(std::string_view path, std::string_view message) {
  std::string text = "account root ";
  text.append(path).append(": ").append(message);
  return error::Error::Plain(std::move(text)).WithKind(std::string(kRootErrorKind));
}

error::Error RootError(std::string_view path, std::string_view message, error::Error cause) {
  return RootError(path, message).WithCause(std::move(cause));
}

error::Result<Root> OpenRoot(std::string_view real) {
  if (const std::string_view problem = shapeProblem(real); !problem.empty()) {
    return RootError(real, problem);
  }
  // A NUL-terminated copy is needed for realpath and openat.
  const std::string path(real);
  auto resolved = realPath(path);
  if (!resolved) {
    return RootError(real, "does not exist or is not readable", std::move(resolved.error()));
  }
  // realpath follows every link and collapses components, so if /home is a link to /srv/home,
  // "/home/u" resolves to "/srv/home/u" and is rejected.
  if (*resolved != path) {
    return RootError(real, "is not canonical (it resolves to " + *resolved + ")");
  }
  // No access mode means read-only, so read permission on the root is needed. O_NOFOLLOW fails if
  // the last component was swapped for a link after realpath.
  auto dir = internal::openAt(AT_FDCWD, path, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return RootError(real, "is not an openable directory", std::move(dir.error()));
  auto st = internal::statFD(dir->Get());
  if (!st) return RootError(real, "could not be stat'ed", std::move(st.error()));
  if (!S_ISDIR(st->st_mode)) return RootError(real, "is not a directory");
  // dev and ino come from the descriptor that was actually opened, not from the name.
  auto state = std::make_shared<internal::RootState>();
  state->real = path;
  state->fd = std::move(*dir);
  state->dev = st->st_dev;
  state->ino = st->st_ino;
  return Root(std::move(state));
}

// The replaced root's shared state is closed first, which also makes the Paths resolved from it
// unable to resolve further references.
Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    // Nothing can report a close failure of the root being replaced.
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Root::~Root() {
  // A destructor has nobody to report a close failure to; the descriptor is gone either way.
  (void)Close();
}

// A function-local static empty string keeps the returned reference valid for a missing root.
const std::string& Root::Real() const {
  static const std::string kNone;
  return state_ ? state_->real : kNone;
}

// Returns -1 once closed even though the state still exists.
int Root::FD() const { return state_ && !state_->closed ? state_->fd.Get() : -1; }
uint64_t Root::Dev() const { return state_ ? state_->dev : 0; }
uint64_t Root::Ino() const { return state_ ? state_->ino : 0; }

// closed is set before closing, so a failed close is reported once and never retried; errno is
// read right after the failing call.
error::Result<void> Root::Close() {
  if (!state_ || state_->closed) return error::Ok();
  state_->closed = true;
  if (state_->fd.Close() != 0) {
    return RootError(state_->real, "could not be closed", error::Error::Sys(errno));
  }
  return error::Ok();
}

// state_ may be null here; resolve turns that into "is closed".
error::Result<Path> Root::Resolve(std::string_view token) const {
  return internal::resolve(state_, token, false);
}

error::Result<Path> Root::ResolveEntry(std::string_view token) const {
  return internal::resolve(state_, token, true);
}

}  // namespace fspath
