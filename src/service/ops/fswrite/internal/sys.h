// The system calls of the write primitives, on NUL-terminated copies of the names (a name holding
// a NUL byte fails with EINVAL before any call). Failures are error::Error::Sys values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "fd/unique_fd.h"

namespace fswrite::internal {

error::Result<fd::UniqueFd> openAt(int dirFD, std::string_view name, int flags, mode_t mode = 0);
// Opens the object behind a path-only descriptor through /proc/self/fd, without any name lookup.
error::Result<fd::UniqueFd> reopenPinnedFD(int pinnedFD, int flags);
error::Result<void> mkdirAt(int dirFD, std::string_view name, mode_t mode);
error::Result<void> unlinkAt(int dirFD, std::string_view name, int flags);
error::Result<void> renameAt(int fromDir, std::string_view from, int toDir, std::string_view to);
error::Result<void> renameAt2(int fromDir, std::string_view from, int toDir, std::string_view to,
                              unsigned flags);
error::Result<void> linkAt(int fromDir, std::string_view from, int toDir, std::string_view to);
error::Result<void> symlinkAt(std::string_view target, int dirFD, std::string_view name);
// chmod of the object behind a path-only descriptor (fchmod refuses O_PATH descriptors).
error::Result<void> chmodPinned(int pinnedFD, mode_t mode);
error::Result<struct stat> statFD(int fd);
// Writes all of `data` at `offset` (or at the file position when offset < 0). A write that
// makes no progress fails with EIO.
error::Result<void> writeAll(int fd, std::string_view data, int64_t offset);
// `n` bytes from the system's cryptographic random source (getrandom(2)).
error::Result<void> randomBytes(void* buf, size_t n);

}  // namespace fswrite::internal
