// Op dispatch: the account's identity from the account files, RunOp's refusals, and RunOp end to
// end with the spawner's test worker (provisioning before the worker, the "worker completed"
// record). The provisioning calls' logging is checked here too, against real folders.
#include "service/runop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <string>

#include "service/ensurecache.h"
#include "service/ensuretrash.h"
#include "service/ensureuploads.h"
#include "support/spawn_support.h"
#include "support/temp_tree.h"

namespace service {
namespace {

using testsupport::LogCapture;

// Returns the text of a string value, or an empty string for any other kind, so a mistyped
// attribute fails the equality check instead of throwing from get_string.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "";
}

// ---- ResolveIdentity -----------------------------------------------------------------------

TEST(ResolveIdentityTest, FromTheAccountFilesOnly) {
  // Most passwd lines carry one defect each: a primary gid of 0 (gidzero), uid 0 with a nonzero
  // gid (toor), or a uid or gid that does not parse. Other accounts are broken only by the group
  // file.
  testsupport::TempTree files;
  files.File("passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "# a comment\n"
             "alice:x:1000:1000::/home/alice:/bin/sh\n"
             "bob:x:1001:1001::/home/bob:/bin/sh\n"
             "gidzero:x:1002:0::/home/gidzero:/bin/sh\n"
             "wheel:x:1003:1003::/home/wheel:/bin/sh\n"
             "baduid:x:10x:1000::/home/baduid:/bin/sh\n"
             "badgid:x:1004:-1::/home/badgid:/bin/sh\n"
             "badgroup:x:1005:1005::/home/badgroup:/bin/sh\n"
             "loner:x:1006:1006::/home/loner:/bin/sh\n"
             "toor:x:0:1006::/root:/bin/sh\n");
  // alice gets two supplementary groups (50 and 33) plus her own primary group's line. wheel is
  // listed in group 0's member list, and badgroup is a member of a group whose gid does not parse.
  files.File("group",
             "root:x:0:wheel\n"
             "alice:x:1000:alice\n"
             "staff:x:50:bob,alice\n"
             "bob:x:1001:\n"
             "web:x:33:carol,alice\n"
             "broken:x:5x:badgroup\n"
             "badgroup:x:1005:\n");
  const std::string passwd = files.Abs("passwd");
  const std::string group = files.Abs("group");
  struct Case {
    const char* name;
    const char* wantErr;  // empty: resolves to wantGroups
    std::vector<uint32_t> wantGroups;
  };
  // Each expected list starts with the primary gid, then the supplementary groups in group-file
  // order. root (uid 0, gid 0) gets the group-0 refusal, while toor, with gid 1006, reaches the
  // privdrop uid-0 refusal.
  const Case cases[] = {
      {"alice", "", {1000, 50, 33}},  // the primary group's own line adds nothing
      {"bob", "", {1001, 50}},
      {"loner", "", {1006}},
      {"nobody-here",
       "service: no such account \"nobody-here\": user: unknown user nobody-here",
       {}},
      {"gidzero",
       "service: account \"gidzero\" is a member of group 0; refusing to spawn a worker for it",
       {}},
      {"wheel",
       "service: account \"wheel\" is a member of group 0; refusing to spawn a worker for it",
       {}},
      {"baduid", "service: account \"baduid\" has an unparseable uid \"10x\"", {}},
      {"badgid", "service: account \"badgid\" has an unparseable gid \"-1\"", {}},
      {"badgroup", "service: account \"badgroup\" has an unparseable group \"5x\"", {}},
      {"root",
       "service: account \"root\" is a member of group 0; refusing to spawn a worker for it",
       {}},
      {"toor", "privdrop: refusing to run work as root: uid=0 gid=1006 user=\"toor\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The home argument is passed through, which is why each resolved identity carries "/home/x"
    // rather than the home field from passwd.
    auto id = ResolveIdentity(c.name, "/home/x", passwd, group);
    if (std::string_view(c.wantErr).empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().Text();
      EXPECT_EQ(id->User, c.name);
      EXPECT_EQ(id->Groups, c.wantGroups);
      EXPECT_EQ(id->GID, c.wantGroups[0]);
      EXPECT_EQ(id->Home, "/home/x");
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().Text(), c.wantErr);
    }
  }
  // A group file that cannot be read fails the resolution even when the passwd line is fine; only
  // the prefix is checked because the rest carries the system error text.
  auto noGroupFile = ResolveIdentity("alice", "/home/alice", passwd, files.Abs("missing"));
  ASSERT_FALSE(noGroupFile.has_value());
  EXPECT_TRUE(noGroupFile.error().Text().starts_with("service: cannot read groups for \"alice\": "))
      << noGroupFile.error().Text();
}

TEST(ResolveIdentityTest, HermeticAccounts) {
  // With no file paths given, ResolveIdentity reads the system account files, so this runs only
  // where the hermetic accounts exist with their fixed ids.
  if (!testsupport::HaveTestAccounts()) GTEST_SKIP() << "needs root and the test accounts";
  auto carol = ResolveIdentity("fmcarol", "/home/fmcarol");
  ASSERT_TRUE(carol.has_value()) << carol.error().Text();
  EXPECT_EQ(carol->UID, 60005U);
  EXPECT_EQ(carol->Groups, (std::vector<uint32_t>{60005, 60200, 60201}));
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"fmgidzero",
       "service: account \"fmgidzero\" is a member of group 0; refusing to spawn a worker for it"},
      {"fmrootmember",
       "service: account \"fmrootmember\" is a member of group 0; refusing to spawn a worker for "
       "it"},
      {"fmbaduid", "service: account \"fmbaduid\" has an unparseable uid \"6x0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = ResolveIdentity(c.name, "/home/x");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Text(), c.want);
  }
}

