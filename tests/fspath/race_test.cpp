// Resolution while another thread swaps folders for links that lead outside the root and moves
// folders out of the root and back. Zero escapes is the only pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "fspath/path.h"
#include "fspath/root.h"
#include "fspath/token.h"
#include "support/temp_tree.h"

namespace {

// At most 20000 resolutions, ended earlier once three seconds have passed.
constexpr int kRounds = 20000;
constexpr auto kTimeCap = std::chrono::seconds(3);

// T/
// |-- outside/x, outside/sub/       (the sentinel; same names as inside the root)
// |-- exile/                        (where folders are moved out to)
// `-- home/acct/
//     |-- d1/x, d1/sub/   <-exchange->  s1 -> T/outside
//     |-- d2/x, d2/sub/   <-exchange->  s2 -> ../../outside
//     `-- m/y             (moved to T/exile/m and back)
struct ResolveRaceTest : ::testing::Test {
  void SetUp() override {
    t_.Dir("outside").File("outside/x", "secret").Dir("outside/sub").Dir("exile").Dir("home");
    t_.Dir("home/acct").Dir("home/acct/d1").File("home/acct/d1/x", "1").Dir("home/acct/d1/sub");
    t_.Dir("home/acct/d2").File("home/acct/d2/x", "2").Dir("home/acct/d2/sub");
    t_.Symlink("home/acct/s1", t_.Abs("outside")).Symlink("home/acct/s2", "../../outside");
    t_.Dir("home/acct/m").File("home/acct/m/y", "y");
    // Inode numbers of the sentinel objects; reaching any of them from the root counts as an
    // escape.
    outsideX_ = t_.Lstat("outside/x").st_ino;
    outsideSub_ = t_.Lstat("outside/sub").st_ino;
    outsideDir_ = t_.Lstat("outside").st_ino;
    // The root is home/acct, so s2's relative ../../outside reaches T/outside, just as s1's
    // absolute target does.
    auto root = fspath::OpenRoot(t_.Abs("home/acct"));
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    root_ = std::move(*root);
  }

  bool isOutside(ino_t ino) const {
    return ino == outsideX_ || ino == outsideSub_ || ino == outsideDir_;
  }

  testsupport::TempTree t_;
  fspath::Root root_;
  ino_t outsideX_ = 0, outsideSub_ = 0, outsideDir_ = 0;
};

TEST_F(ResolveRaceTest, SwapsAndMovesNeverLeadOutside) {
  const std::string sentinel = testsupport::Fingerprint(t_.Abs("outside"));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const int dir = ::open(t_.Abs("home/acct").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop.load(std::memory_order_relaxed)) {
      ::renameat2(dir, "d1", dir, "s1", RENAME_EXCHANGE);
      ::renameat2(dir, "d2", dir, "s2", RENAME_EXCHANGE);
    }
    ::close(dir);
  });
  std::thread mover([&] {
    const std::string in = t_.Abs("home/acct/m");
    const std::string out = t_.Abs("exile/m");
    while (!stop.load(std::memory_order_relaxed)) {
      ::rename(in.c_str(), out.c_str());
      ::rename(out.c_str(), in.c_str());
    }
  });

  std::map<std::string, int> outcomes;
  int escapes = 0;
  int unexpected = 0;
  const auto deadline = std::chrono::steady_clock::now() + kTimeCap;
  int round = 0;
  for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    const char* rels[] = {"d1/x", "d2/x", "d1/sub", "d1", "m/y", "d2/sub"};
    const std::string rel = rels[round % 6];
    // 6 and 7 share no factor, so each name is tried both followed and as an entry.
    const bool entry = round % 7 == 0;
    auto p = entry ? root_.ResolveEntry(fspath::EncodeToken(rel))
                   : root_.Resolve(fspath::EncodeToken(rel));
    if (!p) {
      const std::string code = p.error().Code();
      ++outcomes[code];
      // The only acceptable failures are not-found, as when m is away, and symlink refusals, as
      // when a link has been swapped in.
      if (code != "FM_E_NOT_FOUND" && code != "FM_E_SYMLINK") {
        ++unexpected;
        ADD_FAILURE() << rel << ": " << p.error().Chain();
      }
      continue;
    }
    ++outcomes["ok"];
    // Four separate escape checks follow: the leaf, the parent folder, the absolute name and a
    // fresh open of the leaf.
    if (p->HasResolvedLeaf() && isOutside(p->Stat().st_ino)) ++escapes;
    if (p->ParentFD() >= 0) {
      struct stat parent {};
      ::fstat(p->ParentFD(), &parent);
      if (isOutside(parent.st_ino)) ++escapes;
    }
    if (!p->Abs().starts_with(t_.Abs("home/acct"))) ++escapes;
    // Re-opening the pinned leaf must reach the same object, never the sentinel.
    if (p->IsRegular()) {
      auto f = p->OpenRead();
      if (f) {
        struct stat st {};
        ::fstat(f->fd.Get(), &st);
        if (isOutside(st.st_ino)) ++escapes;
      }
    }
  }
  // The threads are stopped and joined before the checks, so the tree is at rest for the final
  // fingerprint.
  stop = true;
  swapper.join();
  mover.join();
  EXPECT_EQ(escapes, 0);
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(testsupport::Fingerprint(t_.Abs("outside")), sentinel);
  std::string summary;
  for (const auto& [k, v] : outcomes) summary += k + "=" + std::to_string(v) + " ";
  // Prints how many rounds ran and the count of each outcome.
  std::printf("rounds=%d %s\n", round, summary.c_str());
}

}  // namespace
