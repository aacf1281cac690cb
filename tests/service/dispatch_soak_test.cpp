// A few hundred requests through a real daemon from several clients at once, some of them
// failing (refused capability, unknown path, op without an implementation, op outside the grant):
// afterwards the daemon holds exactly the descriptors it held before and has no child left.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon/daemon_fixture.h"

namespace {

using namespace std::chrono_literals;

int fdCount(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

int childCount(int pid) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(taskDir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(taskDir + "/" + e->d_name + "/children");
    int child = 0;
    while (in >> child) ++n;
  }
  ::closedir(d);
  return n;
}

// The descriptor count once the daemon is idle: the same for 200 ms in a row (a connection that
// was just answered may still be closing).
int settledFdCount(int pid) {
  int last = fdCount(pid);
  for (int stable = 0, i = 0; stable < 20 && i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    const int now = fdCount(pid);
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

TEST(DispatchSoakTest, HundredsOfRequestsLeaveTheDaemonAsBefore) {
  std::string why;
  auto daemon = testsupport::Daemon::Start({}, &why);
  if (!daemon) GTEST_SKIP() << why;
  const std::string home = daemon->MakeHome("fmalice", 60001, 60001);
  // One request first, so that whatever the daemon sets up lazily is in place before counting.
  ASSERT_EQ(daemon->Call("fmalice", 60001, 60001, home, "stat", "{\"path\":\"\"}").status, 200);
  const int fdsBefore = settledFdCount(daemon->Pid());
  ASSERT_GT(fdsBefore, 0);
  ASSERT_EQ(childCount(daemon->Pid()), 0);

  const std::string statToken = daemon->Mint("fmalice", 60001, 60001, home, {"stat", "zip"});
  std::atomic<int> unexpected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        int want = 200;
        testsupport::HttpResponse r;
        switch ((t + i) % 5) {
          case 0:
            r = daemon->CallOp("stat", statToken, "{\"path\":\"\"}");
            break;
          case 1:
            r = daemon->CallOp("stat", statToken, "{\"path\":\"bm8tc3VjaA\"}");
            want = 404;
            break;
          case 2:
            r = daemon->CallOp("zip", statToken, "{}");
            want = 500;
            break;
          case 3:
            r = daemon->CallOp("list", statToken, "{}");
            want = 403;
            break;
          default:
            r = daemon->CallOp("stat", "ovkfm1.bogus.token", "{}");
            want = 403;
            break;
        }
        if (r.status != want) unexpected++;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Requests have all been answered; their threads may take a moment to let go.
  int fds = -1;
  for (int i = 0; i < 300 && (fds = fdCount(daemon->Pid())) != fdsBefore; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fds, fdsBefore);
  EXPECT_EQ(childCount(daemon->Pid()), 0);
}

}  // namespace
