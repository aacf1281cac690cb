// owner_linux: the owner of an open file and the identity of this process, as the key-file checks
// see them on Linux.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace capability {

// The owner uid recorded in `st` (from fstat of the open file). Linux always records one; the
// optional keeps the check honest on a platform that might not.
std::optional<uint32_t> FileOwner(const struct stat& st);

// The effective uid of this process: the identity a file must be owned by to be trusted.
uint32_t EffectiveUID();

}  // namespace capability
