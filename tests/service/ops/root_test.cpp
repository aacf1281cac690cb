/*
 * Tests OpenRootFromWorkdir, which opens the process's working directory as the account root
 * unless a fixed path is given. Each check runs inside a forked child that changes into a
 * temporary directory and reports its result as an exit code, since the child cannot use gtest
 * assertions.
 */
#include "service/ops/root.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "fspath/root.h"
#include "support/temp_tree.h"

namespace {

// Runs `fn` in a forked child with `dir` as its working directory, so the test runner's own
// working directory never changes. Returns fn's result (0 = pass).
int inChildAt(const std::string& dir, const std::function<int()>& fn) {
  // The child exits with _exit, so it skips the test framework's exit handlers. A failed chdir
  // returns 100, which no check function uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so it can never look like a pass.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenRootFromWorkdirTest, OpensTheWorkingDirectory) {
  testsupport::TempTree t;
  t.Dir("home").Dir("other");
  const std::string home = t.Abs("home");
  const std::string other = t.Abs("other");
  EXPECT_EQ(inChildAt(home, [&] {
              auto root = ops::OpenRootFromWorkdir();
              // The distinct return codes (1, 2, ...) tell which step failed, because the child
              // has no other way to report.
              if (!root) return 1;
              // Checks both the resolved path and that the opened descriptor refers to the same
              // directory as "home".
              return root->Real() == home && t.IsSameFile(root->FD(), "home") ? 0 : 2;
            }),
            0);
  // A fixed root wins over the working directory.
  EXPECT_EQ(inChildAt(home, [&] {
              auto root = ops::OpenRootFromWorkdir(other);
              if (!root) return 1;
              return root->Real() == other ? 0 : 2;
            }),
            0);
  // OpenRoot's refusals come back unchanged.
  EXPECT_EQ(inChildAt(home, [&] {
              auto root = ops::OpenRootFromWorkdir(other + "/");
              if (root) return 1;
              return root.error().Text() == "account root " + other + "/: must not end in a slash"
                         ? 0
                         : 2;
            }),
            0);
}

TEST(OpenRootFromWorkdirTest, ARemovedWorkingDirectoryIsAPlainSystemError) {
  testsupport::TempTree t;
  t.Dir("gone");
  const std::string gone = t.Abs("gone");
  EXPECT_EQ(inChildAt(gone, [&] {
              // The child removes its own working directory, so the later open has nothing to
              // resolve.
              if (::rmdir(gone.c_str()) != 0) return 3;
              auto root = ops::OpenRootFromWorkdir();
              if (root) return 1;
              // The failure must be a raw system error: neither coded for the client nor of the
              // root-error kind.
              if (root.error().IsCoded() || root.error().Is(fspath::kRootErrorKind)) return 2;
              return root.error().Errno() == ENOENT ? 0 : 4;
            }),
            0);
}

}  // namespace
