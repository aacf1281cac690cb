// Op dispatch end to end through a real daemon's socket: the folder a delete needs is provisioned
// as the account before the worker runs and only once, a symbolic link in its place is refused
// and left alone, the worker runs as the account file's uid whatever the token says, and a client
// that hangs up mid-response gets its worker killed while the daemon keeps serving.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/daemon/daemon_fixture.h"

namespace {

using namespace std::chrono_literals;

// Two account ids; MakeHome gives each home directory these ids as owner.
constexpr int kAlice = 60001;
constexpr int kBob = 60002;

// The daemon's children, from /proc (every thread's list).
std::vector<int> childrenOf(int pid) {
  // Linux lists children per thread in /proc/<pid>/task/<tid>/children, so each of the daemon's
  // threads is read in order to catch workers started from any of them.
  std::vector<int> out;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(taskDir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(taskDir + "/" + e->d_name + "/children");
    int child = 0;
    while (in >> child) out.push_back(child);
  }
  ::closedir(d);
  return out;
}

// Polls every 10 ms, up to 500 times (about 5 s), for the daemon to have no children.
bool waitNoChildren(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (childrenOf(pid).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Command {
  // Stays -1 when the spawn fails or when the child did not exit normally.
  int status = -1;
  std::string out;
};

// Runs `args` (args[0] a path) with standard output captured and standard error inherited.
Command runCommand(const std::vector<std::string>& args) {
  // With O_CLOEXEC, the child keeps only the copy of the write end that the dup2 action places on
  // descriptor 1.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  Command c;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    c.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // When the spawn fails, the output read so far is returned with status -1, and no child is
  // waited for.
  if (rc != 0) return c;
  int status = 0;
  ::waitpid(pid, &status, 0);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

class DispatchE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = testsupport::Daemon::Start({}, &why);
    // Start can decline, for example when the environment cannot run the daemon; the reason is
    // reported as a skip rather than a failure.
    if (!daemon_) GTEST_SKIP() << why;
  }
  std::unique_ptr<testsupport::Daemon> daemon_;
};

TEST_F(DispatchE2ETest, DeleteProvisionsTheTrashOnceBeforeItsWorker) {
  const std::string home = daemon_->MakeHome("fmalice", kAlice, kAlice);
  // The delete itself is expected to fail (non-zero status); the test is about the folder it
  // needs.
  const auto first =
      daemon_->Call("fmalice", kAlice, kAlice, home, "delete", "{\"paths\":[\"YQ\"]}");
  EXPECT_NE(first.status, 0);
  struct stat st {};
  // lstat, so a symbolic link in place of the folder would not pass as a directory.
  ASSERT_EQ(::lstat((home + "/.trash").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kAlice));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kAlice));
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // Exactly one provisioning record, and it must report the state "created".
  auto provisioned = daemon_->LogLines("deleted-items folder provisioned");
  ASSERT_EQ(provisioned.size(), 1U) << daemon_->Log();
  EXPECT_NE(provisioned[0].find("\"state\":\"created\""), std::string::npos) << provisioned[0];
  // Provisioned before the worker ran: its record precedes anything the request logged after it.
  const std::string log = daemon_->Log();
  // If the provisioning record precedes every log line the worker produced, the folder was made
  // before the worker ran.
  const size_t at = log.find("deleted-items folder provisioned");
  for (const char* later : {"worker completed", "file manager worker failed", "operation failed"}) {
    const size_t pos = log.find(later);
    if (pos != std::string::npos) {
      EXPECT_LT(at, pos) << later;
    }
  }

  // A second delete must find the folder already present and leave no second provisioning record.
  daemon_->Call("fmalice", kAlice, kAlice, home, "delete", "{\"paths\":[\"YQ\"]}");
  EXPECT_EQ(daemon_->LogLines("deleted-items folder provisioned").size(), 1U) << daemon_->Log();
}

