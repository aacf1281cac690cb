// The thumbnail cache layout, and provisioning of the three per-account folders on real
// directories, checked with lstat and a fingerprint of what must stay untouched.
#include "service/cachepath/cachepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "service/trashpath/trashpath.h"
#include "service/uploadpath/uploadpath.h"
#include "support/temp_tree.h"

namespace cachepath {
namespace {

// An empty want means New must succeed and Root must return the input unchanged.
TEST(LayoutTest, NewRefusesUnusableRoots) {
  struct Case {
    const char* root;
    const char* want;
  };
  // Roots are refused when empty, relative, not clean or /, and also when they are the docroot or
  // inside it. "/docker/ovk/webcache" only shares a string prefix with the docroot and is
  // accepted, so the check works by path component.
  const Case cases[] = {
      {"/var/cache/ovk-fm", ""},
      {"", "cachepath: root is empty"},
      {"var/cache", "cachepath: root \"var/cache\" must be an absolute, clean path and not /"},
      {"/var//cache", "cachepath: root \"/var//cache\" must be an absolute, clean path and not /"},
      {"/var/cache/", "cachepath: root \"/var/cache/\" must be an absolute, clean path and not /"},
      {"/var/./cache",
       "cachepath: root \"/var/./cache\" must be an absolute, clean path and not /"},
      {"/", "cachepath: root \"/\" must be an absolute, clean path and not /"},
      {"/docker/ovk/web",
       "cachepath: root \"/docker/ovk/web\" is inside the panel docroot; Apache would serve cache "
       "entries with no authentication"},
      {"/docker/ovk/web/fm-cache",
       "cachepath: root \"/docker/ovk/web/fm-cache\" is inside the panel docroot; Apache would "
       "serve "
       "cache entries with no authentication"},
      {"/docker/ovk/webcache", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto l = Layout::New(c.root);
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(l.has_value()) << l.error().Text();
      EXPECT_EQ(l->Root(), c.root);
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().Text(), c.want);
    }
  }
}

TEST(LayoutTest, AccountDirAndEntryPath) {
  auto l = Layout::New("/cache");
  ASSERT_TRUE(l.has_value());
  struct Case {
    const char* account;
    const char* key;
    const char* ext;
    const char* want;  // the path, or the error text
    bool ok;
  };
  const std::string long64(64, 'a');
  const std::string long65(65, 'a');
  // An entry is root/account/first two characters of the key/key.ext, so "alice", "ab12", "jpg"
  // gives "/cache/alice/ab/ab12.jpg". Account names of 64 bytes pass and 65 fail, and extensions
  // of 8 characters pass and 9 fail. A null want means only success or failure is checked.
  const Case cases[] = {
      {"alice", "ab12", "jpg", "/cache/alice/ab/ab12.jpg", true},
      {"a.b_c-D9", "00", "webp1234", "/cache/a.b_c-D9/00/00.webp1234", true},
      {long64.c_str(), "ff", "png", nullptr, true},
      {long65.c_str(), "ab", "jpg", nullptr, false},
      {"", "ab", "jpg", "cachepath: account name \"\" has an unusable length", false},
      {"..", "ab", "jpg", "cachepath: account name \"..\" is a path component", false},
      {".", "ab", "jpg", "cachepath: account name \".\" is a path component", false},
      {"al/ice", "ab", "jpg",
       "cachepath: account name \"al/ice\" contains a byte that is not [A-Za-z0-9._-]", false},
      {"alice", "A1", "jpg", "cachepath: cache key \"A1\" is not lowercase hex", false},
      {"alice", "a", "jpg", "cachepath: cache key \"a\" is too short to shard", false},
      {"alice", "ab", "", "cachepath: extension \"\" has an unusable length", false},
      {"alice", "ab", "jpegjpegj", "cachepath: extension \"jpegjpegj\" has an unusable length",
       false},
      {"alice", "ab", "JPG", "cachepath: extension \"JPG\" is not lowercase alphanumeric", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.key + " " + c.ext);
    auto p = l->EntryPath(c.account, c.key, c.ext);
    // On a mismatch the message shows the path or the error, whichever came back.
    ASSERT_EQ(p.has_value(), c.ok) << (p ? *p : p.error().Text());
    if (c.want == nullptr) continue;
    EXPECT_EQ(p ? *p : p.error().Text(), c.want);
  }
  auto dir = l->AccountDir("alice");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "/cache/alice");
}

