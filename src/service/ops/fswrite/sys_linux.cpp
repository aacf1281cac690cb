/*
 * Thin wrappers over the Linux system calls the write primitives need. Every name argument is
 * first copied into a NUL-terminated string, and a name holding a NUL byte is refused with EINVAL
 * before any call, so it is never cut short at that byte. Each failure returns error::Error::Sys
 * carrying the errno of the failed call. writeAll and randomBytes loop until the whole request is
 * done and retry after EINTR.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/ops/fswrite/internal/sys.h"

namespace fswrite::internal {

namespace {

// Without this check c_str() would end the name at its first NUL, so a name of "a", a NUL and "b"
// would reach the kernel as just "a".
bool cName(std::string_view name, std::string& out) {
  if (name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

// Descriptor 7 gives "/proc/self/fd/7". Opening or changing that path reaches the object the
// descriptor holds, with no lookup of a name in a folder.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// errno is read directly after the call, so nothing may run between the system call and this
// helper.
error::Result<void> sysResult(int rc) {
  if (rc != 0) return error::Error::Sys(errno);
  return error::Ok();
}

}  // namespace

error::Result<fd::UniqueFd> openAt(int dirFD, std::string_view name, int flags, mode_t mode) {
  std::string c;
  if (!cName(name, c)) return error::Error::Sys(EINVAL);
  const int fd = ::openat(dirFD, c.c_str(), flags, mode);
  if (fd < 0) return error::Error::Sys(errno);
  return fd::UniqueFd(fd);
}

error::Result<fd::UniqueFd> reopenPinnedFD(int pinnedFD, int flags) {
  return openAt(AT_FDCWD, procPath(pinnedFD), flags);
}

error::Result<void> mkdirAt(int dirFD, std::string_view name, mode_t mode) {
  std::string c;
  if (!cName(name, c)) return error::Error::Sys(EINVAL);
  return sysResult(::mkdirat(dirFD, c.c_str(), mode));
}

error::Result<void> unlinkAt(int dirFD, std::string_view name, int flags) {
  std::string c;
  if (!cName(name, c)) return error::Error::Sys(EINVAL);
  return sysResult(::unlinkat(dirFD, c.c_str(), flags));
}

error::Result<void> renameAt(int fromDir, std::string_view from, int toDir, std::string_view to) {
  std::string a;
  std::string b;
  if (!cName(from, a) || !cName(to, b)) return error::Error::Sys(EINVAL);
  return sysResult(::renameat(fromDir, a.c_str(), toDir, b.c_str()));
}

error::Result<void> renameAt2(int fromDir, std::string_view from, int toDir, std::string_view to,
                              unsigned flags) {
  std::string a;
  std::string b;
  if (!cName(from, a) || !cName(to, b)) return error::Error::Sys(EINVAL);
  return sysResult(::renameat2(fromDir, a.c_str(), toDir, b.c_str(), flags));
}

error::Result<void> linkAt(int fromDir, std::string_view from, int toDir, std::string_view to) {
  std::string a;
  std::string b;
  if (!cName(from, a) || !cName(to, b)) return error::Error::Sys(EINVAL);
  // No AT_SYMLINK_FOLLOW: a link is linked as a link.
  return sysResult(::linkat(fromDir, a.c_str(), toDir, b.c_str(), 0));
}

error::Result<void> symlinkAt(std::string_view target, int dirFD, std::string_view name) {
  std::string t;
  std::string c;
  if (!cName(target, t) || !cName(name, c)) return error::Error::Sys(EINVAL);
  return sysResult(::symlinkat(t.c_str(), dirFD, c.c_str()));
}

error::Result<void> chmodPinned(int pinnedFD, mode_t mode) {
  // Flags 0 let the kernel follow the /proc/self/fd link to the pinned object, so the bits change
  // on that object.
  return sysResult(::fchmodat(AT_FDCWD, procPath(pinnedFD).c_str(), mode, 0));
}

error::Result<struct stat> statFD(int fd) {
  struct stat st {};
  // An empty name with AT_EMPTY_PATH stats the descriptor itself, O_PATH descriptors included.
  // AT_SYMLINK_NOFOLLOW makes a descriptor pinned on a link describe the link.
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return error::Error::Sys(errno);
  }
  return st;
}

error::Result<void> writeAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    // pwrite leaves the file position alone, so the offset is advanced by hand. For example, 10
    // bytes at offset 100 written as 6 and then 4 land at 100 and at 106.
    const ssize_t n = offset < 0 ? ::write(fd, data.data(), data.size())
                                 : ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::Error::Sys(errno);
    }
    // A call that kept writing 0 bytes would otherwise loop forever.
    if (n == 0) return error::Error::Sys(EIO);
    data.remove_prefix(static_cast<size_t>(n));
    if (offset >= 0) offset += n;
  }
  return error::Ok();
}

error::Result<void> randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the pointer and the count move on by each
    // partial result.
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return error::Error::Sys(errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return error::Ok();
}

}  // namespace fswrite::internal
