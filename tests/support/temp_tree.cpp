/*
 * Builds throwaway directory trees for filesystem tests and reads them back with plain system
 * calls. The constructor makes a canonical mkdtemp folder, and the builders add entries below it,
 * aborting the binary on failure. The destructor detaches mounts inside the tree before deleting
 * it depth first. Fingerprint turns a tree into one comparable string, and RunAs runs a function
 * in a forked child under another identity.
 */
#include "temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

[[noreturn]] void fixtureFailed(const std::string& what) {
  std::fprintf(stderr, "TempTree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
  // With FTW_DEPTH a directory arrives after its contents, so rmdir sees it emptied; every result
  // is 0, so one failure never stops the walk.
  if (type == FTW_DP) return ::rmdir(path) == 0 || errno == ENOENT ? 0 : 0;
  ::unlink(path);
  return 0;
}

// Detaches every mount at or below `dir` (deepest first), so that removal stays on our tree.
void detachMounts(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    // The fifth field of a mountinfo line is the mount point, after the mount id, parent id,
    // major:minor and root.
    fields >> id >> parent >> devno >> root >> point;
    if (point == dir || point.starts_with(dir + "/")) points.push_back(point);
  }
  // Reverse order puts a path after everything below it, so nested mounts go first: /t/a/b is
  // detached before /t/a.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a > b; });
  for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
}

void fingerprintInto(const std::string& dir, const std::string& rel, std::string& out) {
  const std::string full = rel.empty() ? dir : dir + "/" + rel;
  DIR* d = ::opendir(full.c_str());
  if (d == nullptr) {
    out += "!opendir " + rel + "\n";
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // Sorting makes the output independent of readdir order, so two walks over an unchanged tree
  // give equal strings.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat((dir + "/" + r).c_str(), &st) != 0) continue;
    // Inode number and nanosecond mtime reveal an entry that was replaced or touched even when its
    // contents match.
    out += r + " mode=" + std::to_string(st.st_mode) + " ino=" + std::to_string(st.st_ino) +
           " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n2 = ::readlink((dir + "/" + r).c_str(), buf, sizeof buf);
      out += " -> " + std::string(buf, n2 < 0 ? 0 : static_cast<size_t>(n2));
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(dir + "/" + r, std::ios::binary);
      out += " data=" + std::string(std::istreambuf_iterator<char>(f), {});
    }
    out += "\n";
    // Recursion follows only real directories, since lstat reports a symlink to a directory as a
    // link.
    if (S_ISDIR(st.st_mode)) fingerprintInto(dir, r, out);
  }
}

}  // namespace

TempTree::TempTree() {
  char tmpl[] = "/tmp/ovk-fs.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fixtureFailed("mkdtemp");
  // realpath resolves any symlink on the way to the folder, so Path() is canonical.
  char* real = ::realpath(tmpl, nullptr);
  if (real == nullptr) fixtureFailed("realpath");
  path_ = real;
  std::free(real);
  if (::chmod(path_.c_str(), 0755) != 0) fixtureFailed("chmod root");
}

TempTree::~TempTree() {
  // Mounts are detached first; FTW_MOUNT and FTW_PHYS then keep the walk on this filesystem and
  // off symlink targets.
  detachMounts(path_);
  ::nftw(path_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string TempTree::Abs(std::string_view rel) const {
  if (rel.empty()) return path_;
  return path_ + "/" + std::string(rel);
}

TempTree& TempTree::Dir(std::string_view rel, mode_t mode) {
  const std::string p = Abs(rel);
  // Created 0700 and then chmod, so the umask cannot narrow the requested mode.
  if (::mkdir(p.c_str(), 0700) != 0) fixtureFailed("mkdir " + p);
  if (::chmod(p.c_str(), mode) != 0) fixtureFailed("chmod " + p);
  return *this;
}

TempTree& TempTree::File(std::string_view rel, std::string_view contents, mode_t mode) {
  const std::string p = Abs(rel);
  // O_EXCL and O_NOFOLLOW fail rather than reuse or follow an existing entry, which counts as a
  // broken fixture.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fixtureFailed("create " + p);
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) fixtureFailed("write " + p);
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) fixtureFailed("fchmod " + p);
  ::close(fd);
  return *this;
}

TempTree& TempTree::Symlink(std::string_view rel, std::string_view target) {
  const std::string p = Abs(rel);
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) fixtureFailed("symlink " + p);
  return *this;
}

bool TempTree::Exists(std::string_view rel) const {
  struct stat st {};
  return ::lstat(Abs(rel).c_str(), &st) == 0;
}

struct stat TempTree::Lstat(std::string_view rel) const {
  struct stat st {};
  // A missing entry gives a zeroed struct, so st_mode is 0 and no S_IS test matches.
  if (::lstat(Abs(rel).c_str(), &st) != 0) st = {};
  return st;
}

std::string TempTree::Read(std::string_view rel) const {
  std::ifstream f(Abs(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> TempTree::List(std::string_view rel) const {
  std::vector<std::string> names;
  DIR* d = ::opendir(Abs(rel).c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool TempTree::IsSameFile(int fd, std::string_view rel) const {
  struct stat a {};
  struct stat b {};
  // AT_EMPTY_PATH stats what fd itself refers to, including a descriptor opened on a symlink.
  if (::fstatat(fd, "", &a, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::lstat(Abs(rel).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Fingerprint(const std::string& dir) {
  std::string out;
  fingerprintInto(dir, "", out);
  return out;
}

int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Supplementary groups go first and the gid before the uid, because once setresuid drops root
    // the other calls would be refused; any failure exits 126.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(126);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root alone is not enough; the hermetic test account must also resolve.
bool HaveTestAccounts() { return ::geteuid() == 0 && ::getpwnam("fmalice") != nullptr; }

}  // namespace testsupport
