// What a Root shares with the Paths and Refs resolved from it, so that a Path never points into a
// Root that was moved or destroyed: it finds the root closed instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"
#include "fd/unique_fd.h"

namespace fspath {
class Path;
}

namespace fspath::internal {

struct RootState {
  std::string real;  // canonical absolute path, as given to OpenRoot
  fd::UniqueFd fd;   // the root directory, opened once
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool closed = false;
};

// The resolution behind Root::Resolve (entryMode false) and Root::ResolveEntry (true).
error::Result<Path> resolve(const std::shared_ptr<const RootState>& root, std::string_view token,
                            bool entryMode);

}  // namespace fspath::internal
