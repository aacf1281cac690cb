// Writes while another thread swaps a folder with a link that leads outside the root and moves a
// folder out of the root and back. Nothing outside may ever be created, changed or removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "fspath/path.h"
#include "fspath/root.h"
#include "fspath/token.h"
#include "service/ops/fswrite/fswrite.h"
#include "support/temp_tree.h"

namespace {

constexpr int kRounds = 6000;
constexpr auto kTimeCap = std::chrono::seconds(3);

// T/
// |-- outside/x, outside/sub/       (the sentinel, with the names the writes use)
// |-- exile/
// `-- home/acct/
//     |-- d/x, d/sub/  <-exchange->  s -> T/outside     (and r -> ../../outside)
//     `-- m/           (moved to T/exile/m and back)
TEST(WriteRaceTest, NothingOutsideTheRootIsEverTouched) {
  testsupport::TempTree t;
  t.Dir("outside").File("outside/x", "secret").Dir("outside/sub").Dir("exile").Dir("home");
  t.Dir("home/acct").Dir("home/acct/d").File("home/acct/d/x", "x").Dir("home/acct/d/sub");
  t.Symlink("home/acct/s", t.Abs("outside")).Symlink("home/acct/r", "../../outside");
  t.Dir("home/acct/m");
  const std::string sentinel = testsupport::Fingerprint(t.Abs("outside"));
  auto opened = fspath::OpenRoot(t.Abs("home/acct"));
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const fspath::Root root = std::move(*opened);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const int dir = ::open(t.Abs("home/acct").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool relative = false;
    while (!stop.load(std::memory_order_relaxed)) {
      ::renameat2(dir, "d", dir, relative ? "r" : "s", RENAME_EXCHANGE);
      ::renameat2(dir, "d", dir, relative ? "r" : "s", RENAME_EXCHANGE);
      relative = !relative;
      std::this_thread::yield();  // let some writes find the real folder in place
    }
    ::close(dir);
  });
  std::thread mover([&] {
    const std::string in = t.Abs("home/acct/m");
    const std::string out = t.Abs("exile/m");
    while (!stop.load(std::memory_order_relaxed)) {
      ::rename(in.c_str(), out.c_str());
      ::rename(out.c_str(), in.c_str());
    }
  });

  const std::set<std::string> allowed = {"FM_E_NOT_FOUND", "FM_E_SYMLINK", "FM_E_RACE",
                                         "FM_E_EXISTS"};
  std::map<std::string, int> outcomes;
  const auto count = [&](const error::Result<void>& r) {
    if (r) {
      ++outcomes["ok"];
      return;
    }
    const std::string code = r.error().Code();
    ++outcomes[code];
    if (!allowed.contains(code)) ADD_FAILURE() << r.error().Chain();
  };
  const auto deadline = std::chrono::steady_clock::now() + kTimeCap;
  int round = 0;
  for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    std::string name(1, 'n');  // not "n" + to_string: GCC 12 -O3 raises a false -Wrestrict
    name.append(std::to_string(round));
    switch (round % 5) {
      case 0: {  // create a file in the swapped folder
        auto dir = root.Resolve(fspath::EncodeToken(round % 2 ? "d" : "d/sub"));
        if (!dir) { count(dir.error()); break; }
        auto dest = dir->Dest("x", fspath::Purpose::kNewFile);
        if (!dest) { count(dest.error()); break; }
        auto got = fswrite::CreateBytes(*dest, "new", 0644);
        count(got ? error::Ok() : error::Result<void>(got.error()));
        break;
      }
      case 1: {  // replace d/x
        auto file = root.Resolve(fspath::EncodeToken("d/x"));
        if (!file) { count(file.error()); break; }
        auto got = fswrite::ReplaceBytes(*file, "replaced");
        count(got ? error::Ok() : error::Result<void>(got.error()));
        break;
      }
      case 2: {  // make and remove a folder
        auto dir = root.Resolve(fspath::EncodeToken("d/sub"));
        if (!dir) { count(dir.error()); break; }
        auto dest = dir->Dest(name, fspath::Purpose::kNewFolder);
        if (!dest) { count(dest.error()); break; }
        count(fswrite::MakeDir(*dest, 0755));
        auto made = root.Resolve(fspath::EncodeToken("d/sub/" + name));
        if (made) count(fswrite::RemoveDir(*made));
        break;
      }
      case 3: {  // chmod and rename inside the moving folder
        auto dir = root.Resolve(fspath::EncodeToken("m"));
        if (!dir) { count(dir.error()); break; }
        auto dest = dir->Dest("f", fspath::Purpose::kNewFile);
        if (dest) (void)fswrite::CreateBytes(*dest, "f", 0600);  // may exist already
        auto file = root.Resolve(fspath::EncodeToken("d/x"));
        if (!file) { count(file.error()); break; }
        auto mode = fswrite::Chmod(*file, 0600);
        count(mode ? error::Ok() : error::Result<void>(mode.error()));
        break;
      }
      case 4: {  // remove what was created, by the name a swap may have redirected
        auto file = root.ResolveEntry(fspath::EncodeToken("d/sub/x"));
        if (!file) { count(file.error()); break; }
        count(fswrite::Remove(*file));
        break;
      }
    }
  }
  stop = true;
  swapper.join();
  mover.join();
  EXPECT_EQ(testsupport::Fingerprint(t.Abs("outside")), sentinel);
  std::string summary;
  for (const auto& [k, v] : outcomes) summary += k + "=" + std::to_string(v) + " ";
  std::printf("rounds=%d %s\n", round, summary.c_str());
}

}  // namespace
