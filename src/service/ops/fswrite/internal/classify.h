// The classification of system errors into the codes every mutating op relies on. Private to
// fswrite; the tests include it to check the table row by row.
#pragma once

#include <string_view>

#include "error/error.h"

namespace fswrite::internal {

// First match wins; the error itself becomes the cause: an error of this package or a coded
// fspath error unchanged; EDQUOT FM_E_QUOTA; ENOSPC FM_E_NOSPACE; EEXIST and ELOOP FM_E_EXISTS;
// ENOTEMPTY FM_E_EXISTS "That folder is not empty."; ENOENT FM_E_RACE; EXDEV FM_E_IO (different
// filesystem); anything else FM_E_IO with `fallback`.
error::Error classify(error::Error err, std::string_view fallback);
// EPERM and EACCES give FM_E_FORBIDDEN; the rest goes through classify.
error::Error classifyChmod(error::Error err);
// The chain holds an error whose code is in the daemon's FM_E_ table.
bool alreadyCoded(const error::Error& err);

}  // namespace fswrite::internal
