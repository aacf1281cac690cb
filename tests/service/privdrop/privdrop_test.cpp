// The spawner against a test worker that behaves well or badly on command. Checks are made from
// inside the worker (its own report of uid, groups, umask, no_new_privs, descriptors and
// environment), on the wire (bytes relayed, log records) and with process oracles (no zombie, no
// leaked descriptor, descendants gone).
#include "service/privdrop/privdrop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "service/ops/errcode.h"
#include "service/ops/ops.h"
#include "support/spawn_support.h"
#include "support/temp_tree.h"

namespace privdrop {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAlice = 60001;
constexpr uint32_t kCarol = 60005;

// Built by concatenating the compile-time OVK_BUILD_DIR string with the worker's relative path, so
// the test binary must be compiled with that macro set.
const char* testWorker() { return OVK_BUILD_DIR "/tests/service/privdrop/privdrop_test_worker"; }

// Both test identities use the uid as the gid and list their groups in ascending order. That order
// matters: WorkerRunsAsExactlyTheAccount sorts the worker's reported groups and compares them to
// Groups as given. carol differs from alice only by one extra group, 60201.
Identity alice(const std::string& home) {
  return Identity{"fmalice", kAlice, kAlice, {kAlice, 60200}, home};
}
Identity carol(const std::string& home) {
  return Identity{"fmcarol", kCarol, kCarol, {kCarol, 60200, 60201}, home};
}

// On a parse error or a non-object value this records a non-fatal failure and returns an empty
// object. Later at() lookups on it then throw, and gtest reports the throw as a failure instead of
// crashing on a bad cast.
boost::json::object parseObject(std::string_view s) {
  boost::system::error_code ec;
  auto v = boost::json::parse(s, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << s;
    return {};
  }
  return v.get_object();
}

// A missing or non-string value becomes "", so a wrong type shows up as an ordinary mismatch in
// the EXPECT rather than as an exception.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "";
}

// ---- pure checks ---------------------------------------------------------------------------

