/*
 * Thin wrappers around openat, fstatat, readlinkat and fcntl that turn failures into
 * errno-carrying errors and results into owned descriptors. Names arrive as string_view and are
 * copied into NUL-terminated strings, and an embedded NUL is refused with EINVAL. The stat helpers
 * never follow a final link, and readLinkAt grows its buffer until the whole target fits.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fspath/internal/sys.h"

namespace fspath::internal {

namespace {

constexpr size_t kFirstLinkBuffer = 256;
constexpr size_t kLastLinkBuffer = 65536;

// The name as a C string, or false when it holds a NUL byte (which the kernel would cut short).
bool cName(std::string_view name, std::string& out) {
  if (name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

}  // namespace

error::Result<fd::UniqueFd> openAt(int dirFD, std::string_view name, int flags) {
  std::string c;
  if (!cName(name, c)) return error::Error::Sys(EINVAL);
  const int fd = ::openat(dirFD, c.c_str(), flags);
  if (fd < 0) return error::Error::Sys(errno);
  return fd::UniqueFd(fd);
}

error::Result<struct stat> statAt(int dirFD, std::string_view name) {
  std::string c;
  if (!cName(name, c)) return error::Error::Sys(EINVAL);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW stats a link itself, not its target.
  if (::fstatat(dirFD, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return error::Error::Sys(errno);
  return st;
}

error::Result<struct stat> statFD(int fd) {
  struct stat st {};
  // AT_EMPTY_PATH stats the descriptor itself, which works for O_PATH descriptors, including one
  // opened on a link.
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return error::Error::Sys(errno);
  }
  return st;
}

// An empty name is accepted, and Linux then reads the link that an O_PATH descriptor refers to.
error::Result<std::string> readLinkAt(int dirFD, std::string_view name) {
  std::string c;
  if (!cName(name, c)) return error::Error::Sys(EINVAL);
  std::string buf;
  // Tries 256, 1024, 4096, 16384 and 65536 bytes; a target that fills 65536 bytes ends in
  // ENAMETOOLONG.
  for (size_t size = kFirstLinkBuffer; size <= kLastLinkBuffer; size *= 4) {
    buf.resize(size);
    const ssize_t n = ::readlinkat(dirFD, c.c_str(), buf.data(), buf.size());
    if (n < 0) return error::Error::Sys(errno);
    // A result that fills the buffer may have been cut short: retry larger.
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
  return error::Error::Sys(ENAMETOOLONG);
}

error::Result<fd::UniqueFd> dupFD(int fd) {
  // Takes the lowest free number and sets close-on-exec in the same call.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return error::Error::Sys(errno);
  return fd::UniqueFd(copy);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The S_IFMT bits also reject a different type that reuses the same inode.
bool sameFileAndType(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace fspath::internal
