// The few system calls fspath makes, on NUL-terminated copies of the names. A name holding a NUL
// byte fails with EINVAL before any call. Failures are error::Error::Sys values (errno kept).
// Every descriptor is born close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "error/error.h"
#include "fd/unique_fd.h"

namespace fspath::internal {

// openat(2); `flags` must include O_CLOEXEC.
error::Result<fd::UniqueFd> openAt(int dirFD, std::string_view name, int flags);
// newfstatat(2) of a name, links not followed.
error::Result<struct stat> statAt(int dirFD, std::string_view name);
// newfstatat(2) of the descriptor itself (AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW).
error::Result<struct stat> statFD(int fd);
// readlinkat(2). An empty `name` reads the link that `dirFD` itself refers to (a path-only
// descriptor of a link). Targets up to 65535 bytes; longer ones fail with ENAMETOOLONG.
error::Result<std::string> readLinkAt(int dirFD, std::string_view name);
// A close-on-exec duplicate.
error::Result<fd::UniqueFd> dupFD(int fd);

bool sameFile(const struct stat& a, const struct stat& b);
bool sameFileAndType(const struct stat& a, const struct stat& b);

}  // namespace fspath::internal
