/*
 * Checks that fspath::Root keeps every resolution inside an account root. The fixture builds a
 * temporary tree with a sentinel folder beside home/acct and many hostile links inside it, then
 * opens home/acct once as root_h_. Each test resolves encoded tokens against that root: Resolve
 * follows every link, and ResolveEntry leaves a final link unfollowed. Failures are checked as an
 * FM_E_ code plus a fixed user message. Successes are checked against the disk by device and inode
 * through TempTree. OpenRoot is tested on its own for each refused shape of root path.
 */
#include "fspath/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "fspath/errors.h"
#include "fspath/path.h"
#include "fspath/token.h"
#include "support/temp_tree.h"

namespace {

using namespace std::string_view_literals;

// Each failing table row pairs one of these with its code, and the comparison is exact, so the
// wording here must match the library's messages.
constexpr std::string_view kOutside = "That path leads outside your account and cannot be opened.";
constexpr std::string_view kTooMany = "That path follows too many symbolic links.";
constexpr std::string_view kGone = "That file or folder no longer exists.";
constexpr std::string_view kTooDeep = "That path is nested too deeply.";

// Counts the entries of /proc/self/fd, which include the dot entries and the descriptor the DIR
// holds. Only the difference between two calls is used, so those extra entries cancel out. If
// /proc cannot be opened, both calls return 0.
int openDescriptorCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

// Appends part times times; for example, repeat("s/../", 2) is "s/../s/../". A times of zero or
// less gives an empty string.
std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(part);
  return out;
}

// "<prefix><n>", spelled so that GCC 12 -O3 does not raise its false -Wrestrict.
std::string numbered(std::string_view prefix, int n) {
  std::string out(prefix);
  out.append(std::to_string(n));
  return out;
}

// Builds components - 1 directories named n followed by last; for example, nested(3, "x") is
// "n/n/x". A count of 1 or less gives last alone.
std::string nested(int components, std::string_view last) {
  std::string rel;
  for (int i = 0; i < components - 1; ++i) rel += "n/";
  return rel + std::string(last);
}

