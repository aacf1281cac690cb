// fspath names: the rules every new name must pass, and finding a free name in a folder by the
// pattern stem + "-" + n + extension. Names are bytes; bytes 0x80 and above are allowed, valid
// UTF-8 or not. Nothing here changes the filesystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace fspath {

// What a name is for. Only the upload purposes change the rules (N6: no leading dot).
enum class Purpose : int {
  kGeneral = 0,          // copy or move target, deleted-items names, restore target, archive
  kUpload = 1,           // an uploaded file
  kUploadComponent = 2,  // one component of an uploaded or extracted relative path
  kRename = 3,
  kNewFolder = 4,
  kNewFile = 5,
};

// The first broken rule as FM_E_BAD_NAME with its sentence and the rule ("N1".."N6") as the
// detail "rule": empty or over 255 bytes (N1), "/" or NUL (N2), "." or ".." (N3), a byte below
// 0x20 or 0x7F (N4), a last byte "." or space (N5), a leading "." for the upload purposes (N6).
error::Result<void> ValidateName(std::string_view name, Purpose purpose);

// A name not present in the directory `dirFD` (borrowed) when looked at: `name` itself when free,
// else the first free of name-2, name-3, ... (before the extension) up to name-9999. It reserves
// nothing: publish exclusively. Errors: the rule error of `name`; FM_E_BAD_NAME "Could not find an
// available name." (rule N1); FM_E_IO "That folder could not be read.".
error::Result<std::string> UniquifyIn(int dirFD, std::string_view name);

// Whether `name` exists in `dirFD` (borrowed), links not followed, so a dangling link is taken.
// Errors: FM_E_IO "That folder could not be read." for a lookup failure other than ENOENT.
error::Result<bool> nameTaken(int dirFD, std::string_view name);

// stem + suffix + ext within 255 bytes: the stem is cut byte-wise to fit and stripped of trailing
// dots and spaces. None when there is no room or nothing of the stem is left.
std::optional<std::string> fitName(std::string_view stem, std::string_view suffix,
                                   std::string_view ext);

}  // namespace fspath