// ---- provisioning calls --------------------------------------------------------------------

class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Provisioning chowns folders to the account's uid, which needs root, so every EnsureTest is
    // skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The home and cache root start empty, root-owned and 0755; each provisioned folder must end
    // up 0700 and owned by uid 60001.
    tree_.Dir("fmalice", 0755).Dir("cache", 0755);
    grant_.Account = "fmalice";
    grant_.HomeRoot = tree_.Abs("fmalice");
    // The identity is built by hand rather than resolved, so these tests need root but not the
    // test accounts.
    id_ = privdrop::Identity{"fmalice", 60001, 60001, {60001}, grant_.HomeRoot};
    auto l = cachepath::Layout::New(tree_.Abs("cache"));
    ASSERT_TRUE(l.has_value());
    layout_.emplace(std::move(*l));
  }
  // All three calls run for each op, which also checks that the calls meant for other ops stay
  // silent; a reset layout_ is passed as null.
  void ensureAll(std::string_view op, const ops::Grant* grant) {
    EnsureAccountCache(*log_.Logger(), layout_ ? &*layout_ : nullptr, op, grant, id_);
    EnsureAccountTrash(*log_.Logger(), op, grant, id_);
    EnsureAccountUploads(*log_.Logger(), op, grant, id_);
  }
  testsupport::TempTree tree_;
  LogCapture log_;
  ops::Grant grant_;
  privdrop::Identity id_;
  std::optional<cachepath::Layout> layout_;
};

