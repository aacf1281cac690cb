// LoadSaltFile: the key file's checks, the trimming of its contents, and that no message carries
// a byte of the key.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "capability/capability.h"

namespace {

// The 43-byte key is above the 32-byte minimum, so a refusal here comes from the file's checks,
// not from its length; its first 20 bytes also make the too-short file in NoErrorTextHoldsTheKey.
constexpr std::string_view kKey = "K3y-material-that-is-long-enough-0123456789";

// Each test gets a fresh directory from mkdtemp, and TearDown removes it along with every file the
// test made.
struct KeyFileTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/ovk-capkey.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp makes the directory 0700; widening it to 0755 lets the forked child in
    // ComparesTheOwnerWithTheEffectiveUid, once it runs as uid 60001, reach the file inside.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `contents` to a new file `name` with `mode` (exactly, whatever the umask).
  std::string File(std::string_view name, std::string_view contents, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + std::string(name);
    // The file is created 0600 and then set with fchmod, because the umask can clear bits of
    // open's mode but not of fchmod's; O_EXCL makes a repeated name fail instead of reusing an
    // earlier file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EXPECT rather than ASSERT, since gtest's ASSERT can only return from a void function and
    // this one returns the path.
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
    return path;
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
};

TEST_F(KeyFileTest, AcceptsOwnerOnlyModes) {
  // Each of these sets only owner bits, including a read-only key and one with the execute bit, so
  // no owner bit on its own causes a refusal.
  for (mode_t mode : {0600, 0400, 0700}) {
    SCOPED_TRACE(mode);
    const std::string path = File("key-" + std::to_string(mode), kKey, mode);
    auto got = capability::LoadSaltFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->View(), kKey);
  }
}

TEST_F(KeyFileTest, RefusesEveryBitForGroupOrOthers) {
  // The first six modes each add exactly one of the six group or other bits, so each bit is shown
  // to be refused on its own; the last three combine them.
  for (mode_t mode : {0640, 0604, 0620, 0602, 0610, 0601, 0660, 0644, 0777}) {
    SCOPED_TRACE(mode);
    const std::string path = File("key-" + std::to_string(mode), kKey, mode);
    auto got = capability::LoadSaltFile(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(capability::kUnusableKeyFile));
    char octal[8];
    // Prints the mode as four octal digits, e.g. 0640 as "0640", to match how the message spells
    // it.
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(got.error().Text(),
              "capability: unusable key file: " + path + " is mode " + octal +
                  "; every bit outside the owner's must be clear (0600), because a worker running "
                  "as a customer could otherwise read or rewrite the capability minting key and "
                  "mint for any account on this host");
    EXPECT_EQ(got.error().Text().find(kKey), std::string::npos);
  }
}

TEST_F(KeyFileTest, RefusesAFileOwnedByAnotherUid) {
  // Only root can chown a file to another uid, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string path = File("key", kKey, 0600);
  ASSERT_EQ(::chown(path.c_str(), 60001, 60001), 0);
  auto got = capability::LoadSaltFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(capability::kUnusableKeyFile));
  EXPECT_EQ(got.error().Text(),
            "capability: unusable key file: " + path +
                " is owned by uid 60001 but this process is euid 0; the owner chooses the "
                "contents, so an owner that is not us is an account that can pick the capability "
                "minting key");
}

// The owner check is against the effective uid, whoever that is: run as an account, a file that
// account owns passes.
TEST_F(KeyFileTest, ComparesTheOwnerWithTheEffectiveUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string own = File("own", kKey, 0400);
  ASSERT_EQ(::chown(own.c_str(), 60001, 60001), 0);
  // The child drops its ids, which the test process must keep; it reports through its exit code
  // because a gtest failure in the child would not reach the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // setgroups and setresgid come first because once the uid is no longer 0 the process may not
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(60001, 60001, 60001) != 0 ||
        ::setresuid(60001, 60001, 60001) != 0) {
      _exit(10);
    }
    auto mine = capability::LoadSaltFile(own);
    _exit(mine && mine->View() == kKey ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become uid 60001; 11: own file refused";
}

