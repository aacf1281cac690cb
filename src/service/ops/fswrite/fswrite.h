// fswrite: every change an operation makes to the account's files. Each primitive acts through
// the pinned descriptors of an fspath::Path or fspath::Dest, never through a path string; runs the
// handle's unchanged-check immediately before the acting system call; writes new contents into a
// hidden temporary file (".ovk-fm-tmp-" + 16 hex digits from getrandom) that is flushed to disk
// and published only when complete, exclusively (linkat) unless it replaces a file (renameat); and
// classifies system errors into the FM_E_ codes the panel shows. After a failure the target is
// untouched and no temporary file remains. Not thread-safe; other processes may act on the same
// folders, which is what the checks and the exclusive publication are for.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "error/error.h"
#include "fspath/path.h"
#include "service/ops/fswrite/errors.h"
#include "service/payload/stream.h"

namespace fswrite {

// What a content-writing primitive wrote: the byte count and the stat of the new contents, taken
// from the written file before publishing (so mode and size are those of the published file).
struct Written {
  int64_t bytes = 0;
  struct stat st {};
};

// Creates `dest` with `data` (or the bytes of `source`) and exactly the permission bits `mode`
// (the umask does not apply). Never replaces an existing entry: FM_E_EXISTS. A read failure of
// the source: FM_E_IO "The data being written did not arrive completely.". When only the final
// flush of the folder fails, the file is already published and that error is returned.
error::Result<Written> CreateBytes(const fspath::Dest& dest, std::string_view data, mode_t mode);
error::Result<Written> CreateStream(const fspath::Dest& dest, payload::Reader& source, mode_t mode);

// Replaces the contents of the regular file `path` reached (through a link: the file it points
// to; the link stays). The new contents get a new inode with the old permission bits. Errors
// include FM_E_RACE when the file was swapped after resolution.
error::Result<Written> ReplaceBytes(const fspath::Path& path, std::string_view data);
error::Result<Written> ReplaceStream(const fspath::Path& path, payload::Reader& source);

// Appends `source` to an upload's part file at `offset`, under an exclusive non-blocking flock
// (a held lock: FM_E_RACE). The part must hold exactly `offset` bytes (else OffsetMismatch); any
// failure after writing began truncates it back to `offset`. Returns the bytes appended.
error::Result<Written> AppendStream(const fspath::Path& path, int64_t offset,
                                    payload::Reader& source);

// Creates the folder `dest` with `mode` & 07777 (the umask applies).
error::Result<void> MakeDir(const fspath::Dest& dest, mode_t mode);
// Creates at `dest` a link with the target recorded in `source` (byte for byte).
error::Result<void> RecreateSymlink(const fspath::Path& source, const fspath::Dest& dest);
// Removes the entry (a link itself, never its target); not a folder.
error::Result<void> Remove(const fspath::Path& path);
// Removes an empty folder (a non-empty one: FM_E_EXISTS "That folder is not empty.").
error::Result<void> RemoveDir(const fspath::Path& path);
// Renames the entry to `dest`, never replacing anything: a folder with RENAME_NOREPLACE (and a
// checked plain rename where the filesystem lacks it), anything else by link and unlink.
error::Result<void> RenameTo(const fspath::Path& path, const fspath::Dest& dest);
// Sets the permission bits of a file or folder through its pinned descriptor; returns the bits
// now in effect. Another account's item: FM_E_FORBIDDEN.
error::Result<uint32_t> Chmod(const fspath::Path& path, int64_t mode);
// A mode the chmod op accepts: 0 to 07777 without set-user-ID, set-group-ID or sticky bits.
error::Result<void> ValidateMode(int64_t mode);

}  // namespace fswrite
