// listing: the list, dirs and stat ops. list returns one page of a folder's entries in the
// panel's order (natural name order, size or modification time, folders first by default), dirs
// the same restricted to folders and links that lead to folders, stat the description of one
// entry. Folders are read in batches and their entries stat'ed relative to the held folder
// descriptor, never by a path from the root; a link is described as a link, and resolved (inside
// the account only) just to say where it leads. Errors are coded (fspath's record): bad options
// are FM_E_BAD_REQUEST, plus the resolution errors of fspath.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/ops/ops.h"

namespace listing {

// The handlers. With a non-empty `rootPath` they open that folder as the account root instead of
// the worker's working directory (the worker never sets it).
std::shared_ptr<ops::Handler> NewList(std::string rootPath = {});
std::shared_ptr<ops::Handler> NewDirs(std::string rootPath = {});
std::shared_ptr<ops::Handler> NewStat(std::string rootPath = {});

// The listing's name order, shared with the thumbnail folder previews: runs of digits compare by
// numeric value (leading zeros ignored, the shorter significant run first), other bytes with
// ASCII letters folded to lower case, and at the end the shorter remainder first. Returns <0, 0
// or >0; equal names here may still differ in bytes (callers break ties by raw byte order).
int CompareNatural(std::string_view a, std::string_view b);

}  // namespace listing
