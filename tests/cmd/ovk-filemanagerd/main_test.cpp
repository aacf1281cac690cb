// The daemon executable as the service manager sees it: exit statuses, start-up messages and the
// clean stop.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon/daemon_fixture.h"

namespace {

// Result of one daemon run. Status stays -1 when the pipes could not be made. Otherwise it is the
// exit code, or 128 plus the signal number when the process was killed, so SIGTERM (15) gives 143.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads until end of file or a read error, so it returns only after every writer of the pipe has
// closed its end.
std::string slurp(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// Runs the daemon executable with `args`, as `uid` when it is not 0.
Outcome runDaemon(const std::vector<std::string>& args, uid_t uid = 0) {
  // Path of the built daemon, located by the test support library.
  const std::string exe = testsupport::BuiltExecutable("src/cmd/ovk-filemanagerd/ovk-filemanagerd");
  int out[2], err[2];
  // On failure the default Outcome comes back, and its status of -1 matches no expected exit code.
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // Supplementary groups go first, then the group IDs, then the user IDs: once the user IDs
    // leave root, the process can no longer change its groups. The same number serves as both user
    // and group ID. Exit 99 marks a failed drop and 127 a failed exec.
    if (uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(99);
      }
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has already closed its copies of the write ends, so each slurp ends once the child
  // exits. Standard output is drained before standard error.
  Outcome r;
  r.out = slurp(out[0]);
  r.err = slurp(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class MainTest : public ::testing::Test {
 protected:
  // Each test gets its own directory. Mode 0755 lets the daemon reach the files inside when it
  // runs under another account, and the key starts at 0600, the mode the start-up check accepts.
  void SetUp() override {
    char tmpl[] = "/tmp/ovk-main.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    key_ = dir_ + "/key";
    std::ofstream(key_) << "main-test-key-material-0123456789abcdefghijkl\n";
    ::chmod(key_.c_str(), 0600);
  }
  // Removes the directory together with whatever the daemon left in it. The shell's exit code is
  // ignored.
  void TearDown() override { [[maybe_unused]] int rc = std::system(("rm -rf " + dir_).c_str()); }

  // Writes fm.conf, replacing any earlier one, with every path under the test directory. Only the
  // log level varies, so a case can pass one the daemon does not know.
  std::string writeConfig(const std::string& logLevel = "info") {
    const std::string path = dir_ + "/fm.conf";
    std::ofstream(path) << "{\"socket_path\":\"" << dir_ << "/fm.sock\",\"socket_group\":\"nogroup\","
                        << "\"socket_mode\":\"0660\",\"worker_timeout_seconds\":5,\"cache_root\":\""
                        << dir_ << "/cache\",\"capability_key_path\":\"" << key_
                        << "\",\"log_level\":\"" << logLevel
                        << "\",\"allowed_home_prefixes\":[\"" << dir_ << "/homes\"]}";
    return path;
  }
  // lstat looks at the socket entry itself, so its presence tells whether the daemon got as far as
  // binding.
  bool socketExists() const {
    struct stat st {};
    return ::lstat((dir_ + "/fm.sock").c_str(), &st) == 0;
  }

  std::string dir_, key_;
};

TEST_F(MainTest, VersionPrintsOneLineWithoutReadingTheConfiguration) {
  // The configuration path does not exist, so a zero exit shows that -version returns before the
  // configuration is read.
  Outcome r = runDaemon({"-version", "-config", "/nonexistent/fm.conf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ovk-filemanagerd 2026.08.34\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(MainTest, CommandLineErrorsExitTwo) {
  // Every argument list, -h included, must end with status 2 and the usage text on standard error.
  // The first argument labels a failing case.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-worker"}, {"-h"}, {"-config"}, {"-nope"}}) {
    Outcome r = runDaemon(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Usage of ovk-filemanagerd:"), std::string::npos) << r.err;
  }
}

TEST_F(MainTest, WorkerFlagAnywhereSelectsWorkerMode) {
  // Worker argument rules apply (exit 2 with the worker's diagnostic), not the daemon's flags.
  Outcome r = runDaemon({"serve", "--worker", "--bogus"});
  EXPECT_EQ(r.status, 2);
  // Only "serve", the first argument, is named in the worker's one-line diagnostic.
  EXPECT_EQ(r.err, "ovk-filemanagerd worker: unknown worker argument \"serve\"\n");
}

TEST_F(MainTest, StartUpFailuresAreOneLineAndExitOne) {
  struct Case {
    std::string name, logLevel;
    mode_t keyMode;
    std::string wantPrefix;
  };
  // Each case sets the key mode, writes a fresh configuration, and expects exit 1, a single line
  // on standard error starting with the wanted text, and no socket left behind.
  const Case cases[] = {
      {"unknown log level", "verbose", 0600,
       "logging: unknown log level \"verbose\" (want debug, info, warn or error)\n"},
      {"key readable by the group", "info", 0640,
       "ovk-filemanagerd: refusing to start: service: capability key material: capability: "
       "unusable key file: " + key_ + " is mode 0640;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(key_.c_str(), c.keyMode);
    Outcome r = runDaemon({"-config", writeConfig(c.logLevel)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.wantPrefix)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(socketExists());
  }
  ::chmod(key_.c_str(), 0600);
  // The key is back at 0600 here, so the missing configuration file is the only fault left.
  Outcome missing = runDaemon({"-config", dir_ + "/missing.conf"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("config: cannot read " + dir_ + "/missing.conf: ")) << missing.err;
}

TEST_F(MainTest, RefusesToRunWithoutRoot) {
  // Starting a process as another account needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
  // The key file must pass its own checks for the account, so it belongs to that account.
  ASSERT_EQ(::chown(key_.c_str(), 60001, 60001), 0);
  // Run as account 60001, so the effective user ID is not 0 and the expected one-line message
  // reports that ID.
  Outcome r = runDaemon({"-config", writeConfig("WARNING")}, 60001);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "service: must run as root (euid=60001): the daemon spawns each request as the target "
            "customer, which requires CAP_SETUID/CAP_SETGID\n");
  EXPECT_FALSE(socketExists());
}

TEST(DaemonStopTest, SigtermDrainsRemovesTheSocketAndExitsZero) {
  std::string why;
  // When the support library cannot start a daemon, its reason becomes the skip message.
  auto d = testsupport::Daemon::Start({}, &why);
  if (!d) GTEST_SKIP() << why;
  auto health = d->Request("GET", "/v1/healthz");
  EXPECT_EQ(health.status, 200);
  const std::string socket = d->SocketPath();
  // Stop returns the daemon's exit status, which must be 0. The socket path was read beforehand so
  // its removal can be checked afterwards.
  EXPECT_EQ(d->Stop(), 0);
  struct stat st {};
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);
  const std::string log = d->Log();
  // Both log messages must appear, and the draining one must come first.
  const size_t draining = log.find("\"msg\":\"shutting down; draining in-flight requests\"");
  const size_t stopped = log.find("\"msg\":\"stopped cleanly\"");
  ASSERT_NE(draining, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(draining, stopped);
}

}  // namespace

namespace {

// A time-out of centuries is accepted by the configuration and must still run workers normally
// (the sanitizer build catches an overflowing conversion).
TEST(DaemonStopTest, HugeWorkerTimeoutStillRunsWorkers) {
  testsupport::DaemonOptions opts;
  // As a signed 64-bit count of nanoseconds this would be 1e20, well above the limit of about
  // 9.22e18.
  opts.workerTimeoutSeconds = 100000000000;  // about 3170 years
  std::string why;
  auto d = testsupport::Daemon::Start(opts, &why);
  if (!d) GTEST_SKIP() << why;
  // A home owned by 60001 is made, then a list call as that account must return status 200 and an
  // ok envelope.
  const std::string home = d->MakeHome("fmalice", 60001, 60001);
  auto r = d->Call("fmalice", 60001, 60001, home, "list", "{}");
  EXPECT_EQ(r.status, 200) << r.body << d->Log();
  EXPECT_TRUE(r.body.starts_with("{\"ok\":true,")) << r.body;
}

}  // namespace