TEST(ValidateTest, RefusesRootInEveryForm) {
  struct Case {
    const char* name;
    Identity id;
    const char* want;  // empty: accepted
  };
  // Each refusal names the first root field it meets: uid 0, then gid 0, then group 0 anywhere in
  // the supplementary list. An empty username is refused too, while an empty group list and an
  // empty home are both accepted.
  const Case cases[] = {
      {"uid 0",
       {"alice", 0, 100, {100}, "/home/alice"},
       "privdrop: refusing to run work as root: uid=0 gid=100 user=\"alice\""},
      {"gid 0",
       {"alice", 100, 0, {}, ""},
       "privdrop: refusing to run work as root: uid=100 gid=0 user=\"alice\""},
      {"group 0",
       {"alice", 100, 100, {100, 0}, ""},
       "privdrop: refusing to run work as root: supplementary group 0 requested for \"alice\""},
      {"no name", {"", 100, 100, {100}, ""}, "privdrop: identity has no username"},
      {"plain account", {"alice", 100, 100, {100, 200}, "/home/alice"}, ""},
      {"no groups at all", {"alice", 100, 100, {}, ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Validate(c.id);
    // The streamed r.error() is only evaluated when the expectation fails, that is, when r holds
    // an error. An ASSERT_FALSE failure below returns from the whole test, so the later cases are
    // then not run.
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(VerifyHandshakeTest, ComparesIdsAndRefusesRoot) {
  // The handshake literals below are positional, in the order uid, euid, gid, egid, groups, umask,
  // cwd after the leading field. The umask value 18 is decimal for octal 022.
  const Identity id{"alice", 100, 200, {200, 300}, "/home/alice"};
  struct Case {
    const char* name;
    Handshake hs;
    const char* want;
  };
  // The second case passes with groups {7}, umask 0 and an empty cwd, which shows that only uid,
  // euid, gid, egid and the presence of group 0 decide the result. Any zero in euid, egid or the
  // groups gives the "refusing" text, while other differences give the "mismatch" text.
  const Case cases[] = {
      {"match", {1, 100, 100, 200, 200, {200, 300}, 18, "/home/alice"}, ""},
      {"other groups are not compared", {1, 100, 100, 200, 200, {7}, 0, ""}, ""},
      {"euid 0",
       {1, 100, 0, 200, 200, {}, 18, ""},
       "privdrop: refusing to run work as root: worker reported uid=100 euid=0 gid=200 egid=200"},
      {"egid 0",
       {1, 100, 100, 200, 0, {}, 18, ""},
       "privdrop: refusing to run work as root: worker reported uid=100 euid=100 gid=200 egid=0"},
      {"uid differs",
       {1, 101, 100, 200, 200, {}, 18, ""},
       "privdrop: worker identity mismatch: wanted uid 100 for \"alice\", worker reports uid=101 "
       "euid=100"},
      {"euid differs",
       {1, 100, 101, 200, 200, {}, 18, ""},
       "privdrop: worker identity mismatch: wanted uid 100 for \"alice\", worker reports uid=100 "
       "euid=101"},
      {"gid differs",
       {1, 100, 100, 201, 200, {}, 18, ""},
       "privdrop: worker identity mismatch: wanted gid 200 for \"alice\", worker reports gid=201 "
       "egid=200"},
      {"kept group 0",
       {1, 100, 100, 200, 200, {200, 0}, 18, ""},
       "privdrop: refusing to run work as root: worker kept supplementary group 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyHandshake(id, c.hs);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(WorkerEnvTest, IsExactlyTheFixedEntriesThenTmpdirThenExtra) {
  Spawner s;
  s.Env = {"OVK_FM_CACHE_ROOT=/var/cache/ovk"};
  // TMPDIR is saved and unset so that the first expectation sees no TMPDIR entry. The daemon-only
  // variable is set to prove that the daemon's own environment is not inherited by the worker.
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> savedTmp =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("TMPDIR");
  ::setenv("OVK_SECRET_OF_THE_DAEMON", "x", 1);
  // Six fixed entries in this exact order, then Spawner::Env appended last.
  const std::vector<std::string> want = {"PATH=/usr/bin:/bin",
                                         "HOME=/home/alice",
                                         "USER=alice",
                                         "LOGNAME=alice",
                                         "LANG=C.UTF-8",
                                         "SHELL=/sbin/nologin",
                                         "OVK_FM_CACHE_ROOT=/var/cache/ovk"};
  EXPECT_EQ(s.workerEnv(Identity{"alice", 100, 100, {}, "/home/alice"}), want);

  ::setenv("TMPDIR", "/var/tmp/ovk", 1);
  // An empty home maps to "HOME=/", and TMPDIR, once set, lands at index 6, between the six fixed
  // entries and the extras. That makes 6 + 1 + 1 = 8 entries.
  auto got = s.workerEnv(Identity{"alice", 100, 100, {}, ""});
  ASSERT_EQ(got.size(), 8U);
  EXPECT_EQ(got[1], "HOME=/");
  EXPECT_EQ(got[6], "TMPDIR=/var/tmp/ovk");
  EXPECT_EQ(got[7], "OVK_FM_CACHE_ROOT=/var/cache/ovk");

  ::unsetenv("OVK_SECRET_OF_THE_DAEMON");
  // Restores the caller's TMPDIR, or its absence, so later tests see the process environment
  // unchanged.
  if (savedTmp) {
    ::setenv("TMPDIR", savedTmp->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(SpawnerRunTest, RefusesBeforeAnyProcessExists) {
  testsupport::TempTree tree;
  const std::string mark = tree.Abs("started");
  Spawner s;
  s.ExePath = testWorker();
  s.Env = {"OVK_TEST_MARK=" + mark};
  // The rootclaim worker would lie about its identity if it ever ran. Each case must therefore be
  // refused by Run's own checks, and HasChildren confirms that no process was left behind.
  s.PreArgs = {"--mode=rootclaim"};
  struct Case {
    const char* name;
    Identity id;
    std::string workdir;
    const char* want;
  };
  // Besides root identities, a working directory is refused unless it is absolute; the empty
  // string counts as not absolute.
  const Case cases[] = {
      {"uid 0",
       {"root", 0, 0, {}, "/root"},
       "/",
       "privdrop: refusing to run work as root: uid=0 gid=0 user=\"root\""},
      {"group 0",
       {"fmalice", kAlice, kAlice, {kAlice, 0}, "/"},
       "/",
       "privdrop: refusing to run work as root: supplementary group 0 requested for \"fmalice\""},
      {"relative workdir", alice("/"), "home/alice",
       "privdrop: working directory \"home/alice\" is not absolute"},
      {"empty workdir", alice("/"), "", "privdrop: working directory \"\" is not absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Run(ctx::Context::Background(),
                   Job{c.id, c.workdir, "{\"op\":\"stat\"}", nullptr, nullptr});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_FALSE(testsupport::HasChildren());
  }
  // A default Spawner has no ExePath and is refused with its own message. The mark file named in
  // OVK_TEST_MARK must also still be absent afterwards.
  Spawner none;
  auto r = none.Run(ctx::Context::Background(), Job{alice("/"), "/", "{}", nullptr, nullptr});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "privdrop: no worker executable configured");
  EXPECT_FALSE(tree.Exists("started"));
}

// ---- with a worker -------------------------------------------------------------------------

class SpawnerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP here skips the test body, and TearDown then returns early so the oracles are not
  // checked for skipped tests. The descriptor count is taken after the fixture members are
  // constructed, so only descriptors opened by the test itself are compared in TearDown.
  void SetUp() override {
    if (!testsupport::HaveTestAccounts())
      GTEST_SKIP() << "needs root and the test accounts (tests/support/hermetic)";
    spawner_.ExePath = testWorker();
    spawner_.PreArgs = {"--mode=real"};
    spawner_.Timeout = 20s;
    spawner_.Logger = log_.Logger();
    fdsBefore_ = testsupport::OpenFdCount();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // These process oracles run after every fixture test. Any pipe, socket or descriptor the
    // spawner forgets to close, or any worker it forgets to wait for, fails the test that caused
    // it.
    EXPECT_EQ(testsupport::OpenFdCount(), fdsBefore_) << "a descriptor leaked";
    EXPECT_FALSE(testsupport::HasChildren()) << "a worker was not reaped";
  }

  // Always runs as alice, with the temporary tree serving as both her home and the working
  // directory. The optional reader and starter carry the request body and the byte response.
  error::Result<Outcome> run(const std::string& request, payload::Reader* in = nullptr,
                             payload::Starter* out = nullptr,
                             const ctx::Context& c = ctx::Context::Background()) {
    return spawner_.Run(c, Job{alice(home_.Path()), home_.Path(), request, in, out});
  }

  testsupport::TempTree home_;
  testsupport::LogCapture log_;
  Spawner spawner_;
  int fdsBefore_ = 0;
};

// Each account is checked from inside the worker, which reports its real, effective and saved ids,
// its groups and its process attributes. The worker's view is then compared with the handshake the
// spawner accepted.
TEST_F(SpawnerTest, WorkerRunsAsExactlyTheAccount) {
  for (const Identity& id : {alice(home_.Path()), carol(home_.Path())}) {
    SCOPED_TRACE(id.User);
    spawner_.Env = {"OVK_FM_CACHE_ROOT=/srv/cache"};
    auto r = spawner_.Run(ctx::Context::Background(),
                          Job{id, home_.Path(), "{\"op\":\"stat\"}", nullptr, nullptr});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const auto report = parseObject(r->Response);
    EXPECT_EQ(report.at("uid").as_int64(), id.UID);
    EXPECT_EQ(report.at("euid").as_int64(), id.UID);
    EXPECT_EQ(report.at("suid").as_int64(), id.UID);
    EXPECT_EQ(report.at("gid").as_int64(), id.GID);
    EXPECT_EQ(report.at("egid").as_int64(), id.GID);
    EXPECT_EQ(report.at("sgid").as_int64(), id.GID);
    std::vector<uint32_t> groups;
    for (const auto& g : report.at("groups").as_array())
      groups.push_back(static_cast<uint32_t>(g.as_int64()));
    // The worker may report its groups in any order; id.Groups is already ascending.
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, id.Groups);
    // 022 octal is 18 decimal, the same value the handshake carries.
    EXPECT_EQ(report.at("umask").as_int64(), 022);
    EXPECT_EQ(report.at("no_new_privs").as_int64(), 1);
    EXPECT_EQ(report.at("pdeathsig").as_int64(), SIGKILL);
    EXPECT_TRUE(report.at("group_leader").as_bool());
    // An all-zero hex mask means the worker starts with no signals blocked.
    EXPECT_EQ(str(report.at("sigblk")), "0000000000000000");
    EXPECT_EQ(str(report.at("cwd")), home_.Path());
    std::vector<std::string> env;
    for (const auto& e : report.at("env").as_array()) env.push_back(str(e));
    // The environment the worker actually sees must equal workerEnv exactly, in order, with the
    // Env extra included.
    std::vector<std::string> want = spawner_.workerEnv(id);
    EXPECT_EQ(env, want);
    std::vector<int64_t> fds;
    for (const auto& f : report.at("fds").as_array()) fds.push_back(f.as_int64());
    std::sort(fds.begin(), fds.end());
    // Exactly descriptors 0 to 4 are open in the worker; any other inherited descriptor would
    // appear in this list.
    EXPECT_EQ(fds, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    // The handshake the spawner verified says the same.
    EXPECT_EQ(r->Handshake.UID, id.UID);
    EXPECT_EQ(r->Handshake.Umask, 18);
    EXPECT_EQ(r->Handshake.Cwd, home_.Path());
    EXPECT_EQ(r->Handshake.PID, r->PID);
  }
}

TEST_F(SpawnerTest, EmptyResultBecomesEmptyObject) {
  // rename in the real worker yields an empty result, which the spawner turns into "{}". A
  // successful run writes no log record at all.
  auto r = run("{\"op\":\"rename\"}");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Response, "{}");
  EXPECT_TRUE(log_.Records().empty()) << log_.Text();
}

TEST_F(SpawnerTest, SpawnFailuresNameTheStep) {
  // Mode 0700 on a directory alice does not own keeps her out. The failure therefore comes from
  // the chdir step after the identity switch, and the step name and errno text appear in the
  // error.
  home_.Dir("locked", 0700);
  auto r = spawner_.Run(ctx::Context::Background(), Job{alice(home_.Path()), home_.Abs("locked"),
                                                        "{\"op\":\"stat\"}", nullptr, nullptr});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "privdrop: spawn as fmalice(uid 60001) failed: chdir: Permission denied");

  // A missing executable fails at execve with its own step name, in the same message format.
  spawner_.ExePath = home_.Abs("no-such-worker");
  r = run("{\"op\":\"stat\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "privdrop: spawn as fmalice(uid 60001) failed: execve: No such file or directory");
}

TEST_F(SpawnerTest, WorkerThatExitsBeforeHandshake) {
  spawner_.PreArgs = {"--mode=nohandshake"};
  auto r = run("{\"op\":\"stat\"}");
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().Text();
  // Only the prefix and suffix are checked, because the middle of the text carries the worker's
  // pid.
  EXPECT_TRUE(text.starts_with("privdrop: no handshake from worker ")) << text;
  EXPECT_TRUE(text.ends_with(": EOF")) << text;
  const auto recs = log_.WithMsg("file manager worker failed");
  ASSERT_EQ(recs.size(), 1U) << log_.Text();
  // The failure record carries exactly these attributes, in this order. Its err field repeats the
  // returned error, and its stderr field keeps the worker's diagnostic verbatim, trailing newline
  // included.
  EXPECT_EQ(testsupport::LogCapture::AttrKeys(recs[0]),
            (std::vector<std::string>{"pid", "account", "uid", "err", "stderr"}));
  EXPECT_EQ(str(recs[0].at("level")), "ERROR");
  EXPECT_EQ(str(recs[0].at("account")), "fmalice");
  EXPECT_EQ(recs[0].at("uid").as_int64(), kAlice);
  EXPECT_EQ(str(recs[0].at("err")), text);
  EXPECT_EQ(
      str(recs[0].at("stderr")),
      "ovk-filemanagerd worker: identity mismatch, expected uid 1 but running as uid=2 euid=2\n");
}

TEST_F(SpawnerTest, BrokenHandshakesFailAtOnceWithoutWaitingForTheTimeout) {
  // A 60-second timeout against a 30-second bound proves that a bad handshake ends the run at once
  // and does not wait out the deadline.
  spawner_.Timeout = 60s;
  struct Case {
    const char* mode;
    const char* wantPrefix;
    const char* wantSuffix;
  };
  // Malformed handshakes, a handshake over the 65536-byte limit, and stdout that never stops all
  // fail as handshake errors. A well-formed handshake claiming euid 0 is refused as root.
  const Case cases[] = {
      {"garbage", "privdrop: unparseable handshake from worker ", ""},
      {"longhandshake", "privdrop: no handshake from worker ", ": message exceeds 65536 bytes"},
      {"endlessstdout", "privdrop: no handshake from worker ", ": message exceeds 65536 bytes"},
      {"rootclaim",
       "privdrop: refusing to run work as root: worker reported uid=60001 euid=0 gid=60001 "
       "egid=60001",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // One mark file per mode is passed in OVK_TEST_MARK. Its absence afterwards shows, for every
    // mode, that the request was never handed over.
    const std::string mark = home_.Abs(std::string("got-request-") + c.mode);
    spawner_.PreArgs = {std::string("--mode=") + c.mode};
    spawner_.Env = {"OVK_TEST_MARK=" + mark};
    const auto start = std::chrono::steady_clock::now();
    auto r = run("{\"op\":\"stat\"}");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with(c.wantSuffix)) << r.error().Text();
    // Killed when the exchange failed, not left to the 60-second time-out.
    EXPECT_LT(took, 30s);
    // The worker that claimed root never saw the request.
    EXPECT_FALSE(home_.Exists(std::string("got-request-") + c.mode));
  }
}

TEST_F(SpawnerTest, StderrFloodNeitherBlocksNorFails) {
  spawner_.PreArgs = {"--mode=flood"};
  // A worker flooding stderr still completes a successful op, so stderr must be drained while the
  // run goes on.
  auto ok = run("{\"op\":\"rename\"}");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Response, "{}");

  // Both runs share one log capture, so a single record also shows that the successful run logged
  // nothing. The captured stderr is cut to exactly kMaxStderrBytes and keeps the start of the
  // stream.
  auto failed = run("{\"op\":\"mkdir\"}");
  ASSERT_FALSE(failed.has_value());
  const auto recs = log_.WithMsg("file manager worker failed");
  ASSERT_EQ(recs.size(), 1U);
  const std::string captured = str(recs[0].at("stderr"));
  EXPECT_EQ(captured.size(), kMaxStderrBytes);
  EXPECT_TRUE(captured.starts_with("FLOOD-START")) << captured.substr(0, 40);
}

TEST_F(SpawnerTest, HangingWorkerIsKilledAtTheTimeout) {
  spawner_.Timeout = 300ms;
  // The deadline is checked in three places: a worker that hangs, the real worker hanging inside
  // the zip op after its handshake, and a worker writing stderr without end.
  for (const char* mode : {"hang", "real", "endlessstderr"}) {
    SCOPED_TRACE(mode);
    spawner_.PreArgs = {std::string("--mode=") + mode};
    auto r = run("{\"op\":\"zip\"}");  // the real worker hangs inside the op
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().ends_with(": context deadline exceeded")) << r.error().Text();
  }
}

TEST_F(SpawnerTest, CancelledContextKillsTheWorker) {
  const ctx::Context c = ctx::Context::Background().WithCancel();
  // The context is cancelled from a second thread 200ms into the run, while the zip op is hanging.
  std::thread canceller([&c] {
    std::this_thread::sleep_for(200ms);
    c.Cancel();
  });
  auto r = run("{\"op\":\"zip\"}", nullptr, nullptr, c);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  // Only the part after the last ": " is compared, because the text before it depends on the pid.
  EXPECT_EQ(r.error().Text().substr(r.error().Text().rfind(": ") + 2), "context canceled");

  // A context that is already cancelled yields the bare context error, with no privdrop prefix.
  auto already = run("{\"op\":\"stat\"}", nullptr, nullptr, c);
  ASSERT_FALSE(already.has_value());
  EXPECT_EQ(already.error().Text(), "context canceled");
}

TEST_F(SpawnerTest, ClientHangUpKillsTheWorker) {
  int sp[2];
  // Closing sp[1] after 200ms stands for the client hanging up on the peer socket that the context
  // watches. sp[0] is closed after Run returns so that TearDown's descriptor count matches.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  const ctx::Context c = ctx::Context::Background().WithPeer(sp[0]);
  std::thread client([&sp] {
    std::this_thread::sleep_for(200ms);
    ::close(sp[1]);
  });
  auto r = run("{\"op\":\"zip\"}", nullptr, nullptr, c);
  client.join();
  ::close(sp[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("privdrop: no response from worker "))
      << r.error().Text();
}

TEST_F(SpawnerTest, ByteResponseIsRelayedWhileTheWorkerRuns) {
  testsupport::RecordingSink sink;
  // The sink records the head and the bytes as they are relayed. The head's Result field carries
  // the status JSON, while Response is the worker's final line counting the bytes it sent.
  auto r = run("{\"op\":\"download\",\"args\":{\"len\":10}}", nullptr, &sink);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Response, "{\"bytes\":10}");
  ASSERT_TRUE(sink.Head().has_value());
  EXPECT_EQ(sink.Head()->ContentLength, 10);
  EXPECT_EQ(sink.Head()->ContentType, "application/octet-stream");
  EXPECT_EQ(sink.Head()->Result, "{\"status\":200}");
  EXPECT_EQ(sink.Bytes(), "abcdefghij");
}

TEST_F(SpawnerTest, ShortByteResponseIsRelayedAsItCameForTheEndpointToJudge) {
  // The worker declares 10 bytes, writes 4 and succeeds: the spawner relays exactly what came,
  // and the endpoint's Finish reports the shortfall against the declared length.
  testsupport::RecordingSink sink;
  auto r = run("{\"op\":\"download\",\"args\":{\"len\":10,\"write\":4}}", nullptr, &sink);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Response, "{\"bytes\":4}");
  ASSERT_TRUE(sink.Head().has_value());
  EXPECT_EQ(sink.Head()->ContentLength, 10);
  EXPECT_EQ(sink.Bytes(), "abcd");
}

TEST_F(SpawnerTest, WorkerDyingMidByteResponseFailsTheRequest) {
  testsupport::RecordingSink sink;
  // Here the head and four bytes have already reached the sink when the worker dies. The request
  // still fails and is logged once, so a partly sent body is never reported as success.
  auto r = run("{\"op\":\"download\",\"args\":{\"len\":10,\"write\":4,\"die\":1}}", nullptr, &sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("privdrop: no response from worker "))
      << r.error().Text();
  ASSERT_TRUE(sink.Head().has_value());
  EXPECT_EQ(sink.Head()->ContentLength, 10);
  EXPECT_EQ(sink.Bytes(), "abcd");
  EXPECT_EQ(log_.WithMsg("file manager worker failed").size(), 1U);
}

TEST_F(SpawnerTest, PayloadStreamsIntoTheWorker) {
  // A 3 MiB body (3 << 20 = 3145728 bytes) of patterned bytes, hashed with 64-bit FNV-1a (xor each
  // byte, then multiply by the FNV prime). The worker must report the same length and hash for the
  // bytes it read.
  std::string payload(3 << 20, '\0');
  uint64_t sum = 1469598103934665603ULL;
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>((i * 7919) >> 3);
    sum = (sum ^ static_cast<unsigned char>(payload[i])) * 1099511628211ULL;
  }
  payload::BytesReader in(payload);
  auto r = run("{\"op\":\"upload\"}", &in);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Response, "{\"bytes\":" + std::to_string(payload.size()) +
                             ",\"sum\":" + std::to_string(sum) + "}");

  // With an empty body nothing is hashed, so the sum stays at the FNV offset basis and the byte
  // count is 0.
  payload::EmptyReader none;
  r = run("{\"op\":\"upload\"}", &none);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Response, "{\"bytes\":0,\"sum\":1469598103934665603}");
}