TEST_F(EnsureTest, EachOpProvisionsOnlyItsFolderAndLogsOnlyChanges) {
  struct Case {
    const char* op;
    const char* folder;  // relative to the tree
    const char* msg;
    const char* locationKey;
    std::string location;
  };
  // delete maps to the home's .trash, upload-init to .ovk-uploads, and thumb to a per-account
  // directory under the cache root, whose record names cache_root instead of account_root.
  const Case cases[] = {
      {"delete", "fmalice/.trash", "deleted-items folder provisioned", "account_root",
       tree_.Abs("fmalice")},
      {"upload-init", "fmalice/.ovk-uploads", "uploads folder provisioned", "account_root",
       tree_.Abs("fmalice")},
      {"thumb", "cache/fmalice", "thumbnail cache directory provisioned", "cache_root",
       tree_.Abs("cache")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ensureAll(c.op, &grant_);
    const struct stat st = tree_.Lstat(c.folder);
    EXPECT_EQ(st.st_uid, 60001U);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    auto recs = log_.WithMsg(c.msg);
    ASSERT_EQ(recs.size(), 1U) << log_.Text();
    EXPECT_EQ(str(recs[0].at("level")), "INFO");
    // Keys are compared in order, so a reordered log call fails here.
    EXPECT_EQ(LogCapture::AttrKeys(recs[0]),
              (std::vector<std::string>{"account", "state", "uid", "gid", c.locationKey}));
    EXPECT_EQ(str(recs[0].at("state")), "created");
    EXPECT_EQ(str(recs[0].at(c.locationKey)), c.location);
    // The second time finds it present and logs nothing.
    ensureAll(c.op, &grant_);
    // The count stays at one, the record from the first pass.
    EXPECT_EQ(log_.WithMsg(c.msg).size(), 1U);
  }
  // Three records in all: one creation per op, and none from the repeated passes or from the calls
  // meant for other ops.
  EXPECT_EQ(log_.Records().size(), 3U) << log_.Text();
  // Ops outside the three subsets provision nothing, even with the folders missing.
  testsupport::TempTree other;
  // A fresh tree holding only the home, so any folder these ops created would show up in the
  // listing.
  other.Dir("fmalice", 0755);
  grant_.HomeRoot = other.Abs("fmalice");
  // Names close to the provisioning ops provision nothing, and an unknown op is simply ignored
  // here.
  for (const char* op : {"list", "trash-list", "upload-chunk", "stat", "mkdir", "no-such-op"})
    ensureAll(op, &grant_);
  EXPECT_EQ(other.List("fmalice"), std::vector<std::string>{});
  EXPECT_EQ(log_.Records().size(), 3U) << log_.Text();
}

TEST_F(EnsureTest, SymlinkIsRefusedLoggedAndLeftAlone) {
  // .trash is a symlink to a real, writable directory, so following it would succeed.
  tree_.Dir("elsewhere", 0755).Symlink("fmalice/.trash", tree_.Abs("elsewhere"));
  grant_.Operator = "support:jane";
  // Fingerprinting the whole tree before and after shows that nothing was created, chmodded or
  // chowned through the link.
  const std::string before = testsupport::Fingerprint(tree_.Path());
  ensureAll("delete", &grant_);
  EXPECT_EQ(testsupport::Fingerprint(tree_.Path()), before);
  const auto recs = log_.WithMsg(
      "could not provision the deleted-items folder; deletes will be refused for this account "
      "until it exists");
  ASSERT_EQ(recs.size(), 1U) << log_.Text();
  EXPECT_EQ(str(recs[0].at("level")), "WARN");
  // The warning adds op and err to the success keys and drops state, with operator last because
  // this grant names one.
  EXPECT_EQ(
      LogCapture::AttrKeys(recs[0]),
      (std::vector<std::string>{"account", "uid", "gid", "account_root", "op", "err", "operator"}));
  EXPECT_EQ(str(recs[0].at("err")), "trashpath: " + tree_.Abs("fmalice/.trash") +
                                        " is a symlink; refusing to provision through it");
  EXPECT_EQ(str(recs[0].at("operator")), "support:jane");
}

TEST_F(EnsureTest, RepairsARootOwnedFolder) {
  // A root-owned 0755 .trash is taken over: its owner, group and mode are set, and the record's
  // state is "repaired" instead of "created".
  tree_.Dir("fmalice/.trash", 0755);
  ensureAll("delete", &grant_);
  const struct stat st = tree_.Lstat("fmalice/.trash");
  EXPECT_EQ(st.st_uid, 60001U);
  EXPECT_EQ(st.st_gid, 60001U);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  const auto recs = log_.WithMsg("deleted-items folder provisioned");
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(str(recs[0].at("state")), "repaired");
}

TEST_F(EnsureTest, AccountAndRootMustAgree) {
  // The account name disagrees with the last component of the home root, so each op logs a warning
  // and creates nothing, the cache directory included.
  grant_.Account = "fmbob";  // a grant for bob whose root is alice's home
  for (const char* op : {"delete", "upload-init", "thumb"}) ensureAll(op, &grant_);
  EXPECT_EQ(tree_.List("fmalice"), std::vector<std::string>{});
  EXPECT_EQ(tree_.List("cache"), std::vector<std::string>{});
  const auto recs = log_.Records();
  ASSERT_EQ(recs.size(), 3U) << log_.Text();
  for (const auto& r : recs) {
    EXPECT_EQ(str(r.at("level")), "WARN");
    EXPECT_EQ(LogCapture::AttrKeys(r),
              (std::vector<std::string>{"account", "account_root", "root_basename", "op"}));
    EXPECT_EQ(str(r.at("root_basename")), "fmalice");
  }
  // Records follow call order (delete, upload-init, thumb), so the first and third are the trash
  // and cache warnings.
  EXPECT_TRUE(str(recs[0].at("msg")).starts_with("not provisioning a deleted-items folder"));
  EXPECT_TRUE(str(recs[2].at("msg")).starts_with("not provisioning a thumbnail cache directory"));
}

TEST_F(EnsureTest, NoLayoutOrNoGrantDoesNothing) {
  // Without a layout the cache call does nothing, and with a null grant no call acts; neither case
  // logs.
  layout_.reset();
  ensureAll("thumb", &grant_);
  ensureAll("delete", nullptr);
  EXPECT_EQ(tree_.List("cache"), std::vector<std::string>{});
  EXPECT_EQ(tree_.List("fmalice"), std::vector<std::string>{});
  EXPECT_TRUE(log_.Records().empty()) << log_.Text();
}

// ---- RunOp ---------------------------------------------------------------------------------

class RunOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RunOp resolves the grant's account from the system files and spawns a real worker as it, so
    // the hermetic accounts are required.
    if (!testsupport::HaveTestAccounts()) GTEST_SKIP() << "needs root and the test accounts";
    tree_.Dir("homes", 0755).Dir("homes/fmalice", 0755).Dir("cache", 0755);
    // The home is owned by the account so that the worker, once it runs as uid 60001, can enter
    // it.
    ASSERT_EQ(::chown(tree_.Abs("homes/fmalice").c_str(), 60001, 60001), 0);
    cfg_.AllowedHomePrefixes = {tree_.Abs("homes")};
    // The spawner runs the test worker in real mode, which answers stat with its uid and working
    // directory; its records go to the captured log.
    spawner_.ExePath = OVK_BUILD_DIR "/tests/service/privdrop/privdrop_test_worker";
    spawner_.PreArgs = {"--mode=real"};
    spawner_.Logger = log_.Logger();
    grant_.Account = "fmalice";
    grant_.HomeRoot = tree_.Abs("homes/fmalice");
    // The grant leaves out list, so the refusal case has an op to try.
    grant_.Ops = {"delete", "rename", "stat"};
  }
  error::Result<std::string> run(std::string_view op, std::string_view args = {}) {
    // Each call gets a fresh Dispatch, input and sink; the last Dispatch field is left null.
    const Dispatch d{&cfg_, log_.Logger(), &spawner_, nullptr};
    payload::EmptyReader in;
    testsupport::RecordingSink out;
    return RunOp(d, ctx::Context::Background(), &grant_, op, args, in, out);
  }
  testsupport::TempTree tree_;
  LogCapture log_;
  config::Config cfg_;
  privdrop::Spawner spawner_;
  ops::Grant grant_;
};