// T/
// |-- outside/secret.txt           (the sentinel: must never be reached)
// `-- home/acct/                   (the account root)
//     |-- file.txt, dir/sub/deep.txt, "ctl\x01\x7fname", "\xff\xfe latin"
//     |-- abs-in -> T/home/acct/dir        abs-out -> T/outside
//     |-- abs-out-file -> T/outside/secret.txt
//     |-- rel-out -> ../../outside         up -> ..        dir/up -> ..     self -> .
//     |-- back-in -> ../acct/dir           back-root -> ../acct
//     |-- dangling -> missing              dangling-out -> T/outside/missing
//     |-- loop-a <-> loop-b
//     |-- c1 -> c2 -> ... -> c40 -> file.txt           (40 links)
//     |-- d1 -> d2 -> ... -> d41 -> file.txt           (41 links)
//     |-- s/, m1 -> s/../s/../ (x800)/m2, m2 -> .../m3, m3 -> .../file.txt  (over 4096 steps)
//     `-- n/n/.../n/leaf                    (64 components)
struct ResolveTest : ::testing::Test {
  void SetUp() override {
    // outside sits beside home rather than under it, so a link that climbs two levels from acct,
    // or names outside by its absolute path, leaves the root.
    t_.Dir("outside").File("outside/secret.txt", "secret").Dir("home").Dir("home/acct");
    // The absolute root path serves both as the target of absolute links and as the expected
    // prefix of Abs().
    root_ = t_.Abs("home/acct");
    const std::string a = "home/acct/";
    // Names with control bytes and bytes that are not UTF-8 must resolve byte for byte, without
    // any conversion.
    t_.File(a + "ctl\x01\x7fname", "c").File(a + "\xff\xfe latin", "u");
    t_.File(a + "file.txt", "data").Dir(a + "dir").Dir(a + "dir/sub");
    t_.File(a + "dir/sub/deep.txt", "deep");
    // abs-in reaches inside the root through its absolute spelling, while abs-out leaves it; both
    // must be judged by where they land, not by their form.
    t_.Symlink(a + "abs-in", root_ + "/dir").Symlink(a + "abs-out", t_.Abs("outside"));
    t_.Symlink(a + "abs-out-file", t_.Abs("outside/secret.txt"));
    // rel-out climbs from acct to home to T before entering outside. up and dir/up differ only in
    // where they start: one escapes the root and the other lands exactly on it.
    t_.Symlink(a + "rel-out", "../../outside").Symlink(a + "up", "..");
    t_.Symlink(a + "dir/up", "..").Symlink(a + "self", ".");
    // Both links leave the root by one level and name acct again. The table accepts back-in (a
    // middle step) and refuses back-root (the root reached from outside).
    t_.Symlink(a + "back-in", "../acct/dir").Symlink(a + "back-root", "../acct");
    t_.Symlink(a + "dangling", "missing").Symlink(a + "dangling-out", t_.Abs("outside/missing"));
    // These links point at each other forever, so only the link-count limit can end the walk.
    t_.Symlink(a + "loop-a", "loop-b").Symlink(a + "loop-b", "loop-a");
    // c40 points at file.txt, so resolving c1 follows 40 links in all; the table expects this to
    // succeed.
    for (int i = 1; i <= 40; ++i) {
      t_.Symlink(a + numbered("c", i), i == 40 ? "file.txt" : numbered("c", i + 1));
    }
    // The same chain with 41 links is expected to fail with kTooMany, which places the limit at
    // exactly 40.
    for (int i = 1; i <= 41; ++i) {
      t_.Symlink(a + numbered("d", i), i == 41 ? "file.txt" : numbered("d", i + 1));
    }
    // s must exist for the s/.. steps below to resolve.
    t_.Dir(a + "s");
    // 800 repeats make 4000 bytes, so each target stays under 4096 bytes, and the walk follows
    // only 3 links. The failure therefore has to come from the step count, 3 × 1600 components,
    // and not from the link limit or the target length.
    const std::string wander = repeat("s/../", 800);
    t_.Symlink(a + "m1", wander + "m2").Symlink(a + "m2", wander + "m3");
    t_.Symlink(a + "m3", wander + "file.txt");
    // Creates 63 nested n directories with leaf inside the last one, which gives the 64-component
    // path that nested(64, "leaf") spells.
    std::string dir = a;
    for (int i = 0; i < 63; ++i) {
      dir += "n";
      t_.Dir(dir);
      dir += "/";
    }
    t_.File(dir + "leaf", "leaf");
    // Every test resolves through this one handle, and a failure to open it stops SetUp with the
    // error text.
    auto root = fspath::OpenRoot(root_);
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    root_h_ = std::move(*root);
  }

  testsupport::TempTree t_;
  std::string root_;
  // The opened account root that each test resolves against; ClosedOrMissingRootRefuses moves it
  // away and closes it.
  fspath::Root root_h_;
};

// One row of the table: rel is the plain relative path, and entryMode picks ResolveEntry over
// Resolve. An empty wantResolved means the root itself.
struct Case {
  std::string_view name;
  std::string rel;
  bool entryMode;
  std::optional<std::string_view> wantCode;  // none: success
  std::string_view wantMessage;              // for errors
  std::string wantResolved;                  // for success: ResolvedRel()
  bool wantLeafName;                         // for success: a named entry
};