// A request body that breaks off after `good` bytes.
class BrokenReader final : public payload::Reader {
 public:
  // Hands out `good` bytes of 'b' across as many reads as the caller needs, then returns the same
  // error on every later read.
  explicit BrokenReader(size_t good) : good_(good) {}
  error::Result<size_t> Read(std::span<char> buf) override {
    if (good_ == 0)
      return error::Error::Plain("api: reading the request body: the client closed the connection");
    const size_t n = std::min(good_, buf.size());
    std::fill_n(buf.data(), n, 'b');
    good_ -= n;
    return n;
  }

 private:
  size_t good_;
};

TEST_F(SpawnerTest, BrokenRequestBodyFailsTheRequest) {
  // good 0 fails on the very first read; 100000 fails mid-stream after part of the body has gone
  // to the worker. In both cases the reader's error is kept at the end of the wrapped text.
  for (const size_t good : {size_t{0}, size_t{100000}}) {
    SCOPED_TRACE(good);
    BrokenReader in(good);
    auto r = run("{\"op\":\"upload\"}", &in);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().Text();
    EXPECT_TRUE(text.starts_with("privdrop: payload transfer for worker ")) << text;
    EXPECT_TRUE(text.ends_with(": api: reading the request body: the client closed the connection"))
        << text;
  }
}

