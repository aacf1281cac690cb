// testsupport::TempTree: one mkdtemp directory under /tmp, traversable by the test accounts
// (0755), filled by small builder calls and removed whole (mounts inside it are detached first).
// Plus RunAs, which runs a function in a forked child under a test uid. Free of GoogleTest so
// that the benchmarks can build on it too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The tree's absolute, canonical path.
  const std::string& Path() const { return path_; }
  std::string Abs(std::string_view rel) const;

  // Builders; parents must exist. They abort the test binary on failure (a broken fixture).
  TempTree& Dir(std::string_view rel, mode_t mode = 0755);
  TempTree& File(std::string_view rel, std::string_view contents, mode_t mode = 0644);
  TempTree& Symlink(std::string_view rel, std::string_view target);

  // Oracles: plain system calls on the tree's path, independent of the code under test.
  bool Exists(std::string_view rel) const;  // lstat
  struct stat Lstat(std::string_view rel) const;
  std::string Read(std::string_view rel) const;
  std::vector<std::string> List(std::string_view rel) const;  // sorted, without . and ..
  // The open descriptor `fd` refers to the entry `rel` (same device and inode, links not followed).
  bool IsSameFile(int fd, std::string_view rel) const;

 private:
  std::string path_;
};

// A fingerprint of everything below `dir` (names, types, sizes, modes, inode numbers, link
// targets and file contents), to prove that nothing there changed.
std::string Fingerprint(const std::string& dir);

// Runs `fn` in a forked child that has dropped to uid/gid (no supplementary groups); returns the
// child's exit status (fn's return value), or -1 when the child died or could not drop.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn);

// Whether the test accounts of tests/support/hermetic are present (and we are root).
bool HaveTestAccounts();

}  // namespace testsupport