TEST_F(DispatchE2ETest, ThroughOvkFmctl) {
  const std::string home = daemon_->MakeHome("fmalice", kAlice, kAlice);
  const std::string bobHome = daemon_->MakeHome("fmbob", kBob, kBob);
  const std::string elsewhere = daemon_->Dir() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // The second account's folder is replaced by a link to a directory that root owns (mode 0755).
  ASSERT_EQ(::symlink(elsewhere.c_str(), (bobHome + "/.trash").c_str()), 0);
  // Passing --key makes the tool mint its own token for the given account, uid, gid and root.
  auto fmctl = [&](const std::string& account, int id, const std::string& root) {
    return runCommand({testsupport::BuiltExecutable("src/cmd/ovk-fmctl/ovk-fmctl"), "call",
                       "--socket", daemon_->SocketPath(), "--op", "delete", "--args",
                       "{\"paths\":[\"YQ\"]}", "--key", daemon_->KeyPath(), "--account", account,
                       "--uid", std::to_string(id), "--gid", std::to_string(id), "--root", root,
                       "--compact"});
  };
  const Command first = fmctl("fmalice", kAlice, home);
  EXPECT_NE(first.out.find("\"ok\""), std::string::npos) << first.out;
  struct stat st {};
  ASSERT_EQ(::lstat((home + "/.trash").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kAlice));
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(daemon_->LogLines("deleted-items folder provisioned").size(), 1U) << daemon_->Log();

  fmctl("fmalice", kAlice, home);
  EXPECT_EQ(daemon_->LogLines("deleted-items folder provisioned").size(), 1U) << daemon_->Log();

  // Through the tool too, the link is left in place, its target stays owned by uid 0, and exactly
  // one warning is logged.
  fmctl("fmbob", kBob, bobHome);
  char target[4096] = {};
  ASSERT_GT(::readlink((bobHome + "/.trash").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), elsewhere);
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(
      daemon_
          ->LogLines("could not provision the deleted-items folder; deletes will be refused for "
                     "this account until it exists")
          .size(),
      1U);
}

TEST_F(DispatchE2ETest, SymlinkInPlaceOfTheTrashIsRefusedAndLeftAlone) {
  const std::string home = daemon_->MakeHome("fmbob", kBob, kBob);
  const std::string elsewhere = daemon_->Dir() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/.trash").c_str()), 0);
  // The outcome of this call is not checked; only what happened on disk and in the log is.
  daemon_->Call("fmbob", kBob, kBob, home, "delete", "{\"paths\":[\"YQ\"]}");
  char target[4096] = {};
  ASSERT_GT(::readlink((home + "/.trash").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), elsewhere);
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  // Neither the owner nor the mode of the link's target changed, so nothing was done through the
  // link.
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  const auto warned = daemon_->LogLines(
      "could not provision the deleted-items folder; deletes will be refused for this account "
      "until it exists");
  ASSERT_EQ(warned.size(), 1U) << daemon_->Log();
  // The warning names the link as the reason provisioning was refused.
  EXPECT_NE(warned[0].find("is a symlink; refusing to provision through it"), std::string::npos)
      << warned[0];
  EXPECT_TRUE(daemon_->LogLines("deleted-items folder provisioned").empty());
}