TEST_F(SpawnerTest, PayloadThatTheOpIgnoresIsNotAFailure) {
  // chmod never reads its 2 MiB body. Three rounds in one test show that an unread body neither
  // fails the request nor leaves state behind; TearDown then checks for leaked descriptors and
  // children.
  const std::string payload(2 << 20, 'p');
  for (int round = 0; round < 3; ++round) {
    payload::BytesReader in(payload);
    auto r = run("{\"op\":\"chmod\"}", &in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Response, "{\"ok\":true}");
  }
}

TEST_F(SpawnerTest, ResponseLineLimit) {
  // With n set to the response length, n=1000 passes and n=1001 fails, so the limit includes the
  // byte at exactly MaxResponseBytes.
  spawner_.MaxResponseBytes = 1000;
  auto atLimit = run("{\"op\":\"list\",\"args\":{\"n\":1000}}");
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Text();
  EXPECT_EQ(atLimit->Response.size(), 1000U);

  auto over = run("{\"op\":\"list\",\"args\":{\"n\":1001}}");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Text().ends_with(": message exceeds 1000 bytes")) << over.error().Text();
}

TEST_F(SpawnerTest, OpFailureKeepsCodeMessageAndTechnicalText) {
  auto coded = run("{\"op\":\"delete\"}");
  ASSERT_FALSE(coded.has_value());
  // A coded op error keeps its full text, and ClientError splits the code and the user message
  // back out of it.
  EXPECT_EQ(coded.error().Text(), "mutate: delete: FM_E_NOT_FOUND: That item does not exist.");
  EXPECT_EQ(ops::ClientError(&coded.error()),
            (std::pair<std::string, std::string>{"FM_E_NOT_FOUND", "That item does not exist."}));

  auto plain = run("{\"op\":\"mkdir\"}");
  ASSERT_FALSE(plain.has_value());
  // An error without a code maps to FM_E_INTERNAL for the client.
  EXPECT_EQ(plain.error().Text(), "mutate: the disk is on fire");
  EXPECT_EQ(ops::ClientError(&plain.error()).first, "FM_E_INTERNAL");

  auto missing = run("{\"op\":\"thumb\"}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "ops: op \"thumb\" is in the set but has no implementation in this build");

  auto unknown = run("{\"op\":\"format-disk\"}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "ops: unknown op \"format-disk\"");

  // Each is logged once with the worker's diagnostic line.
  const auto recs = log_.WithMsg("file manager worker failed");
  // Four failed runs give four records; the first one's stderr is the worker's single "op failed"
  // line for the delete.
  ASSERT_EQ(recs.size(), 4U);
  EXPECT_EQ(str(recs[0].at("stderr")),
            "ovk-filemanagerd worker: op failed: mutate: delete: FM_E_NOT_FOUND: That item does "
            "not exist.\n");
}