TEST(WorkerRootTest, FromTheEnvironmentOrTheFixedRoot) {
  ::unsetenv("OVK_FM_CACHE_ROOT");
  EXPECT_EQ(WorkerRoot(), "/docker/ovk/filemanager-cache");
  ::setenv("OVK_FM_CACHE_ROOT", "", 1);
  EXPECT_EQ(WorkerRoot(), "/docker/ovk/filemanager-cache");
  ::setenv("OVK_FM_CACHE_ROOT", "/var/cache/ovk-fm", 1);
  EXPECT_EQ(WorkerRoot(), "/var/cache/ovk-fm");
  ::unsetenv("OVK_FM_CACHE_ROOT");
}

// One folder member: how to provision it under a parent, and where it lands.
struct Member {
  const char* name;
  // Provisions the member under parent for the given uid and gid and reports what it found or did.
  std::function<error::Result<State>(const std::string& parent, uint32_t uid, uint32_t gid)>
      provision;
  std::string folder;  // below the parent
  // The prefix every error message of this member starts with.
  const char* prefix;
};

std::vector<Member> members() {
  // The cache member builds a Layout on the parent and provisions account "fmalice" there, passing
  // on any error from New unchanged. The trash and uploads members provision directly under the
  // account home.
  return {
      {"cache",
       [](const std::string& parent, uint32_t uid, uint32_t gid) -> error::Result<State> {
         auto l = Layout::New(parent);
         if (!l) return std::unexpected(std::move(l.error()));
         return l->Provision("fmalice", uid, gid);
       },
       "fmalice", "cachepath"},
      {"trash",
       [](const std::string& p, uint32_t u, uint32_t g) { return trashpath::Provision(p, u, g); },
       ".trash", "trashpath"},
      {"uploads",
       [](const std::string& p, uint32_t u, uint32_t g) { return uploadpath::Provision(p, u, g); },
       ".ovk-uploads", "uploadpath"},
  };
}

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handing folders to other uids needs root, so the fixture skips everything otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  // A provisioned folder must be a directory with exactly this owner and group and mode 0700.
  void expectFolder(const testsupport::TempTree& tree, const std::string& rel, uid_t uid,
                    gid_t gid) {
    const struct stat st = tree.Lstat(rel);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
  }
};

TEST_F(ProvisionTest, CreatesThenFindsPresent) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    testsupport::TempTree tree;
    auto first = m.provision(tree.Path(), 60001, 60002);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    // The first call creates the folder, and a second call finds it as it should be and reports
    // Present.
    EXPECT_EQ(*first, State::Created);
    expectFolder(tree, m.folder, 60001, 60002);
    auto second = m.provision(tree.Path(), 60001, 60002);
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(*second, State::Present);
  }
}

TEST_F(ProvisionTest, RepairsOwnerAndMode) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    // The modes cover too open (0755), setuid (04700), sticky (01700) and already correct (0700).
    for (const mode_t mode : {0755, 04700, 01700, 0700}) {
      testsupport::TempTree tree;
      tree.Dir(m.folder, 0755);
      ASSERT_EQ(::chmod(tree.Abs(m.folder).c_str(), mode), 0);
      // The file inside is there to show that a repair keeps the folder's contents.
      tree.File(m.folder + "/kept", "x");
      auto r = m.provision(tree.Path(), 60001, 60001);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, State::Repaired);  // root-owned, so even 0700 needs the owner fixed
      expectFolder(tree, m.folder, 60001, 60001);
      EXPECT_EQ(tree.Read(m.folder + "/kept"), "x");
    }
  }
}

TEST_F(ProvisionTest, RefusesWhatIsNotADirectoryAndLeavesItAlone) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    struct Case {
      const char* what;
      std::function<void(testsupport::TempTree&, const std::string&)> make;
      const char* description;
    };
    // Each case puts something other than a directory where the folder goes. The error has the
    // form prefix: path description; refusing to provision through it. A named pipe is described
    // by its mode string.
    const Case cases[] = {
        {"symlink to a directory",
         [](testsupport::TempTree& t, const std::string& f) {
           // Even a link to an existing directory is refused, because the link is not followed.
           t.Dir("elsewhere", 0755).Symlink(f, t.Abs("elsewhere"));
         },
         "is a symlink"},
        {"dangling symlink",
         [](testsupport::TempTree& t, const std::string& f) { t.Symlink(f, "/nonexistent"); },
         "is a symlink"},
        {"regular file", [](testsupport::TempTree& t, const std::string& f) { t.File(f, "data"); },
         "is a regular file, not a directory"},
        {"named pipe",
         [](testsupport::TempTree& t, const std::string& f) {
           ASSERT_EQ(::mkfifo(t.Abs(f).c_str(), 0644), 0);
         },
         "is a p---------, not a directory"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      testsupport::TempTree tree;
      c.make(tree, m.folder);
      // The fingerprint is taken before the call, and must match afterwards, so a refusal changes
      // nothing in the tree.
      const std::string before = testsupport::Fingerprint(tree.Path());
      auto r = m.provision(tree.Path(), 60001, 60001);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), std::string(m.prefix) + ": " + tree.Path() + "/" + m.folder +
                                      " " + c.description + "; refusing to provision through it");
      EXPECT_EQ(testsupport::Fingerprint(tree.Path()), before);
    }
  }
}