TEST_F(DispatchE2ETest, WorkerRunsAsTheAccountFileUidNotTheTokens) {
  const std::string home = daemon_->MakeHome("fmalice", kAlice, kAlice);
  // The token claims uid and gid 12345, which differ from the home's owner (60001).
  const auto r = daemon_->Call("fmalice", 12345, 12345, home, "stat", "{\"path\":\"\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto done = daemon_->LogLines("worker completed");
  ASSERT_EQ(done.size(), 1U) << daemon_->Log();
  // The worker ran as 60001, the uid from the account file, whatever uid the token carried.
  EXPECT_NE(done[0].find("\"uid\":60001"), std::string::npos) << done[0];
}

TEST_F(DispatchE2ETest, ClientHangingUpMidResponseKillsItsWorker) {
  const std::string home = daemon_->MakeHome("fmalice", kAlice, kAlice);
  const std::string big = home + "/big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{4} << 30), 0);  // sparse: far more than the pipes hold
    // The file belongs to the account so that the account's worker can read it.
    ASSERT_EQ(::fchown(fd, kAlice, kAlice), 0);
    ::close(fd);
  }
  // This token allows only download.
  const std::string token = daemon_->Mint("fmalice", kAlice, kAlice, home, {"download"});
  std::string body =
      "{\"op\":\"download\",\"capability\":\"" + token + "\",\"args\":{\"path\":\"YmlnLmJpbg\"}}";
  // The request is written by hand over a raw socket, so the test decides when to hang up.
  const std::string raw =
      "POST /v1/op HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates an overlong socket path instead of writing past sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", daemon_->SocketPath().c_str());
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(s, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  char buf[65536];
  ASSERT_GT(::read(s, buf, sizeof buf), 0);  // the headers (and some bytes) arrived
  // The response is far from complete, so the worker must still be alive when the client leaves.
  ASSERT_FALSE(childrenOf(daemon_->Pid()).empty()) << "the worker should still be streaming";
  ::close(s);

  // Closing the socket mid-stream must make the daemon kill the worker within the 5 s that
  // waitNoChildren allows.
  EXPECT_TRUE(waitNoChildren(daemon_->Pid())) << "the worker outlived its client";
  // The daemon still answers a new request after killing the worker.
  const auto after = daemon_->Call("fmalice", kAlice, kAlice, home, "stat", "{\"path\":\"\"}");
  EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace

namespace {

// A capability minted by ovk-fmctl for list reaches the op dispatch; the same token presented for
// stat is refused before any worker runs, and the log names the exact reason.
TEST_F(DispatchE2ETest, MintedTokenIsHonouredOnlyForItsOps) {
  const std::string home = daemon_->MakeHome("fmalice", kAlice, kAlice);
  const std::string fmctl = testsupport::BuiltExecutable("src/cmd/ovk-fmctl/ovk-fmctl");
  const Command mint = runCommand({fmctl, "mint", "--key", daemon_->KeyPath(), "--account",
                                   "fmalice", "--uid", "60001", "--gid", "60001", "--root", home,
                                   "--ops", "list"});
  ASSERT_EQ(mint.status, 0);
  // The token is the first line of the mint command's output.
  const std::string token = mint.out.substr(0, mint.out.find('\n'));

  // These calls present the minted token with --capability instead of minting one from the key.
  auto call = [&](const std::string& op) {
    return runCommand({fmctl, "call", "--socket", daemon_->SocketPath(), "--op", op,
                       "--capability", token, "--compact"});
  };
  const Command list = call("list");
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_TRUE(list.out.starts_with("{\"ok\":true,")) << list.out;
  EXPECT_EQ(daemon_->LogLines("worker completed").size(), 1U) << daemon_->Log();

  const Command stat = call("stat");
  // When the daemon refuses the call, the tool exits with status 1 and prints the error body.
  EXPECT_EQ(stat.status, 1);
  EXPECT_NE(stat.out.find("\"code\":\"FM_E_FORBIDDEN\""), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("The capability credential for this request was not accepted."),
            std::string::npos);
  const auto rejected = daemon_->LogLines("capability credential rejected");
  ASSERT_EQ(rejected.size(), 1U) << daemon_->Log();
  // The log gives the exact scope reason, while the client sees only the generic message checked
  // above.
  EXPECT_NE(rejected[0].find(
                R"("err":"capability: operation not in scope: \"stat\" not in [list]")"),
            std::string::npos)
      << rejected[0];
  // The count is still one, so the refused stat call never reached a worker.
  EXPECT_EQ(daemon_->LogLines("worker completed").size(), 1U);
}

}  // namespace
