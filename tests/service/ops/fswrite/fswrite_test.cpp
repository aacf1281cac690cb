/*
 * Tests the fswrite primitives that change entries under an fspath::Root: create and replace by
 * publishing a temporary file, append to an upload part under a lock, make folders, recreate
 * links, remove, rename and chmod. Each fixture test builds the tree in SetUp, resolves paths
 * through root_, calls one primitive and then checks two things. The first is the returned error:
 * its code, its user message, and the errno kept in the chain. The second is the state of the
 * files on disk. An entry swapped after resolution must be refused as FM_E_RACE, and a refused
 * create or rename must leave the existing entry untouched. No ".ovk-fm-tmp-" file may remain
 * after success or failure. ClassifyTest checks the errno-to-code table that gives these errors
 * their codes.
 */
#include "service/ops/fswrite/fswrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fspath/path.h"
#include "fspath/root.h"
#include "fspath/token.h"
#include "service/ops/fswrite/internal/classify.h"
#include "support/temp_tree.h"

namespace {

constexpr std::string_view kExists = "Something with that name already exists.";
constexpr std::string_view kChanged =
    "That file changed while the operation was in progress. Please try again.";
constexpr std::string_view kIncomplete = "The data being written did not arrive completely.";
constexpr std::string_view kHome = "The account's home folder cannot be changed.";

// Prints the full chain on a mismatch, and also checks that CodeOf reads the same code back from
// the error.
void expectError(const error::Error& e, std::string_view code, std::string_view message) {
  EXPECT_EQ(e.Code(), code) << e.Chain();
  EXPECT_EQ(e.Message(), message) << e.Chain();
  EXPECT_EQ(fswrite::CodeOf(e), code);
}

// Gives `good` bytes, then fails with `failure` on the next read.
class FailingReader final : public payload::Reader {
 public:
  FailingReader(std::string good, error::Error failure)
      : good_(std::move(good)), failure_(std::move(failure)) {}
  // The first call copies at most buf.size() bytes of good_ and returns that count. Every later
  // call returns failure_, so any part of good_ that does not fit in the first buffer is never
  // sent.
  error::Result<size_t> Read(std::span<char> buf) override {
    if (sent_) return failure_;
    sent_ = true;
    const size_t n = std::min(buf.size(), good_.size());
    good_.copy(buf.data(), n);
    return n;
  }