TEST_F(RunOpTest, RefusesBeforeAnyWorker) {
  payload::EmptyReader in;
  testsupport::RecordingSink out;
  const Dispatch d{&cfg_, log_.Logger(), &spawner_, nullptr};
  // A null grant is refused with its own message before the op is looked at.
  auto noGrant = RunOp(d, ctx::Context::Background(), nullptr, "stat", "", in, out);
  ASSERT_FALSE(noGrant.has_value());
  EXPECT_EQ(noGrant.error().Text(), "service: no capability grant");

  auto notPermitted = run("list");
  ASSERT_FALSE(notPermitted.has_value());
  EXPECT_EQ(notPermitted.error().Text(),
            "service: the capability grant for \"fmalice\" does not permit op \"list\"");

  // A home outside the allowed prefixes is refused with the config error even though the account
  // exists.
  grant_.HomeRoot = "/var/www/fmalice";
  auto outside = run("stat");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().Text().starts_with(
      "config: account home \"/var/www/fmalice\" is not under any allowed prefix"))
      << outside.error().Text();

  // The home is under the prefix, but the account has no entry in the files, so resolution fails.
  grant_.HomeRoot = tree_.Abs("homes/fmnobody");
  grant_.Account = "fmnobody";
  auto unknown = run("stat");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "service: no such account \"fmnobody\": user: unknown user fmnobody");
  // None of the four refusals logs anything or leaves a child process, so each is returned before
  // provisioning or spawning.
  EXPECT_TRUE(log_.Records().empty()) << log_.Text();
  EXPECT_FALSE(testsupport::HasChildren());
}

