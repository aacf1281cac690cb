// cachepath: the thumbnail cache's path layout (one folder per account under the cache root, with
// two-character shards) and the provisioning of the per-account folders that the daemon, as root,
// creates or corrects before a worker starts.
//
// Provisioning works through open descriptors only: the parent is opened as a directory without
// following a symbolic link in its last component, the folder is opened relative to it the same
// way, and ownership and mode are changed on the open folder, never by path. A symbolic link or a
// non-directory in the folder's place is refused and left untouched. Two provisioners racing for
// the same folder end in the same state (creation tolerates "already exists"). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace cachepath {

// What provisioning found or did.
enum class State {
  Present,   // already right; nothing changed
  Repaired,  // existed; ownership or mode corrected
  Created,   // made now
};
// "present", "repaired" or "created".
std::string_view Word(State s);

class Layout {
 public:
  // Errors: an empty root, a root that is not absolute and clean or is "/", a root inside the
  // panel docroot.
  static error::Result<Layout> New(std::string_view root);

  const std::string& Root() const { return root_; }
  // root/account, for a valid account name (1 to 64 bytes of [A-Za-z0-9._-], not "." or "..").
  error::Result<std::string> AccountDir(std::string_view account) const;
  // root/account/<first two characters of key>/key.extension; key: 2 or more lowercase hex
  // characters; extension: 1 to 8 characters of [a-z0-9].
  error::Result<std::string> EntryPath(std::string_view account, std::string_view key,
                                       std::string_view extension) const;
  // Makes root/account a directory owned by uid:gid with mode 0700. Refuses uid or gid 0, and,
  // when this process is not root, any uid but its own.
  error::Result<State> Provision(std::string_view account, uint32_t uid, uint32_t gid) const;

 private:
  explicit Layout(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// The environment entry through which the daemon hands a worker its configured cache root.
inline constexpr std::string_view kRootEnv = "OVK_FM_CACHE_ROOT";
// The cache root of a worker that was told none.
inline constexpr std::string_view kDefaultWorkerRoot = "/docker/ovk/filemanager-cache";
// The cache root inside a worker: OVK_FM_CACHE_ROOT when set and not empty, else the default.
// Callers still check it with Layout::New.
std::string WorkerRoot();

// The converging step shared by the three per-account folders: parent/name becomes a directory
// owned by uid:gid with mode 0700. `prefix` starts every error text ("cachepath", "trashpath",
// "uploadpath"); `parentLabel` names the parent in the open failure ("the cache root", "the
// account home"). The caller has already refused root ownership and unprivileged callers.
struct FolderSpec {
  std::string_view prefix;
  std::string_view parentLabel;
  std::string_view parent;
  std::string_view name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
error::Result<State> ProvisionFolder(const FolderSpec& folder);

}  // namespace cachepath
