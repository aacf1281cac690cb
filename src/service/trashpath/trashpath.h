// trashpath: the deleted-items folder, provisioned by the daemon as root before a worker that needs
// it starts: a real directory at the top of the account's home, owned by the account's uid and
// primary gid, mode 0700. Works through open descriptors only and never follows, replaces or
// removes a symbolic link or a non-directory in its place (see cachepath). Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "error/error.h"
#include "service/cachepath/cachepath.h"

namespace trashpath {

// The folder's name in the account home.
inline constexpr std::string_view kFolderName = ".trash";

// Makes home/.trash a directory owned by uid:gid with mode 0700. Refuses a home that is not
// absolute, uid or gid 0, and, when this process is not root, any uid but its own.
error::Result<cachepath::State> Provision(std::string_view home, uint32_t uid, uint32_t gid);

}  // namespace trashpath