TEST_F(RunOpTest, RunsAsTheAccountFromTheFilesAndLogsCompletion) {
  auto r = run("stat");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  boost::system::error_code ec;
  // uid 60001 and a cwd equal to the home show that the worker ran as the account from the files,
  // inside its home.
  const auto report = boost::json::parse(*r, ec).as_object();
  EXPECT_EQ(report.at("uid").as_int64(), 60001);
  EXPECT_EQ(str(report.at("cwd")), grant_.HomeRoot);
  auto recs = log_.WithMsg("worker completed");
  ASSERT_EQ(recs.size(), 1U) << log_.Text();
  // Completion is logged at DEBUG, and operator is added only when the grant names one, as the
  // second call shows.
  EXPECT_EQ(str(recs[0].at("level")), "DEBUG");
  EXPECT_EQ(LogCapture::AttrKeys(recs[0]),
            (std::vector<std::string>{"account", "uid", "op", "worker_pid"}));

  grant_.Operator = "support:jane";
  // The rename args are valid JSON despite the spaces, and the test worker's rename answers with
  // an empty object.
  r = run("rename", "{ \"from\" : \"YQ\" }");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "{}");
  recs = log_.WithMsg("worker completed");
  ASSERT_EQ(recs.size(), 2U);
  EXPECT_EQ(LogCapture::AttrKeys(recs[1]),
            (std::vector<std::string>{"account", "uid", "op", "worker_pid", "operator"}));
}

TEST_F(RunOpTest, DeleteProvisionsTheTrashBeforeTheWorker) {
  // Delete provisions the trash before spawning, so the folder exists even though the worker then
  // fails.
  auto r = run("delete", "{\"paths\":[\"YQ\"]}");
  ASSERT_FALSE(r.has_value());  // the test worker's delete always fails, with a code
  EXPECT_EQ(ops::ClientError(&r.error()).first, "FM_E_NOT_FOUND");
  const struct stat st = tree_.Lstat("homes/fmalice/.trash");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 60001U);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  const auto recs = log_.Records();
  // Exactly two records, in order: provisioning, then the worker failure, with no completion
  // record.
  ASSERT_EQ(recs.size(), 2U) << log_.Text();
  EXPECT_EQ(str(recs[0].at("msg")), "deleted-items folder provisioned");
  EXPECT_EQ(str(recs[1].at("msg")), "file manager worker failed");
  EXPECT_FALSE(testsupport::HasChildren());
}

TEST_F(RunOpTest, InvalidArgumentsNeverReachAWorker) {
  // Truncated JSON is refused before any provisioning or spawn, so nothing is logged.
  auto r = run("stat", "{\"path\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "service: the op arguments are not valid JSON");
  EXPECT_TRUE(log_.Records().empty());
}

}  // namespace
}  // namespace service
