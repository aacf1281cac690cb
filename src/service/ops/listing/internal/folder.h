// The folder scan behind list and dirs: names read in batches with getdents64 into one arena,
// metadata from fstatat relative to the held folder descriptor, and the listing's order. Private
// to the listing module.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace listing::internal {

// At most this many names of one folder are considered; the rest are only counted.
inline constexpr size_t kMaxNames = 250000;

enum class Type : uint8_t { kDir, kLink, kFile, kOther };
Type TypeOf(mode_t mode);
std::string_view TypeWord(Type type);

// What the listing needs of a stat, kept small: a folder may hold 250000 of them.
struct Meta {
  Type type = Type::kOther;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;
};
Meta MetaOf(const struct stat& st);

struct Item {
  uint32_t nameOffset = 0;  // into Folder::arena
  uint16_t nameLength = 0;
  bool statted = false;
  Meta meta;
};

struct Folder {
  // Every kept name, each followed by a NUL so that it goes to a system call without a copy.
  std::string arena;
  std::vector<Item> items;
  int64_t scanned = 0;     // every name read, hidden and capped ones included
  bool truncated = false;  // more than kMaxNames names; only the first ones were considered

  std::string_view Name(const Item& it) const {
    return {arena.data() + it.nameOffset, it.nameLength};
  }
  const char* CName(const Item& it) const { return arena.data() + it.nameOffset; }
};

struct ReadOptions {
  size_t maxNames = kMaxNames;
  bool hideAccountFolders = false;  // the account root: ".trash" and ".ovk-uploads" are not shown
  std::string_view filter;          // ASCII case-insensitive substring; empty keeps every name
};

// Reads every name of the open folder `dirFD` (borrowed, positioned at its start), dropping "."
// and "..", names past the cap, hidden folders and names the filter refuses. Errors:
// FM_E_IO "That folder could not be read.".
error::Result<Folder> ReadNames(int dirFD, const ReadOptions& options);

// The stat behind the listing, links not followed: 0 or an errno. Replaceable in tests, which
// cannot otherwise make a name vanish or fail at a chosen moment.
using StatFn = int (*)(int dirFD, const char* name, struct stat* st);
int StatNoFollow(int dirFD, const char* name, struct stat* st);

enum class StatOutcome { kOk, kVanished, kFailed };
// Fills `it.meta` unless already done.
StatOutcome StatItem(int dirFD, const Folder& folder, Item& it, StatFn statFn);

// Stats every item not yet statted. Vanished names are dropped silently, names whose stat failed
// otherwise are dropped and counted in `skipped`; with `dirsOnly`, only folders and links stay.
void StatAll(int dirFD, Folder& folder, StatFn statFn, bool dirsOnly, int64_t& skipped);

enum class SortKey { kName, kSize, kMtime };
struct Order {
  SortKey key = SortKey::kName;
  bool desc = false;
  bool dirsFirst = true;
};

// The listing's order as indexes into folder.items. Items must be statted when the order needs
// metadata (dirsFirst, size, mtime). Ties of the primary key fall back to ascending raw bytes,
// whatever `desc` says, so the order is total.
std::vector<uint32_t> SortedOrder(const Folder& folder, const Order& order);

// ASCII case-insensitive substring on raw bytes; bytes outside A to Z compare exactly.
bool MatchesFilter(std::string_view name, std::string_view filter);
// The extension from the last "." on, folded for A to Z, is one a thumbnail can be made of.
bool IsThumbCandidate(std::string_view name);
// "0755": special bits, owner, group, others.
std::string Perms(uint32_t mode);

}  // namespace listing::internal
