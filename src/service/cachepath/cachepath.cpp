/*
 * Builds and validates cache paths under a root, and makes each per-account folder exist with the
 * right owner and mode. Layout::New checks the root once. AccountDir and EntryPath then validate
 * the account, key and extension before joining them, so none of these inputs can add or remove a
 * path component. Provision refuses root ownership and unprivileged cross-user requests, then
 * passes a FolderSpec to ProvisionFolder. ProvisionFolder opens the parent and the folder by
 * descriptor, creates the folder when it is absent, applies owner and mode on the open descriptor,
 * and reports whether anything changed.
 */
#include "service/cachepath/cachepath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fd/unique_fd.h"
#include "service/config/config.h"

namespace cachepath {
namespace {

// O_NOFOLLOW makes a symlink in the last component fail with ELOOP, and O_DIRECTORY makes a
// non-directory fail with ENOTDIR; ProvisionFolder relies on both errors to refuse whatever sits
// in the folder's place.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFolderMode = 0700;
constexpr size_t kMaxAccountBytes = 64;

std::string num(uint64_t v) { return std::to_string(v); }

bool isAccountByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The account becomes exactly one path component: "alice" passes, while "a/b", "" and a 65-byte
// name fail; "." and ".." pass the byte test and so need their own check.
error::Result<void> checkAccount(std::string_view account) {
  if (account.empty() || account.size() > kMaxAccountBytes) {
    return error::Error::Plain("cachepath: account name " + error::Quote(account) +
                               " has an unusable length");
  }
  if (account == "." || account == "..") {
    return error::Error::Plain("cachepath: account name " + error::Quote(account) +
                               " is a path component");
  }
  for (const char c : account) {
    if (!isAccountByte(c)) {
      return error::Error::Plain("cachepath: account name " + error::Quote(account) +
                                 " contains a byte that is not [A-Za-z0-9._-]");
    }
  }
  return error::Ok();
}

// The file type in the symbolic form the log has always shown ("p---------" for a named pipe).
std::string typeString(mode_t mode) {
  // Every result is a type letter followed by nine dashes; no permission bits are shown.
  std::string s;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      s = "d";
      break;
    case S_IFLNK:
      s = "L";
      break;
    case S_IFBLK:
      s = "D";
      break;
    case S_IFCHR:
      s = "Dc";
      break;
    case S_IFIFO:
      s = "p";
      break;
    case S_IFSOCK:
      s = "S";
      break;
    case S_IFREG:
      s = "-";
      break;
    default:
      s = "?";
      break;
  }
  return s + "---------";
}

// What sits at parent/name instead of a directory, looked at without following a link.
std::string describe(int parentFD, std::string_view name) {
  // If fstatat fails as well, a generic text is returned instead of an error, so the caller always
  // gets a message to embed.
  struct stat st {};
  if (::fstatat(parentFD, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return "could not be opened as a directory";
  }
  if (S_ISLNK(st.st_mode)) return "is a symlink";
  if (S_ISREG(st.st_mode)) return "is a regular file, not a directory";
  return "is a " + typeString(st.st_mode) + ", not a directory";
}

// Ownership first, then mode: a chmod after chown also clears any set-id bit the chown left.
error::Result<void> applyOwnerAndMode(const FolderSpec& s, int dirFD, const std::string& where) {
  if (::fchown(dirFD, s.uid, s.gid) != 0) {
    return error::Error::Sys(errno).Wrap(std::string(s.prefix) + ": chown " + where + " to " +
                                         num(s.uid) + ":" + num(s.gid));
  }
  if (::fchmod(dirFD, kFolderMode) != 0) {
    return error::Error::Sys(errno).Wrap(std::string(s.prefix) + ": chmod " + where + " to 0700");
  }
  return error::Ok();
}

// The error carries the kind provision.root_ownership, which sets it apart from the untagged plain
// errors of the other checks.
error::Error rootOwnership(std::string text) {
  return error::Error::Plain(std::move(text)).WithKind("provision.root_ownership");
}

}  // namespace

std::string_view Word(State s) {
  switch (s) {
    case State::Present:
      return "present";
    case State::Repaired:
      return "repaired";
    case State::Created:
      return "created";
  }
  // Reached only for a value outside the three enumerators, which then reads as "present".
  return "present";
}

std::string WorkerRoot() {
  // Read-only use of the environment: a worker never changes its own.
  const char* root = ::getenv(std::string(kRootEnv).c_str());
  // An unset or empty variable falls back to the default, so an empty string never becomes the
  // root.
  if (root == nullptr || *root == '\0') return std::string(kDefaultWorkerRoot);
  return root;
}

error::Result<Layout> Layout::New(std::string_view root) {
  if (root.empty()) return error::Error::Plain("cachepath: root is empty");
  // "/" is clean but refused: with it, AccountDir would yield "//alice". Relative roots and roots
  // with "//", "." or ".." components fail the slash test or IsClean.
  if (root[0] != '/' || !config::IsClean(root) || root == "/") {
    return error::Error::Plain("cachepath: root " + error::Quote(root) +
                               " must be an absolute, clean path and not /");
  }
  // IsWithin matches the docroot itself as well as anything below it.
  if (config::IsWithin(root, config::kPanelDocroot)) {
    return error::Error::Plain("cachepath: root " + error::Quote(root) +
                               " is inside the panel docroot; Apache would serve cache entries "
                               "with no authentication");
  }
  return Layout(std::string(root));
}

error::Result<std::string> Layout::AccountDir(std::string_view account) const {
  if (auto ok = checkAccount(account); !ok) return std::unexpected(std::move(ok.error()));
  return root_ + "/" + std::string(account);
}

error::Result<std::string> Layout::EntryPath(std::string_view account, std::string_view key,
                                             std::string_view extension) const {
  auto dir = AccountDir(account);
  // An account error is returned as it is; the key and extension are checked only after the
  // account is valid.
  if (!dir) return dir;
  // The first two key characters name the shard folder: with root "/cache", account "alice", key
  // "ab12" and extension "jpg", the result is "/cache/alice/ab/ab12.jpg".
  if (key.size() < 2) {
    return error::Error::Plain("cachepath: cache key " + error::Quote(key) +
                               " is too short to shard");
  }
  for (const char c : key) {
    if (!isLowerHex(c)) {
      return error::Error::Plain("cachepath: cache key " + error::Quote(key) +
                                 " is not lowercase hex");
    }
  }
  // An extension of 1 to 8 bytes of [a-z0-9] cannot add a second dot or a slash to the file name.
  if (extension.empty() || extension.size() > 8) {
    return error::Error::Plain("cachepath: extension " + error::Quote(extension) +
                               " has an unusable length");
  }
  for (const char c : extension) {
    if (!isLowerAlnum(c)) {
      return error::Error::Plain("cachepath: extension " + error::Quote(extension) +
                                 " is not lowercase alphanumeric");
    }
  }
  return *dir + "/" + std::string(key.substr(0, 2)) + "/" + std::string(key) + "." +
         std::string(extension);
}

error::Result<State> Layout::Provision(std::string_view account, uint32_t uid, uint32_t gid) const {
  if (auto ok = checkAccount(account); !ok) return std::unexpected(std::move(ok.error()));
  if (uid == 0 || gid == 0) {
    return rootOwnership("cachepath: refusing to give a cache directory root ownership: account " +
                         error::Quote(account) + " asked for uid=" + num(uid) + " gid=" + num(gid));
  }
  // A non-root process may provision only for its own uid; the gid is not compared with its own
  // here.
  if (const uid_t euid = ::geteuid(); euid != 0 && uid != euid) {
    return error::Error::Plain("cachepath: provisioning the cache directory for " +
                               error::Quote(account) + " (uid " + num(uid) +
                               ") requires root; this process is euid " + num(euid) +
                               ". Provisioning belongs in the daemon, before the privilege drop");
  }
  return ProvisionFolder({"cachepath", "the cache root", root_, account, uid, gid});
}

error::Result<State> ProvisionFolder(const FolderSpec& s) {
  const std::string prefix(s.prefix);
  const std::string parent(s.parent);
  const std::string name(s.name);
  const std::string where = parent + "/" + name;
  // Every later step works relative to this descriptor; a symlink as the parent's last component
  // already fails here.
  fd::UniqueFd parentFD(::open(parent.c_str(), kDirFlags));
  if (!parentFD) {
    return error::Error::Sys(errno).Wrap(prefix + ": opening " + std::string(s.parentLabel) + " " +
                                         parent);
  }
  fd::UniqueFd dir(::openat(parentFD.Get(), name.c_str(), kDirFlags));
  // Only ENOENT leads to creation. The folder is reopened with the same flags afterwards, so a
  // symlink placed there in between fails to open instead of being chowned.
  if (!dir && errno == ENOENT) {
    // A concurrent provisioner may have created it meanwhile; converging below is the same.
    if (::mkdirat(parentFD.Get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return error::Error::Sys(errno).Wrap(prefix + ": creating " + where);
    }
    dir.Reset(::openat(parentFD.Get(), name.c_str(), kDirFlags));
    if (!dir) {
      return error::Error::Sys(errno).Wrap(prefix + ": reopening " + where + " after creating it");
    }
    // A new folder always gets owner and mode applied: mkdirat leaves it owned by this process,
    // with its mode filtered by the umask.
    if (auto a = applyOwnerAndMode(s, dir.Get(), where); !a)
      return std::unexpected(std::move(a.error()));
    return State::Created;
  }
  // ELOOP means a symlink and ENOTDIR a non-directory; both are described without following the
  // link and are left untouched.
  if (!dir && (errno == ELOOP || errno == ENOTDIR)) {
    return error::Error::Plain(prefix + ": " + where + " " + describe(parentFD.Get(), name) +
                               "; refusing to provision through it");
  }
  if (!dir) return error::Error::Sys(errno).Wrap(prefix + ": opening " + where);

  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0)
    return error::Error::Sys(errno).Wrap(prefix + ": stat " + where);
  // The compare covers the permission, set-id and sticky bits; a folder already owned by uid:gid
  // with exactly 0700 is reported Present and not touched.
  if (st.st_uid == s.uid && st.st_gid == s.gid && (st.st_mode & 07777) == kFolderMode) {
    return State::Present;
  }
  // Any difference in owner, group or mode reapplies both, in the same order as for a new folder.
  if (auto a = applyOwnerAndMode(s, dir.Get(), where); !a)
    return std::unexpected(std::move(a.error()));
  return State::Repaired;
}

}  // namespace cachepath