TEST_F(SpawnerTest, BadExitsFailTheRequest) {
  struct Case {
    const char* mode;
    const char* wantContains;
  };
  // Each case fails even though some of them sent a response. An exit status of 7 after a
  // response, a crash, a missing response, and a failure report paired with exit status 0 all map
  // to FM_E_INTERNAL.
  const Case cases[] = {
      {"exit7",
       " exited badly: exit status 7 (stderr: ovk-filemanagerd worker: something odd after the "
       "response\n)"},
      {"segv", ": EOF"},
      {"noresponse", ": EOF"},
      {"failbutexit0", " reported a failed op but ended with exit status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    spawner_.PreArgs = {std::string("--mode=") + c.mode};
    auto r = run("{\"op\":\"stat\"}");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.wantContains), std::string::npos) << r.error().Text();
    EXPECT_EQ(ops::ClientError(&r.error()).first, "FM_E_INTERNAL");
  }
}

TEST_F(SpawnerTest, LostExitStatusIsNeverTakenForSuccess) {
  // With SIGCHLD ignored the kernel reaps workers itself and their status is gone.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // The old disposition is restored right after Run, before any ASSERT can return early, so later
  // tests keep normal SIGCHLD handling.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  // rename succeeds in the normal case, so the only thing that fails here is the lost exit status.
  auto r = run("{\"op\":\"rename\"}");
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().ends_with(" could not be reaped: waitpid: No child processes"))
      << r.error().Text();
}

TEST_F(SpawnerTest, DescendantsDoNotHoldTheRequestAndAreKilled) {
  // The trash-list op in the test worker starts a descendant and reports its pid, and the run must
  // still finish without waiting on it.
  auto r = run("{\"op\":\"trash-list\"}");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const int descendant = static_cast<int>(parseObject(r->Response).at("descendant").as_int64());
  ASSERT_GT(descendant, 0);
  // Killed with the worker's group; reparented, so the test cannot reap it: gone or a zombie.
  for (int i = 0; i < 200 && testsupport::ProcessState(descendant) != 0 &&
                  testsupport::ProcessState(descendant) != 'Z';
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const char state = testsupport::ProcessState(descendant);
  EXPECT_TRUE(state == 0 || state == 'Z') << "descendant state " << state;
}

}  // namespace
}  // namespace privdrop
