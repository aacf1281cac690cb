/*
 * Tests fspath::Path against a small temporary tree that is opened as an fspath::Root. The resolve
 * helper goes through an encoded token, and it either follows a final link (Resolve) or stops at
 * the link itself (ResolveEntry). The tests then check what a resolved Path holds: descriptors
 * that Close ends, checks that notice a name changing underneath, reopening the pinned object for
 * reading or listing, and building children and destinations within the depth and name rules.
 */
#include "fspath/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fspath/root.h"
#include "fspath/token.h"
#include "support/temp_tree.h"

namespace {

// Message carried by each FM_E_RACE below, when the object under a name is no longer the one that
// was resolved.
constexpr std::string_view kChanged =
    "That file changed while the operation was in progress. Please try again.";

void expectError(const error::Error& e, std::string_view code, std::string_view message) {
  // Code and message are checked together, and the whole chain is printed when the code differs.
  EXPECT_EQ(e.Code(), code) << e.Chain();
  EXPECT_EQ(e.Message(), message);
}

// root/
// |-- file.txt ("hello"), other.txt, secret.txt (0600, owned by root)
// |-- dir/, link -> file.txt, dangling -> nowhere
// `-- caf\xE9.txt  (Latin-1 name: not UTF-8)
struct PathTest : ::testing::Test {
  void SetUp() override {
    t_.File("file.txt", "hello").File("other.txt", "other").File("secret.txt", "s", 0600);
    t_.Dir("dir").Symlink("link", "file.txt").Symlink("dangling", "nowhere");
    t_.File("caf\xE9.txt", "latin");
    auto root = fspath::OpenRoot(t_.Path());
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    root_ = std::move(*root);
  }
  // entry selects ResolveEntry, which stops at a final link instead of following it. A failed
  // resolve is recorded as a test failure, but an empty Path is still returned so the test can go
  // on.
  fspath::Path resolve(std::string_view rel, bool entry = false) {
    auto p = entry ? root_.ResolveEntry(fspath::EncodeToken(rel))
                   : root_.Resolve(fspath::EncodeToken(rel));
    EXPECT_TRUE(p.has_value()) << p.error().Chain();
    return p ? std::move(*p) : fspath::Path();
  }
  testsupport::TempTree t_;
  fspath::Root root_;
};

TEST_F(PathTest, CloseIsIdempotentAndEndsEveryDescriptorUse) {
  fspath::Path p = resolve("link");
  // The leaf descriptor number is kept so the test can check after Close that it was really
  // released.
  const int leaf = p.FD();
  ASSERT_GE(leaf, 0);
  // A second Close also succeeds, and each descriptor accessor reads -1 afterwards.
  EXPECT_TRUE(p.Close().has_value());
  EXPECT_TRUE(p.Close().has_value());
  EXPECT_EQ(p.FD(), -1);
  EXPECT_EQ(p.ParentFD(), -1);
  EXPECT_EQ(p.LinkFD(), -1);
  EXPECT_EQ(p.LinkParentFD(), -1);
  EXPECT_EQ(::fcntl(leaf, F_GETFD), -1);  // really closed
  expectError(p.AssertUnchanged().error(), "FM_E_IO", "That path is no longer open.");
  expectError(p.OpenRead().error(), "FM_E_IO", "That path is no longer open.");
  // With no link descriptor left, this call reports not-a-link rather than not-open.
  expectError(p.AssertLinkUnchanged().error(), "FM_E_IO", "That path is not a symbolic link.");
  fspath::Path dir = resolve("dir");
  ASSERT_TRUE(dir.Close().has_value());
  expectError(dir.Dest("x", fspath::Purpose::kGeneral).error(), "FM_E_IO",
              "That path is no longer open.");
  expectError(dir.OpenDir().error(), "FM_E_IO", "That path is no longer open.");
}

TEST_F(PathTest, AssertUnchangedCatchesRenameReplaceAndDelete) {
  fspath::Path p = resolve("file.txt");
  EXPECT_TRUE(p.AssertUnchanged().has_value());
  // Renamed away and replaced by another file of the same name: the descriptor still sees the
  // old file, the name does not.
  ASSERT_EQ(::rename(t_.Abs("file.txt").c_str(), t_.Abs("moved.txt").c_str()), 0);
  t_.File("file.txt", "impostor");
  // The name now leads to a different file, so the check fails even though the descriptor is still
  // valid.
  expectError(p.AssertUnchanged().error(), "FM_E_RACE", kChanged);

  fspath::Path q = resolve("other.txt");
  ASSERT_EQ(::unlink(t_.Abs("other.txt").c_str()), 0);
  expectError(q.AssertUnchanged().error(), "FM_E_RACE", kChanged);

  // A file replaced by a folder of the same name.
  fspath::Path r = resolve("secret.txt");
  ASSERT_EQ(::unlink(t_.Abs("secret.txt").c_str()), 0);
  t_.Dir("secret.txt");
  expectError(r.AssertUnchanged().error(), "FM_E_RACE", kChanged);

  fspath::Path entry = resolve("dangling", true);
  // The target of the dangling link does not exist, so the check reports NOT_FOUND rather than a
  // race.
  expectError(entry.AssertUnchanged().error(), "FM_E_NOT_FOUND",
              "That file or folder no longer exists.");
  // The root itself has no name: the descriptor is checked.
  fspath::Path root = resolve("");
  EXPECT_TRUE(root.AssertUnchanged().has_value());
}

TEST_F(PathTest, AssertLinkUnchangedCatchesARetargetedLink) {
  fspath::Path p = resolve("link", true);
  EXPECT_TRUE(p.AssertLinkUnchanged().has_value());
  ASSERT_EQ(::unlink(t_.Abs("link").c_str()), 0);
  t_.Symlink("link", "other.txt");
  expectError(p.AssertLinkUnchanged().error(), "FM_E_RACE", kChanged);
  fspath::Path plain = resolve("file.txt");
  expectError(plain.AssertLinkUnchanged().error(), "FM_E_IO", "That path is not a symbolic link.");
}

TEST_F(PathTest, OpenReadAndOpenDirReachThePinnedObject) {
  fspath::Path p = resolve("link");
  auto f = p.OpenRead();
  ASSERT_TRUE(f.has_value()) << f.error().Chain();
  char buf[16] = {};
  // Reads 5 bytes, the length of "hello", reached through link.
  EXPECT_EQ(::read(f->fd.Get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // name is the absolute path of the target file, not of link.
  EXPECT_EQ(f->name, t_.Abs("file.txt"));
  EXPECT_TRUE(::fcntl(f->fd.Get(), F_GETFD) & FD_CLOEXEC);
  expectError(p.OpenDir().error(), "FM_E_NOT_FOUND", "That is not a folder.");

  fspath::Path dir = resolve("");
  auto d = dir.OpenDir();
  ASSERT_TRUE(d.has_value()) << d.error().Chain();
  EXPECT_TRUE(t_.IsSameFile(d->fd.Get(), ""));
  DIR* listing = ::fdopendir(d->fd.Release());  // fdopendir takes ownership
  ASSERT_NE(listing, nullptr);
  int names = 0;
  while (::readdir(listing) != nullptr) ++names;
  ::closedir(listing);
  // 2 for . and .., plus the fixture's 7 entries: file.txt, other.txt, secret.txt, dir, link,
  // dangling and the Latin-1 name.
  EXPECT_EQ(names, 2 + 7);

  fspath::Path entry = resolve("dangling", true);
  expectError(entry.OpenRead().error(), "FM_E_NOT_FOUND", "That file or folder no longer exists.");
}

TEST_F(PathTest, OpenReadHonoursTheAccountsPermissions) {
  if (!testsupport::HaveTestAccounts()) GTEST_SKIP() << "needs root and the test accounts";
  fspath::Path p = resolve("secret.txt");
  // uid 60001 (fmalice) may search the tree but not read root's 0600 file.
  const int status = testsupport::RunAs(60001, 60001, [&] {
    auto f = p.OpenRead();
    if (f) return 1;
    if (f.error().Code() != "FM_E_IO") return 2;
    if (f.error().Message() != "That file could not be opened.") return 3;
    return f.error().FindErrno() == EACCES ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(PathTest, ChildBuildsFromTheRequestedName) {
  fspath::Path root = resolve("");
  auto a = root.Child("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Rel(), "a");
  EXPECT_EQ(a->Token(), fspath::EncodeToken("a"));
  // A separator, a dot name and the empty name are each rejected; the NUL case below needs a
  // length-3 string_view to keep the NUL.
  for (std::string_view bad : {"a/b", ".", "..", ""}) {
    SCOPED_TRACE(bad);
    expectError(root.Child(bad).error(), "FM_E_BAD_PATH", "That path is not valid.");
  }
  expectError(root.Child(std::string_view("a\0b", 3)).error(), "FM_E_BAD_PATH",
              "That path is not valid.");
  // Built from Rel(), not from where a link led.
  t_.Symlink("alias", "dir").File("dir/inner", "i");
  fspath::Path alias = resolve("alias");
  auto inner = alias.Child("inner");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->Rel(), "alias/inner");
  auto innerPath = inner->Resolve();
  ASSERT_TRUE(innerPath.has_value());
  // Resolving follows alias to the folder, so the resolved name differs from the built one.
  EXPECT_EQ(innerPath->ResolvedRel(), "dir/inner");
  auto asEntry = root.Child("link");
  ASSERT_TRUE(asEntry.has_value());
  auto linkEntry = asEntry->ResolveEntry();
  ASSERT_TRUE(linkEntry.has_value());
  // Resolving a child as an entry stops at the link itself.
  EXPECT_TRUE(linkEntry->LinkOnly());
}

TEST_F(PathTest, DepthLimitsOfChildAndDest) {
  std::string rel;
  // Creates n, n/n and so on down to 64 levels; rel ends as 64 names and 63 slashes, 127 bytes.
  for (int depth = 1; depth <= 64; ++depth) {
    if (depth > 1) rel.push_back('/');
    rel.push_back('n');
    t_.Dir(rel);
  }
  // Dropping the final "/n" leaves 63 levels.
  const std::string rel63 = rel.substr(0, rel.size() - 2);
  fspath::Path p63 = resolve(rel63);
  fspath::Path p64 = resolve(rel);
  // A child of the 63-level folder has 64 levels and is allowed; one under the 64-level folder
  // would have 65 and is too deep.
  EXPECT_TRUE(p63.Dest("x", fspath::Purpose::kGeneral).has_value());
  EXPECT_TRUE(p63.Child("x").has_value());
  expectError(p64.Dest("x", fspath::Purpose::kGeneral).error(), "FM_E_TOO_DEEP",
              "That path is nested too deeply.");
  expectError(p64.Child("x").error(), "FM_E_TOO_DEEP", "That path is nested too deeply.");
}

TEST_F(PathTest, DestChecksTheFolderAndTheName) {
  fspath::Path file = resolve("file.txt");
  expectError(file.Dest("x", fspath::Purpose::kGeneral).error(), "FM_E_NOT_FOUND",
              "That is not a folder.");
  fspath::Path dir = resolve("dir");
  auto bad = dir.Dest(".hidden", fspath::Purpose::kUpload);
  ASSERT_FALSE(bad.has_value());
  // Under kUpload the name .hidden breaks the rule that RuleOf reads from the error, N6.
  EXPECT_EQ(fspath::RuleOf(bad.error()), "N6");

  t_.File("dir/report.pdf", "r");
  auto dest = dir.Dest("report.pdf", fspath::Purpose::kGeneral);
  ASSERT_TRUE(dest.has_value());
  // The destination points at the very Path it was made from and uses the same descriptor, with no
  // new open.
  EXPECT_EQ(dest->Dir(), &dir);
  EXPECT_EQ(dest->DirFD(), dir.FD());
  EXPECT_EQ(dest->Token(), fspath::EncodeToken("dir/report.pdf"));
  auto exists = dest->Exists();
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  auto free = dest->Uniquify();
  ASSERT_TRUE(free.has_value());
  // report.pdf already exists, so Uniquify inserts -2 before the extension and stays in the same
  // folder.
  EXPECT_EQ(free->Name(), "report-2.pdf");
  EXPECT_EQ(free->Dir(), &dir);

  fspath::Path root = resolve("");
  auto top = root.Dest("new", fspath::Purpose::kNewFolder);
  ASSERT_TRUE(top.has_value());
  // Under the root the token is the bare name, with no leading separator.
  EXPECT_EQ(top->Token(), fspath::EncodeToken("new"));
}

TEST_F(PathTest, FactsOfTheEntry) {
  fspath::Path latin = resolve("caf\xE9.txt");
  // NameBytes keeps the raw byte; Display shows it as U+00E9.
  EXPECT_EQ(latin.NameBytes(), "caf\xE9.txt");
  EXPECT_EQ(latin.Display(), "caf\u00E9.txt");

  fspath::Path viaLink = resolve("link");
  EXPECT_EQ(viaLink.Display(), "file.txt");  // the target reached
  // Display names the target, but mtime and blocks come from lstat of the link entry itself;
  // st_blocks counts 512-byte units, so EntryBlocks is in bytes.
  EXPECT_EQ(viaLink.EntryMtime(), t_.Lstat("link").st_mtim.tv_sec);
  EXPECT_EQ(viaLink.EntryBlocks(), t_.Lstat("link").st_blocks * 512);
  fspath::Path linkItself = resolve("link", true);
  EXPECT_EQ(linkItself.Display(), "link");
  // Stopped at the link, the Path has no resolved leaf.
  EXPECT_FALSE(linkItself.HasResolvedLeaf());
  fspath::Path file = resolve("file.txt");
  EXPECT_EQ(file.EntryBlocks(), t_.Lstat("file.txt").st_blocks * 512);
  EXPECT_TRUE(file.IsRegular());
  EXPECT_FALSE(file.IsLink());
  EXPECT_EQ(file.Token(), fspath::EncodeToken("file.txt"));
}

}  // namespace