TEST_F(ProvisionTest, RefusesRootOwnershipAndBadParents) {
  testsupport::TempTree tree;
  // link-home is a symlink inside the tree that points back at the tree.
  tree.Symlink("link-home", tree.Path());
  const std::string home = tree.Path();
  struct Case {
    error::Result<State> got;
    std::string want;
  };
  auto layout = Layout::New(home);
  ASSERT_TRUE(layout.has_value());
  // Every call runs while the array is built. Root ownership is refused whenever the uid or the
  // gid is 0, and for cache even before the account name is checked. The account home must be
  // absolute and must open as a directory, so a missing home and a symlink to a directory both
  // fail.
  const Case cases[] = {
      {layout->Provision("fmalice", 0, 60001),
       "cachepath: refusing to give a cache directory root ownership: account \"fmalice\" asked "
       "for uid=0 gid=60001"},
      {layout->Provision("..", 60001, 60001), "cachepath: account name \"..\" is a path component"},
      {trashpath::Provision(home, 60001, 0),
       "trashpath: refusing to give a trash directory root ownership: asked for uid=60001 gid=0 "
       "under " +
           home},
      {uploadpath::Provision(home, 0, 0),
       "uploadpath: refusing to give an uploads directory root ownership: asked for uid=0 gid=0 "
       "under " +
           home},
      {trashpath::Provision("home/alice", 60001, 60001),
       "trashpath: the account home \"home/alice\" is not an absolute path"},
      {uploadpath::Provision("", 60001, 60001),
       "uploadpath: the account home \"\" is not an absolute path"},
      {trashpath::Provision(home + "/missing", 60001, 60001),
       "trashpath: opening the account home " + home + "/missing: No such file or directory"},
      {uploadpath::Provision(home + "/link-home", 60001, 60001),
       "uploadpath: opening the account home " + home + "/link-home: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  // Afterwards only the link is left, so none of the refused calls created anything.
  EXPECT_EQ(tree.List(""), std::vector<std::string>{"link-home"});
}

TEST_F(ProvisionTest, UnprivilegedProcessMayOnlyProvisionForItself) {
  if (!testsupport::HaveTestAccounts()) GTEST_SKIP() << "needs the test accounts";
  testsupport::TempTree tree;
  // The tree is handed to uid 60001 so that the unprivileged child can create folders in it.
  ASSERT_EQ(::chown(tree.Path().c_str(), 60001, 60001), 0);
  const std::string home = tree.Path();
  // In a child running as fmalice: for bob it is refused, for itself it works.
  const int status = testsupport::RunAs(60001, 60001, [&home]() -> int {
    auto other = trashpath::Provision(home, 60002, 60002);
    if (other || other.error().Text() !=
                     "trashpath: provisioning the trash for uid 60002 under " + home +
                         " requires root; this process is euid 60001. Provisioning belongs in the "
                         "daemon, before the privilege drop") {
      return 10;
    }
    auto own = uploadpath::Provision(home, 60001, 60001);
    if (!own || *own != State::Created) return 11;
    auto l = Layout::New(home);
    auto cache = l->Provision("fmbob", 60002, 60002);
    if (cache ||
        cache.error().Text() !=
            "cachepath: provisioning the cache directory for \"fmbob\" (uid 60002) requires "
            "root; this process is euid 60001. Provisioning belongs in the daemon, before "
            "the privilege drop") {
      return 12;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Only the child's own uploads folder exists; the refused trash and fmbob folders were never
  // created.
  EXPECT_TRUE(tree.Exists(".ovk-uploads"));
  EXPECT_FALSE(tree.Exists(".trash"));
  EXPECT_FALSE(tree.Exists("fmbob"));
}

}  // namespace
}  // namespace cachepath