 private:
  std::string good_;
  error::Error failure_;
  // Set by the first Read; from then on each Read fails.
  bool sent_ = false;
};

// Sets the umask for one scope (the primitives must not depend on it).
struct UmaskScope {
  // umask installs the new mask and returns the previous one, which the destructor puts back.
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

// root/
// |-- file.txt ("old", 0640), other.txt, dir/, full/ (dir/inner.txt inside full)
// |-- link -> file.txt, dangling -> nowhere, abs -> /etc/passwd (never followed by a write)
struct FswriteTest : ::testing::Test {
  // file.txt gets mode 0640 so that Replace can be shown to keep a mode that is not the default.
  // The root is opened once, and every test resolves through it.
  void SetUp() override {
    t_.File("file.txt", "old", 0640).File("other.txt", "other").Dir("dir").Dir("full");
    t_.File("full/inner.txt", "i").Symlink("link", "file.txt").Symlink("dangling", "nowhere");
    t_.Symlink("abs", "/etc/passwd");
    auto root = fspath::OpenRoot(t_.Path());
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    root_ = std::move(*root);
  }
  // entry selects ResolveEntry, used where a link must be taken as itself (dangling, odd), instead
  // of Resolve. On failure the test is marked failed and an empty Path is returned, so the
  // primitive under test still runs and reports its own error.
  fspath::Path resolve(std::string_view rel, bool entry = false) {
    auto p = entry ? root_.ResolveEntry(fspath::EncodeToken(rel))
                   : root_.Resolve(fspath::EncodeToken(rel));
    EXPECT_TRUE(p.has_value()) << p.error().Chain();
    return p ? std::move(*p) : fspath::Path();
  }
  // No temporary file anywhere in the listed folder.
  void expectNoTemp(std::string_view rel = "") {
    // Matches the prefix of the temporary names the write primitives use.
    for (const auto& n : t_.List(rel)) EXPECT_FALSE(n.starts_with(".ovk-fm-tmp-")) << n;
  }
  testsupport::TempTree t_;
  fspath::Root root_;
};

TEST_F(FswriteTest, CreateSetsExactlyTheModeAndPublishesOnce) {
  // Under umask 077 the file still ends up exactly 0644, so the primitive must set the mode itself
  // rather than rely on the umask.
  UmaskScope umask(077);
  fspath::Path dir = resolve("dir");
  auto dest = dir.Dest("new.txt", fspath::Purpose::kNewFile);
  ASSERT_TRUE(dest.has_value());
  auto got = fswrite::CreateBytes(*dest, "hello", 0644);
  ASSERT_TRUE(got.has_value()) << got.error().Chain();
  EXPECT_EQ(got->bytes, 5);
  EXPECT_EQ(t_.Read("dir/new.txt"), "hello");
  const struct stat st = t_.Lstat("dir/new.txt");
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The returned stat describes the published file: the same inode that the final name now has.
  EXPECT_EQ(got->st.st_ino, st.st_ino);
  EXPECT_EQ(got->st.st_size, 5);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
  expectNoTemp("dir");

  auto empty = dir.Dest("empty", fspath::Purpose::kNewFile);
  // An empty payload is still published, as a file of size 0.
  ASSERT_TRUE(fswrite::CreateBytes(*empty, "", 0600).has_value());
  EXPECT_EQ(t_.Lstat("dir/empty").st_size, 0);
}

TEST_F(FswriteTest, CreateNeverReplaces) {
  fspath::Path root = resolve("");
  // Each taken name is refused: a file, a dangling link, a folder, and a link to an absolute path
  // whose target is never followed. The unchanged inode shows the entry was not replaced.
  for (std::string_view name : {"file.txt", "dangling", "dir", "abs"}) {
    SCOPED_TRACE(name);
    const struct stat before = t_.Lstat(name);
    auto dest = root.Dest(name, fspath::Purpose::kNewFile);
    ASSERT_TRUE(dest.has_value());
    auto got = fswrite::CreateBytes(*dest, "new", 0644);
    ASSERT_FALSE(got.has_value());
    expectError(got.error(), "FM_E_EXISTS", kExists);
    EXPECT_EQ(t_.Lstat(name).st_ino, before.st_ino);
  }
  EXPECT_EQ(t_.Read("file.txt"), "old");
  expectNoTemp();
}

TEST_F(FswriteTest, SourceFailingHalfWayLeavesNothing) {
  fspath::Path root = resolve("");
  auto dest = root.Dest("partial.bin", fspath::Purpose::kNewFile);
  // The reader sends one chunk and then fails. The user sees FM_E_IO with the incomplete message,
  // while FindErrno still reaches the reader's errno, and neither the destination nor a temporary
  // file is left.
  FailingReader source(std::string(100000, 'x'), error::Error::Sys(ECONNRESET));
  auto got = fswrite::CreateStream(*dest, source, 0644);
  ASSERT_FALSE(got.has_value());
  expectError(got.error(), "FM_E_IO", kIncomplete);
  EXPECT_EQ(got.error().FindErrno(), ECONNRESET);
  EXPECT_FALSE(t_.Exists("partial.bin"));
  expectNoTemp();

  fspath::Path file = resolve("file.txt");
  FailingReader again(std::string(70000, 'y'), error::Error::Sys(EPIPE));
  // A replace fed the same kind of source keeps the old contents.
  auto replaced = fswrite::ReplaceStream(file, again);
  ASSERT_FALSE(replaced.has_value());
  expectError(replaced.error(), "FM_E_IO", kIncomplete);
  EXPECT_EQ(t_.Read("file.txt"), "old");
  expectNoTemp();
}

TEST_F(FswriteTest, ReplaceKeepsModeAndLinkAndChecksForSwaps) {
  UmaskScope umask(077);
  const ino_t oldIno = t_.Lstat("file.txt").st_ino;
  fspath::Path viaLink = resolve("link");
  // Replacing through the link writes its target. The 0640 mode carries over despite umask 077,
  // the inode changes because a new file is published, and "link" is still a symbolic link.
  auto got = fswrite::ReplaceBytes(viaLink, "new contents");
  ASSERT_TRUE(got.has_value()) << got.error().Chain();
  EXPECT_EQ(t_.Read("file.txt"), "new contents");
  EXPECT_EQ(t_.Lstat("file.txt").st_mode & 07777, 0640u);
  EXPECT_NE(t_.Lstat("file.txt").st_ino, oldIno);
  EXPECT_TRUE(S_ISLNK(t_.Lstat("link").st_mode));
  EXPECT_EQ(got->st.st_ino, t_.Lstat("file.txt").st_ino);
  expectNoTemp();

  // Swapped for another file after resolution: the check refuses, the impostor is untouched.
  fspath::Path other = resolve("other.txt");
  // The original file keeps its inode under dir/moved, so both it and the impostor can be checked
  // afterwards.
  ASSERT_EQ(::rename(t_.Abs("other.txt").c_str(), t_.Abs("dir/moved").c_str()), 0);
  t_.File("other.txt", "impostor");
  auto raced = fswrite::ReplaceBytes(other, "lost");
  ASSERT_FALSE(raced.has_value());
  expectError(raced.error(), "FM_E_RACE", kChanged);
  EXPECT_EQ(t_.Read("other.txt"), "impostor");
  EXPECT_EQ(t_.Read("dir/moved"), "other");
  expectNoTemp();
}

TEST_F(FswriteTest, ReplaceRefusesWhatIsNotAFile) {
  struct Case {
    std::string_view rel;
    bool entry;
    std::string_view code, message;
  };
  // A folder is refused, the root gets the home-folder message, and a dangling link resolved as an
  // entry is FM_E_NOT_FOUND.
  const Case cases[] = {
      {"dir", false, "FM_E_IO", "Only a regular file can be saved."},
      {"", false, "FM_E_IO", kHome},
      {"dangling", true, "FM_E_NOT_FOUND", "That link does not point at a file that can be saved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    fspath::Path p = resolve(c.rel, c.entry);
    auto got = fswrite::ReplaceBytes(p, "x");
    ASSERT_FALSE(got.has_value());
    expectError(got.error(), c.code, c.message);
  }
}

TEST_F(FswriteTest, AppendChecksOffsetLockAndRollsBack) {
  t_.File("part", std::string(90, 'p'));
  fspath::Path part = resolve("part");
  payload::BytesReader chunk("0123456789");
  // AppendStream first compares the declared offset with the part's size. Declaring 100 against 90
  // held bytes is FM_E_STALE, with the held size in the "have" detail; appending at 90 then brings
  // the part to 100.
  auto stale = fswrite::AppendStream(part, 100, chunk);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Code(), "FM_E_STALE");
  EXPECT_EQ(stale.error().Text(), "fswrite: chunk declared offset 100 but the part file holds 90 bytes");
  EXPECT_EQ(stale.error().Detail("have"), "90");
  EXPECT_EQ(fswrite::CodeOf(stale.error()), "FM_E_STALE");

  payload::BytesReader good("0123456789");
  auto appended = fswrite::AppendStream(part, 90, good);
  ASSERT_TRUE(appended.has_value()) << appended.error().Chain();
  EXPECT_EQ(appended->bytes, 10);
  EXPECT_EQ(appended->st.st_size, 100);
  EXPECT_EQ(t_.Read("part"), std::string(90, 'p') + "0123456789");

  // A source failing half-way: the part is back at the offset.
  FailingReader broken(std::string(70000, 'z'), error::Error::Sys(ECONNRESET));
  // The offset 100 now matches. The source fails part-way, and the part is cut back to 100 bytes.
  auto failed = fswrite::AppendStream(part, 100, broken);
  ASSERT_FALSE(failed.has_value());
  expectError(failed.error(), "FM_E_IO", kIncomplete);
  EXPECT_EQ(t_.Lstat("part").st_size, 100);
  // A coded read failure passes through unchanged.
  FailingReader tooLarge("abc", error::Error::Coded("FM_E_TOO_LARGE", "Too large."));
  auto coded = fswrite::AppendStream(part, 100, tooLarge);
  ASSERT_FALSE(coded.has_value());
  EXPECT_EQ(coded.error().Code(), "FM_E_TOO_LARGE");
  // The three bytes read before the coded failure are rolled back as well.
  EXPECT_EQ(t_.Lstat("part").st_size, 100);

  // Another piece holds the lock.
  const int holder = ::open(t_.Abs("part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  payload::BytesReader blocked("x");
  auto race = fswrite::AppendStream(part, 100, blocked);
  ::close(holder);
  ASSERT_FALSE(race.has_value());
  expectError(race.error(), "FM_E_RACE",
              "Another piece of that upload is still being saved. Please try again.");
  EXPECT_EQ(t_.Lstat("part").st_size, 100);

  payload::BytesReader any("x");
  // A negative offset is a bad request. A part reached through a link, or a folder, shares one
  // user message under different codes.
  auto negative = fswrite::AppendStream(part, -1, any);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Code(), "FM_E_BAD_REQUEST");
  fspath::Path viaLink = resolve("link");
  expectError(fswrite::AppendStream(viaLink, 0, any).error(), "FM_E_SYMLINK",
              "That upload could not be continued.");
  fspath::Path dir = resolve("dir");
  expectError(fswrite::AppendStream(dir, 0, any).error(), "FM_E_UNSUPPORTED_TYPE",
              "That upload could not be continued.");
}

TEST_F(FswriteTest, MakeDirAndRecreateSymlink) {
  UmaskScope umask(022);
  fspath::Path root = resolve("");
  auto dest = root.Dest("made", fspath::Purpose::kNewFolder);
  // A second MakeDir on the same Dest is refused as FM_E_EXISTS.
  ASSERT_TRUE(fswrite::MakeDir(*dest, 0777).has_value());
  EXPECT_TRUE(S_ISDIR(t_.Lstat("made").st_mode));
  EXPECT_EQ(t_.Lstat("made").st_mode & 07777, 0755u);  // the umask applies to folders
  expectError(fswrite::MakeDir(*dest, 0755).error(), "FM_E_EXISTS", kExists);

  // The target climbs with "..", holds a raw high byte and names nothing that exists, so it must
  // be copied byte for byte without being resolved.
  t_.Symlink("odd", "../\xFF/target");
  fspath::Path odd = resolve("odd", true);
  auto copy = root.Dest("odd-copy", fspath::Purpose::kGeneral);
  ASSERT_TRUE(fswrite::RecreateSymlink(odd, *copy).has_value());
  char buf[64];
  const ssize_t n = ::readlink(t_.Abs("odd-copy").c_str(), buf, sizeof buf);
  // readlink returns -1 on failure, so a nonpositive n gives an empty string instead of an invalid
  // length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "../\xFF/target");
  expectError(fswrite::RecreateSymlink(odd, *copy).error(), "FM_E_EXISTS", kExists);
  fspath::Path file = resolve("file.txt");
  auto dest2 = root.Dest("x", fspath::Purpose::kGeneral);
  expectError(fswrite::RecreateSymlink(file, *dest2).error(), "FM_E_IO",
              "That item is not a symbolic link.");
}

TEST_F(FswriteTest, RemoveAndRemoveDir) {
  fspath::Path viaLink = resolve("link");  // follow mode: the entry is still the link
  // Only the link entry goes; its target file.txt keeps its contents.
  ASSERT_TRUE(fswrite::Remove(viaLink).has_value());
  EXPECT_FALSE(t_.Exists("link"));
  EXPECT_EQ(t_.Read("file.txt"), "old");

  fspath::Path dir = resolve("dir");
  // Remove refuses folders and the root. RemoveDir refuses the root, a folder with content (whose
  // file stays), a regular file, and a link to a folder, where the message asks for the link
  // itself to be deleted.
  expectError(fswrite::Remove(dir).error(), "FM_E_IO", "That is a folder.");
  fspath::Path root = resolve("");
  expectError(fswrite::Remove(root).error(), "FM_E_IO", kHome);
  expectError(fswrite::RemoveDir(root).error(), "FM_E_IO", kHome);
  fspath::Path full = resolve("full");
  expectError(fswrite::RemoveDir(full).error(), "FM_E_EXISTS", "That folder is not empty.");
  EXPECT_TRUE(t_.Exists("full/inner.txt"));
  fspath::Path file = resolve("file.txt");
  expectError(fswrite::RemoveDir(file).error(), "FM_E_IO", "That is not a folder.");
  t_.Symlink("dirlink", "dir");
  fspath::Path dirLink = resolve("dirlink");
  expectError(fswrite::RemoveDir(dirLink).error(), "FM_E_IO",
              "That is a link, not a folder. Delete the link itself.");
  ASSERT_TRUE(fswrite::RemoveDir(dir).has_value());
  EXPECT_FALSE(t_.Exists("dir"));

  // Swapped after resolution: nothing is removed.
  fspath::Path other = resolve("other.txt");
  // The unlink and re-create give other.txt a new inode, so the earlier Path no longer matches it.
  ASSERT_EQ(::unlink(t_.Abs("other.txt").c_str()), 0);
  t_.File("other.txt", "impostor");
  expectError(fswrite::Remove(other).error(), "FM_E_RACE", kChanged);
  EXPECT_EQ(t_.Read("other.txt"), "impostor");
}

TEST_F(FswriteTest, RenameNeverReplaces) {
  fspath::Path root = resolve("");
  fspath::Path full = resolve("full");
  const ino_t fullIno = t_.Lstat("full").st_ino;
  // RenameTo never overwrites: a folder cannot take the name of a folder, a file or a dangling
  // link, and a file cannot take another file's name.
  for (std::string_view taken : {"dir", "file.txt", "dangling"}) {
    SCOPED_TRACE(taken);
    auto dest = root.Dest(taken, fspath::Purpose::kRename);
    expectError(fswrite::RenameTo(full, *dest).error(), "FM_E_EXISTS", kExists);
  }
  fspath::Path file = resolve("file.txt");
  auto onto = root.Dest("other.txt", fspath::Purpose::kRename);
  expectError(fswrite::RenameTo(file, *onto).error(), "FM_E_EXISTS", kExists);
  EXPECT_EQ(t_.Read("other.txt"), "other");

  auto folderDest = root.Dest("renamed", fspath::Purpose::kRename);
  // A successful rename keeps the inode, both for a folder and for a file moved into dir. nlink 1
  // there shows no second name was left behind.
  ASSERT_TRUE(fswrite::RenameTo(full, *folderDest).has_value());
  EXPECT_EQ(t_.Lstat("renamed").st_ino, fullIno);
  EXPECT_FALSE(t_.Exists("full"));

  const ino_t fileIno = t_.Lstat("file.txt").st_ino;
  fspath::Path dir = resolve("dir");
  auto fileDest = dir.Dest("moved.txt", fspath::Purpose::kRename);
  ASSERT_TRUE(fswrite::RenameTo(file, *fileDest).has_value());
  EXPECT_EQ(t_.Lstat("dir/moved.txt").st_ino, fileIno);
  EXPECT_EQ(t_.Lstat("dir/moved.txt").st_nlink, 1u);
  EXPECT_FALSE(t_.Exists("file.txt"));

  fspath::Path link = resolve("dangling", true);
  auto linkDest = root.Dest("dangling2", fspath::Purpose::kRename);
  // A dangling link taken as an entry moves as a link. The root itself cannot be renamed.
  ASSERT_TRUE(fswrite::RenameTo(link, *linkDest).has_value());
  EXPECT_TRUE(S_ISLNK(t_.Lstat("dangling2").st_mode));
  expectError(fswrite::RenameTo(root, *linkDest).error(), "FM_E_IO", kHome);
}

TEST_F(FswriteTest, ChmodRules) {
  t_.Dir("folder");
  ASSERT_EQ(::mkfifo(t_.Abs("fifo").c_str(), 0644), 0);
  fspath::Path file = resolve("file.txt");
  fspath::Path folder = resolve("folder");
  fspath::Path link = resolve("link");
  fspath::Path fifo = resolve("fifo");
  fspath::Path root = resolve("");
  struct Case {
    std::string_view name;
    const fspath::Path* path;
    int64_t mode;
    std::string_view code;  // empty: success
    std::string_view message;
  };
  // Only modes 0 to 0777 on a file or a folder are accepted. The set-ID and sticky bits get their
  // own message, separate from out-of-range values such as 010000 or -1. A folder needs at least
  // owner read and execute, so 0644 is refused and 0500 allowed.
  const Case cases[] = {
      {"setuid", &file, 04755, "FM_E_BAD_REQUEST",
       "The set-user-ID, set-group-ID and sticky permissions cannot be set here. Use a value "
       "between 0000 and 0777."},
      {"sticky", &folder, 01777, "FM_E_BAD_REQUEST",
       "The set-user-ID, set-group-ID and sticky permissions cannot be set here. Use a value "
       "between 0000 and 0777."},
      {"octal 10000", &file, 010000, "FM_E_BAD_REQUEST",
       "Those permissions are not valid. Use three or four digits from 0 to 7, for example 0644 "
       "for a file or 0755 for a folder."},
      {"negative", &file, -1, "FM_E_BAD_REQUEST",
       "Those permissions are not valid. Use three or four digits from 0 to 7, for example 0644 "
       "for a file or 0755 for a folder."},
      {"folder 0644", &folder, 0644, "FM_E_BAD_REQUEST",
       "A folder must stay readable and enterable by its owner, otherwise nothing inside it could "
       "be opened again. Give the owner at least read and execute, for example 0755."},
      {"link", &link, 0644, "FM_E_UNSUPPORTED_TYPE",
       "Permissions cannot be changed on a shortcut. Open the folder it points to and change them "
       "on the file itself."},
      {"fifo", &fifo, 0644, "FM_E_UNSUPPORTED_TYPE",
       "Permissions can only be changed on a file or a folder."},
      {"root", &root, 0755, "FM_E_IO", kHome},
      {"file 0600", &file, 0600, "", ""},
      {"folder 0500", &folder, 0500, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fswrite::Chmod(*c.path, c.mode);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Chain();
      // On success the new mode is returned, and the same mode is found on disk through the
      // resolved relative path.
      EXPECT_EQ(*got, static_cast<uint32_t>(c.mode));
      EXPECT_EQ(t_.Lstat(c.path->ResolvedRel()).st_mode & 07777, static_cast<mode_t>(c.mode));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    expectError(got.error(), c.code, c.message);
  }
}

TEST_F(FswriteTest, ChmodOfAnotherUsersFileIsForbidden) {
  if (!testsupport::HaveTestAccounts()) GTEST_SKIP() << "needs root and the test accounts";
  fspath::Path file = resolve("other.txt");  // owned by root
  // The callback's return value reports which check failed: 0 passes, 1 means the chmod succeeded,
  // 2 the code was wrong, 3 the message was wrong.
  const int status = testsupport::RunAs(60001, 60001, [&] {
    auto got = fswrite::Chmod(file, 0666);
    if (got) return 1;
    if (got.error().Code() != "FM_E_FORBIDDEN") return 2;
    return got.error().Message() ==
                   "You do not own that item, so its permissions cannot be changed. Files "
                   "created by another account or by the server itself are not yours to change."
               ? 0
               : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t_.Lstat("other.txt").st_mode & 07777, 0644u);
}

TEST(ClassifyTest, TableRows) {
  struct Case {
    int err;
    std::string_view code, message;
  };
  // The errno is mapped through one table. Errnos outside the table get FM_E_IO with the caller's
  // fallback message. ELOOP counts as an existing entry and ENOENT as a race.
  const Case cases[] = {
      {EDQUOT, "FM_E_QUOTA",
       "Your account has run out of disk space. Delete some files and try again."},
      {ENOSPC, "FM_E_NOSPACE", "The server has run out of disk space. Please contact support."},
      {EEXIST, "FM_E_EXISTS", "Something with that name already exists."},
      {ELOOP, "FM_E_EXISTS", "Something with that name already exists."},
      {ENOTEMPTY, "FM_E_EXISTS", "That folder is not empty."},
      {ENOENT, "FM_E_RACE", kChanged},
      {EXDEV, "FM_E_IO",
       "That item could not be moved, because the destination is on a different filesystem."},
      {EIO, "FM_E_IO", "the fallback."},
      {EACCES, "FM_E_IO", "the fallback."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The errno is found anywhere in the chain, and becomes the cause.
    const error::Error got =
        fswrite::internal::classify(error::Error::Sys(c.err).Wrap("context"), "the fallback.");
    EXPECT_EQ(got.Code(), c.code);
    EXPECT_EQ(got.Message(), c.message);
    EXPECT_EQ(got.FindErrno(), c.err);
    EXPECT_EQ(fswrite::CodeOf(got), c.code);
  }
  // Errors of this package and coded fspath errors pass unchanged.
  const error::Error own = fswrite::Error("FM_E_RACE", "mine");
  EXPECT_EQ(fswrite::internal::classify(own, "x").Message(), "mine");
  auto bad = fspath::DecodeToken("!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(fswrite::internal::classify(bad.error(), "x").Code(), "FM_E_BAD_PATH");
  EXPECT_EQ(fswrite::CodeOf(bad.error()), "FM_E_BAD_PATH");
  // classifyChmod maps EPERM to FM_E_FORBIDDEN and gives other errnos a fixed message. CodeOf an
  // uncoded system error is empty.
  EXPECT_EQ(fswrite::internal::classifyChmod(error::Error::Sys(EPERM)).Code(), "FM_E_FORBIDDEN");
  EXPECT_EQ(fswrite::internal::classifyChmod(error::Error::Sys(EIO)).Message(),
            "Those permissions could not be changed.");
  EXPECT_EQ(fswrite::CodeOf(error::Error::Sys(EIO)), "");
}

// A small tmpfs under the tree; needs the private mount namespace of tests/support/hermetic.
bool mountSmallTmpfs(const std::string& where, std::string_view size) {
  // Returns false, so the caller skips, unless the hermetic variable is set and the process runs
  // as root. The mount flags are 0.
  if (std::getenv("OVK_HERMETIC") == nullptr || ::geteuid() != 0) return false;
  const std::string opts = "size=" + std::string(size) + ",mode=0755";
  return ::mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

TEST_F(FswriteTest, FullFilesystemGivesNoSpaceAndLeavesNoTemporary) {
  t_.Dir("small");
  if (!mountSmallTmpfs(t_.Abs("small"), "64k")) {
    GTEST_SKIP() << "needs root in the private mount namespace of tests/support/hermetic";
  }
  fspath::Path small = resolve("small");
  auto dest = small.Dest("big.bin", fspath::Purpose::kNewFile);
  ASSERT_TRUE(dest.has_value());
  // A 1 MiB write into a 64k tmpfs fails as FM_E_NOSPACE and leaves the folder empty, with no
  // temporary file either.
  auto got = fswrite::CreateBytes(*dest, std::string(1 << 20, 'b'), 0644);
  ASSERT_FALSE(got.has_value());
  expectError(got.error(), "FM_E_NOSPACE",
              "The server has run out of disk space. Please contact support.");
  EXPECT_TRUE(t_.List("small").empty());
}

TEST_F(FswriteTest, CrossFilesystemRenameSaysSo) {
  t_.Dir("mnt");
  if (!mountSmallTmpfs(t_.Abs("mnt"), "1m")) {
    GTEST_SKIP() << "needs root in the private mount namespace of tests/support/hermetic";
  }
  fspath::Path file = resolve("file.txt");
  fspath::Path mnt = resolve("mnt");
  auto dest = mnt.Dest("file.txt", fspath::Purpose::kRename);
  // Moving onto another mount gets EXDEV's message from the table, for a file and for a folder,
  // and the source stays in place.
  auto got = fswrite::RenameTo(file, *dest);
  ASSERT_FALSE(got.has_value());
  expectError(got.error(), "FM_E_IO",
              "That item could not be moved, because the destination is on a different "
              "filesystem.");
  EXPECT_EQ(t_.Read("file.txt"), "old");
  fspath::Path folder = resolve("full");
  auto folderDest = mnt.Dest("full", fspath::Purpose::kRename);
  expectError(fswrite::RenameTo(folder, *folderDest).error(), "FM_E_IO",
              "That item could not be moved, because the destination is on a different "
              "filesystem.");
}

TEST(FswriteMissingTest, MissingDestIsInternal) {
  // A default Dest makes CreateBytes fail as FM_E_INTERNAL, and a default Path makes Remove report
  // that the path is no longer open.
  const fspath::Dest missing;
  auto got = fswrite::CreateBytes(missing, "x", 0644);
  ASSERT_FALSE(got.has_value());
  expectError(got.error(), "FM_E_INTERNAL", "That operation could not be completed.");
  const fspath::Path none;
  expectError(fswrite::Remove(none).error(), "FM_E_IO", "That path is no longer open.");
}

}  // namespace
