// ops root: every handler that works on the account's files takes the account root from the
// worker's working directory (the spawner starts each worker in the account's home), never from
// its arguments.
#pragma once

#include <string_view>

#include "error/error.h"
#include "fspath/root.h"

namespace ops {

// Opens the working directory as the account root, or `fixedRoot` when it is not empty (a fixed
// root path some handlers carry; the worker never sets it). A working directory that cannot be
// determined is a plain errno error, which each op family wraps in its own words; an OpenRoot
// error is returned unchanged. The Root closes itself exactly once (Close is idempotent).
error::Result<fspath::Root> OpenRootFromWorkdir(std::string_view fixedRoot = {});

// The same for the families whose working-directory failure is the plain error
// "<family>: cannot determine the account root: <cause>" (download, preview, previewvideo, thumb,
// upload), which reaches the user as FM_E_INTERNAL.
error::Result<fspath::Root> OpenFamilyRoot(std::string_view family, std::string_view fixedRoot = {});

}  // namespace ops