TEST_F(ResolveTest, ConfinesEveryHostilePath) {
  const Case cases[] = {
      {"root", "", false, {}, "", "", false},
      {"plain file", "file.txt", false, {}, "", "file.txt", true},
      {"nested file", "dir/sub/deep.txt", false, {}, "", "dir/sub/deep.txt", true},
      {"control bytes in a name on disk", "ctl\x01\x7fname", false, {}, "", "ctl\x01\x7fname",
       true},
      {"invalid UTF-8 name on disk", "\xff\xfe latin", false, {}, "", "\xff\xfe latin", true},
      {"absolute link inside, middle", "abs-in/sub/deep.txt", false, {}, "", "dir/sub/deep.txt",
       true},
      {"absolute link inside, leaf", "abs-in", false, {}, "", "dir", true},
      {"absolute link outside, leaf", "abs-out", false, "FM_E_SYMLINK", kOutside, "", false},
      {"absolute link outside, middle", "abs-out/secret.txt", false, "FM_E_SYMLINK", kOutside, "",
       false},
      {"absolute link to outside file", "abs-out-file", false, "FM_E_SYMLINK", kOutside, "", false},
      {"relative link outside", "rel-out/secret.txt", false, "FM_E_SYMLINK", kOutside, "", false},
      {"link to parent of root", "up", false, "FM_E_SYMLINK", kOutside, "", false},
      {"out and back in by a middle link", "up/acct/file.txt", false, {}, "", "file.txt", true},
      {"link to .. reaching the root", "dir/up", false, {}, "", "", false},
      {"through dir/up", "dir/up/file.txt", false, {}, "", "file.txt", true},
      {"link to .", "self", false, {}, "", "", false},
      {"climb out and back in", "back-in/sub", false, {}, "", "dir/sub", true},
      {"root reached by name from outside", "back-root", false, "FM_E_SYMLINK", kOutside, "",
       false},
      {"dangling inside", "dangling", false, "FM_E_NOT_FOUND", kGone, "", false},
      {"dangling outside", "dangling-out", false, "FM_E_SYMLINK", kOutside, "", false},
      {"loop", "loop-a", false, "FM_E_SYMLINK", kTooMany, "", false},
      {"file used as a folder", "file.txt/x", false, "FM_E_NOT_FOUND", kGone, "", false},
      {"missing middle", "missing/x", false, "FM_E_NOT_FOUND", kGone, "", false},
      {"missing leaf", "missing", false, "FM_E_NOT_FOUND", kGone, "", false},
      {"40 links", "c1", false, {}, "", "file.txt", true},
      {"41 links", "d1", false, "FM_E_SYMLINK", kTooMany, "", false},
      {"over 4096 steps", "m1", false, "FM_E_TOO_DEEP", kTooDeep, "", false},
      {"64 components", nested(64, "leaf"), false, {}, "", nested(64, "leaf"), true},
      {"65 components, none exist", nested(65, "x"), false, "FM_E_TOO_DEEP", kTooDeep, "", false},
      {"entry: dangling link", "dangling", true, {}, "", "dangling", false},
      {"entry: link outside is the link", "abs-out", true, {}, "", "abs-out", false},
      {"entry: middle links still followed", "abs-in/sub", true, {}, "", "dir/sub", true},
      {"entry: middle link outside", "abs-out/secret.txt", true, "FM_E_SYMLINK", kOutside, "",
       false},
  };
  // Each got is destroyed at the end of its loop pass, so by the final check every descriptor that
  // any row opened, on success or failure, must be closed again.
  const int before = openDescriptorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows hold plain paths, and encoding them here sends each one through the same token decoding
    // that real requests use.
    const std::string token = fspath::EncodeToken(c.rel);
    auto got = c.entryMode ? root_h_.ResolveEntry(token) : root_h_.Resolve(token);
    if (c.wantCode) {
      // If a row resolves when it should not, this prints the absolute path it reached, which
      // shows the escape.
      ASSERT_FALSE(got.has_value()) << "resolved to " << got->Abs();
      EXPECT_EQ(got.error().Code(), *c.wantCode) << got.error().Chain();
      EXPECT_EQ(got.error().Message(), c.wantMessage);
      // The free CodeOf must agree with the error's own Code().
      EXPECT_EQ(fspath::CodeOf(got.error()), *c.wantCode);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Chain();
    const fspath::Path& p = *got;
    // Rel keeps the path as it was asked for, even when links changed where it ends up.
    EXPECT_EQ(p.Rel(), c.rel);
    EXPECT_EQ(p.ResolvedRel(), c.wantResolved);
    // This is expected exactly when the two spellings differ. For example, abs-in resolves to dir
    // (true), self resolves to "" (true), and file.txt is unchanged (false).
    EXPECT_EQ(p.TraversedSymlink(), c.rel != c.wantResolved);
    // The root's Abs has no trailing slash, so "" maps to root_ itself.
    EXPECT_EQ(p.Abs(), c.wantResolved.empty() ? root_ : root_ + "/" + c.wantResolved);
    EXPECT_EQ(p.LeafName().has_value(), c.wantLeafName);
    // Only ResolveEntry's kept final links reach this branch. Both such links in the table,
    // dangling and abs-out, sit directly in the root, so ParentFD must be the root and LinkFD must
    // be the link itself.
    if (p.LinkOnly()) {
      EXPECT_FALSE(p.HasResolvedLeaf());
      EXPECT_TRUE(t_.IsSameFile(p.LinkFD(), "home/acct/" + c.wantResolved));
      EXPECT_TRUE(t_.IsSameFile(p.ParentFD(), "home/acct"));
      continue;
    }
    // The oracle: the pinned leaf is the entry at the resolved path, by device and inode.
    EXPECT_TRUE(t_.IsSameFile(p.FD(), c.wantResolved.empty()
                                          ? "home/acct"
                                          : "home/acct/" + c.wantResolved));
    // lstat is used so that a final link is compared as itself and not followed.
    const struct stat want = t_.Lstat(c.wantResolved.empty()
                                          ? "home/acct"
                                          : "home/acct/" + c.wantResolved);
    EXPECT_EQ(p.Stat().st_ino, want.st_ino);
    // Named entries keep their parent open. Rows that resolve to the root, such as self and
    // dir/up, have no parent and report a negative descriptor.
    if (c.wantLeafName) {
      EXPECT_GE(p.ParentFD(), 0);
    } else {
      EXPECT_LT(p.ParentFD(), 0);
    }
  }
  // Compares against the count taken before the loop.
  EXPECT_EQ(openDescriptorCount(), before) << "a resolution leaked a descriptor";
}