// None of these three is a regular file, although the directory and FIFO have owner-only modes, so
// the type check is what refuses them.
TEST_F(KeyFileTest, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"directory", Path("dir"),
       "capability: unusable key file: " + Path("dir") + " is not a regular file (mode drwx------)"},
      // A FIFO must be refused, not block start-up waiting for a writer.
      {"fifo", Path("fifo"),
       "capability: unusable key file: " + Path("fifo") +
           " is not a regular file (mode prw-------)"},
      {"character device", "/dev/null",
       "capability: unusable key file: /dev/null is not a regular file (mode crw-rw-rw-)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = capability::LoadSaltFile(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(capability::kUnusableKeyFile));
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The mode check applies to the link's target: the link to the 0600 file loads, and the link to
// the 0644 file is refused with the target's mode.
TEST_F(KeyFileTest, FollowsASymlinkAndChecksItsTarget) {
  const std::string good = File("good", kKey, 0600);
  const std::string loose = File("loose", kKey, 0644);
  ASSERT_EQ(::symlink(good.c_str(), Path("to-good").c_str()), 0);
  ASSERT_EQ(::symlink(loose.c_str(), Path("to-loose").c_str()), 0);
  auto viaLink = capability::LoadSaltFile(Path("to-good"));
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().Text();
  EXPECT_EQ(viaLink->View(), kKey);
  auto looseTarget = capability::LoadSaltFile(Path("to-loose"));
  ASSERT_FALSE(looseTarget.has_value());
  EXPECT_NE(looseTarget.error().Text().find(" is mode 0644;"), std::string::npos)
      << looseTarget.error().Text();
}

TEST_F(KeyFileTest, ReportsAMissingFile) {
  auto got = capability::LoadSaltFile(Path("absent"));
  ASSERT_FALSE(got.has_value());
  // The text ends with the system's description of the error, and FindErrno returns ENOENT from
  // the error's chain.
  EXPECT_EQ(got.error().Text(),
            "capability: reading salt file: open " + Path("absent") + ": No such file or directory");
  EXPECT_EQ(got.error().FindErrno(), ENOENT);
}

TEST_F(KeyFileTest, CountsOnlyUsableBytes) {
  // k31 and k32 sit on either side of the 32-byte minimum.
  const std::string k31(31, 'k');
  const std::string k32(32, 'k');
  struct Case {
    std::string_view name;
    std::string contents;
    std::string wantMaterial;  // empty: refused
    // The count the refusal message gives, taken after trimming.
    size_t wantUsable;
  };
  // In the Unicode case the raw file is 2 + 31 + 3 = 36 bytes, enough if only ASCII white space
  // were trimmed; it is refused with 31, so the multibyte white space is trimmed too. Inside white
  // space is kept: 16 + 1 + 16 gives 33.
  const Case cases[] = {
      {"31 characters and a newline", k31 + "\n", "", 31},
      {"32 characters and a newline", k32 + "\n", k32, 32},
      {"32 characters in white space", " \t\r\n\v\f" + k32 + "\n\n", k32, 32},
      {"Unicode white space counts as white space", "\xC2\xA0" + k31 + "\xE3\x80\x80", "", 31},
      {"white space inside is kept", "abcdefghijklmnop abcdefghijklmnop",
       "abcdefghijklmnop abcdefghijklmnop", 33},
      {"nothing but white space", "   \n\n", "", 0},
      {"empty", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index, 0 to 6, which gives each case its own name because File
    // refuses an existing one.
    const std::string path = File(std::string("key-") + std::to_string(&c - cases), c.contents);
    auto got = capability::LoadSaltFile(path);
    if (!c.wantMaterial.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->View(), c.wantMaterial);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "capability: salt file " + path + " holds " +
                                      std::to_string(c.wantUsable) +
                                      " usable bytes, need at least 32");
    // For a non-empty file, the 31 k's must not show up in the refusal's text.
    if (!c.contents.empty()) {
      EXPECT_EQ(got.error().Text().find(k31), std::string::npos);
    }
  }
}

TEST_F(KeyFileTest, ReadsAtMost64KiB) {
  // The file is 70000 bytes; only the first 65536 are read, so index 65535 is the last byte kept,
  // and a larger file is cut short rather than refused.
  std::string big(70000, 'b');
  big[65535] = 'e';  // the last byte read
  const std::string path = File("big", big);
  auto got = capability::LoadSaltFile(path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Size(), 65536u);
  EXPECT_EQ(got->View().back(), 'e');
}

TEST_F(KeyFileTest, WhiteSpaceAroundTheKeyGivesTheSameKey) {
  const std::string plain = File("plain", kKey);
  // White space around the key (newline, spaces, a multibyte sequence, space, CR LF, another
  // multibyte sequence, tab) must trim away to exactly kKey.
  const std::string spaced =
      File("spaced", "\n  \xE2\x80\x83" + std::string(kKey) + " \r\n\xC2\x85\t");
  auto a = capability::LoadSaltFile(plain);
  auto b = capability::LoadSaltFile(spaced);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Minting with one file's key and verifying with the other's shows the two trimmed keys work as
  // the same key, not only that they compare equal.
  auto minter = capability::NewMinter(a->View());
  auto verifier = capability::NewVerifier(b->View(), "fm.test");
  ASSERT_TRUE(minter.has_value() && verifier.has_value());
  capability::Capability c;
  c.Version = 1;
  c.Host = "fm.test";
  c.Subject = "alice";
  c.UID = c.GID = 60001;
  c.Root = "/home/alice";
  c.Ops = {"list"};
  // Flooring keeps IssuedAt at or before the later now passed to Verify, and the token stays valid
  // for 60 seconds after it.
  c.IssuedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  c.ExpiresAt = c.IssuedAt + std::chrono::seconds(60);
  auto got = verifier->Verify(minter->Mint(c), std::chrono::system_clock::now(), "list");
  EXPECT_TRUE(got.has_value()) << got.error().Text();
}

TEST_F(KeyFileTest, NoErrorTextHoldsTheKey) {
  // Every way the file can be refused after it was opened, each holding the key bytes.
  const std::string loose = File("loose", kKey, 0640);
  const std::string shortKey = File("short", kKey.substr(0, 20));
  for (const std::string& path : {loose, shortKey}) {
    auto got = capability::LoadSaltFile(path);
    ASSERT_FALSE(got.has_value());
    const std::string chain = got.error().Chain();
    EXPECT_EQ(chain.find(kKey.substr(0, 20)), std::string::npos) << chain;
  }
}

}  // namespace