// The empty token resolves to the root itself. Its name and display come from the root path's last
// component, yet LeafName stays empty.
TEST_F(ResolveTest, RootItselfHasTheRootsFacts) {
  auto p = root_h_.Resolve("");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Rel(), "");
  EXPECT_FALSE(p->LeafName().has_value());
  EXPECT_EQ(p->Abs(), root_);
  EXPECT_TRUE(p->IsDir());
  EXPECT_EQ(p->Stat().st_ino, t_.Lstat("home/acct").st_ino);
  EXPECT_EQ(p->NameBytes(), "acct");
  EXPECT_EQ(p->Display(), "acct");
}

// After the 40-link chain, the link facts describe c1, the first link followed, while the type and
// leaf name describe file.txt at the end.
TEST_F(ResolveTest, RecordsTheFirstLinkOfAChain) {
  auto p = root_h_.Resolve(fspath::EncodeToken("c1"));
  ASSERT_TRUE(p.has_value()) << p.error().Chain();
  EXPECT_TRUE(p->IsLink());
  EXPECT_EQ(p->LinkName(), "c1");
  EXPECT_EQ(p->LinkTarget(), "c2");
  EXPECT_TRUE(t_.IsSameFile(p->LinkFD(), "home/acct/c1"));
  EXPECT_TRUE(t_.IsSameFile(p->LinkParentFD(), "home/acct"));
  EXPECT_EQ(p->LinkStat().st_ino, t_.Lstat("home/acct/c1").st_ino);
  EXPECT_TRUE(p->IsRegular());
  EXPECT_EQ(*p->LeafName(), "file.txt");

  // Entry mode keeps a dangling final link. Its target can still be read, but there is nothing to
  // stat, so Stat() comes back zero-filled.
  auto entry = root_h_.ResolveEntry(fspath::EncodeToken("dangling"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->LinkOnly());
  EXPECT_EQ(entry->LinkTarget(), "missing");
  EXPECT_EQ(entry->Stat().st_mode, 0u);
}

TEST_F(ResolveTest, RefusesBadTokensBeforeTouchingTheDisk) {
  for (std::string_view token : {"YS9i=", "!!", "Lw"}) {  // padded, alphabet, "/"
    SCOPED_TRACE(token);
    // Tokens go in raw, not through EncodeToken, so they reach the decoder exactly as written
    // here.
    auto got = root_h_.Resolve(token);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code(), "FM_E_BAD_PATH");
  }
}

TEST_F(ResolveTest, ClosedOrMissingRootRefuses) {
  // A default-constructed Root is closed: Resolve refuses it with the root error kind and an empty
  // path in its text, and Close still succeeds.
  fspath::Root missing;
  auto none = missing.Resolve("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "account root : is closed");
  EXPECT_TRUE(none.error().Is(fspath::kRootErrorKind));
  EXPECT_TRUE(missing.Close().has_value());

  // Resolved before the move and the close, so that this path outlives its root.
  auto p = root_h_.Resolve(fspath::EncodeToken("dir"));
  ASSERT_TRUE(p.has_value());
  // The move hands over the open root; from here on only moved is used.
  fspath::Root moved = std::move(root_h_);
  EXPECT_EQ(moved.Real(), root_);
  EXPECT_TRUE(moved.Close().has_value());
  EXPECT_TRUE(moved.Close().has_value());  // idempotent
  EXPECT_EQ(moved.FD(), -1);
  auto closed = moved.Resolve("");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "account root : is closed");
  // A path outlives its root: its descriptors still work, new references do not resolve.
  EXPECT_TRUE(p->AssertUnchanged().has_value());
  // Child only builds a new reference. Resolving that reference needs the root, so it fails with
  // the closed-root text.
  auto child = p->Child("sub");
  ASSERT_TRUE(child.has_value());
  auto childPath = child->Resolve();
  ASSERT_FALSE(childPath.has_value());
  EXPECT_EQ(childPath.error().Text(), "account root : is closed");
}

// Every refusal must carry kRootErrorKind and no user-facing code. Rows cover spelling checks
// (empty, relative, bare slash, trailing slash, NUL, dot forms) and disk checks (missing, reached
// through a link, not a directory).
TEST(OpenRootTest, RefusesEveryBadShape) {
  testsupport::TempTree t;
  t.Dir("real").File("file", "x").Symlink("via", t.Abs("real"));
  struct RootCase {
    std::string_view name;
    std::string path;
    std::string wantText;  // exact, or prefix when wantPrefix
    bool wantPrefix;
  };
  // Disk failures end in a system-dependent tail, so those rows match only a prefix and must also
  // carry a cause.
  const RootCase cases[] = {
      {"empty", "", "account root : must not be empty", false},
      {"relative", "home/a", "account root home/a: must be an absolute path", false},
      {"slash", "/", "account root /: must not be the filesystem root", false},
      {"trailing slash", t.Abs("real") + "/",
       "account root " + t.Abs("real") + "/: must not end in a slash", false},
      {"NUL", std::string("/tmp/a\0b", 8), "account root " + std::string("/tmp/a\0b", 8) +
                                               ": must not contain a null byte", false},
      {"double slash", "/tmp//x", "account root /tmp//x: must be canonical", false},
      {"dot", t.Path() + "/./real", "account root " + t.Path() + "/./real: must be canonical",
       false},
      {"dot-dot", t.Path() + "/../x", "account root " + t.Path() + "/../x: must be canonical",
       false},
      {"missing", t.Abs("missing"),
       "account root " + t.Abs("missing") + ": does not exist or is not readable", true},
      {"through a link", t.Abs("via"),
       "account root " + t.Abs("via") + ": is not canonical (it resolves to " + t.Abs("real") +
           ")",
       false},
      {"a file", t.Abs("file"), "account root " + t.Abs("file") + ": is not an openable directory",
       true},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fspath::OpenRoot(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(fspath::kRootErrorKind));
    // Root errors carry no FM_E_ code, unlike the resolution errors above.
    EXPECT_FALSE(got.error().IsCoded());
    if (c.wantPrefix) {
      EXPECT_TRUE(got.error().Text().starts_with(c.wantText)) << got.error().Text();
      EXPECT_NE(got.error().Cause(), nullptr);
    } else {
      EXPECT_EQ(got.error().Text(), c.wantText);
    }
  }
  // An accepted root reports its canonical path, the inode and device of the directory, and a
  // descriptor for that same directory.
  auto ok = fspath::OpenRoot(t.Abs("real"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Real(), t.Abs("real"));
  EXPECT_EQ(ok->Ino(), t.Lstat("real").st_ino);
  EXPECT_EQ(ok->Dev(), t.Lstat("real").st_dev);
  EXPECT_TRUE(t.IsSameFile(ok->FD(), "real"));
  // The root descriptor must be close-on-exec so that it is not inherited across exec.
  EXPECT_TRUE(::fcntl(ok->FD(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
