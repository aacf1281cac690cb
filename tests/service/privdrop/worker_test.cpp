// The worker side of the protocol: its arguments, its exit statuses and what it writes, checked
// by starting the test worker (RunWorker with a small registry) by hand as a process and reading
// its standard output, standard error and exit status.
#include "service/privdrop/worker.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace privdrop {
namespace {

// The test worker binary, located through OVK_BUILD_DIR.
const char* testWorker() { return OVK_BUILD_DIR "/tests/service/privdrop/privdrop_test_worker"; }

// What one hand-run worker produced: its exit status and everything it wrote to standard output
// and standard error.
struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Starts the test worker in "real" mode with `args`, as `uid` (0: stays root), feeds it `input`
// and collects everything it writes. Descriptors 3 and 4 are absent unless `payloadFds`.
Ran runByHand(const std::vector<std::string>& args, const std::string& input, uid_t uid,
              bool payloadFds = false) {
  // Every pipe is close-on-exec, so in the child only the ends that dup2 places on 0 to 4 survive
  // exec; dup2 clears that flag on the copy. If any pipe cannot be made, an empty Ran with status
  // -1 is returned.
  int in[2], out[2], err[2], p3[2], p4[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(p3, O_CLOEXEC) != 0 || ::pipe2(p4, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  // argvStore owns the strings that argv points into, so it must stay alive until execv in the
  // child.
  std::vector<std::string> argvStore = {testWorker(), "--mode=real"};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Supplementary groups and the gid are changed before the uid, because once the uid is no
    // longer root they can no longer be changed. The gid is set to the same number as the uid. Any
    // failure exits 126.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(126);
    }
    // Sources first above 9, so that placing them on 0 to 4 never overwrites another.
    int src[5] = {::fcntl(in[0], F_DUPFD, 10), ::fcntl(out[1], F_DUPFD, 10),
                  ::fcntl(err[1], F_DUPFD, 10), ::fcntl(p3[0], F_DUPFD, 10),
                  ::fcntl(p4[1], F_DUPFD, 10)};
    // Without payloadFds only 0 to 2 are placed; close_range then closes everything from count up,
    // including the F_DUPFD copies, so descriptors 3 and 4 are really absent.
    const int count = payloadFds ? 5 : 3;
    for (int i = 0; i < count; ++i) ::dup2(src[i], i);
    ::syscall(SYS_close_range, count, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(p3[0]);
  ::close(p3[1]);  // payload in: empty
  ::close(p4[1]);
  // The parent kept only its ends: the write end of stdin and the read ends of stdout, stderr and
  // descriptor 4, which is drained but never stored.
  Ran ran;
  size_t written = 0;
  int inFD = in[1];
  // Empty input closes stdin at once, so the worker sees end of file before any request.
  if (input.empty()) {
    ::close(inFD);
    inFD = -1;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool outOpen = true, errOpen = true, p4Open = true;
  // Runs until stdout, stderr and descriptor 4 have all reached end of file; writing the input is
  // interleaved with the reads.
  while (outOpen || errOpen || p4Open) {
    pollfd fds[4];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (p4Open) fds[n++] = {p4[0], POLLIN, 0};
    if (inFD >= 0) fds[n++] = {inFD, POLLOUT, 0};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, n, -1) < 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFD) {
        // Writes as much as the pipe takes; an error or the last byte closes stdin so the worker
        // sees end of file.
        const ssize_t w = ::write(inFD, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          ::close(inFD);
          inFD = -1;
        }
        continue;
      }
      char buf[65536];
      // A zero or failed read marks that descriptor finished; data read from descriptor 4 is
      // discarded.
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        if (fds[i].fd == out[0]) ran.out.append(buf, static_cast<size_t>(r));
        if (fds[i].fd == err[0]) ran.err.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (fds[i].fd == out[0]) outOpen = false;
      if (fds[i].fd == err[0]) errOpen = false;
      if (fds[i].fd == p4[0]) p4Open = false;
    }
  }
  if (inFD >= 0) ::close(inFD);
  ::close(out[0]);
  ::close(err[0]);
  ::close(p4[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its code; a death by signal gives 128 plus the signal number, e.g. 137 for
  // signal 9.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// Splits on '\n' without a trailing empty element: "a\nb\n" gives {"a","b"}, "a\n\nb" keeps the
// empty middle line, and "" gives nothing.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(ParseWorkerArgsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    const char* wantErr;  // empty: parses
    WorkerArgs want;
  };
  // Flags may come in any order, and a repeated --umask keeps the last value. --umask is read as
  // octal: "22" gives 18, "77" gives 63 and "+17" gives 15, while "8" is invalid syntax.
  // "--umask=-1" counts as missing, and ids must fit 32 bits unsigned, so 4294967295 parses and
  // 4294967296 is out of range.
  const Case cases[] = {
      {{"--worker", "--expect-uid=1000", "--expect-gid=100", "--umask=22"},
       "",
       {1000, 100, 18, false}},
      {{"--spawned", "--umask=0", "--expect-gid=4294967295", "--worker", "--expect-uid=007"},
       "",
       {7, 4294967295U, 0, true}},
      {{"--worker", "--expect-uid=1", "--expect-gid=1", "--umask=22", "--umask=77"},
       "",
       {1, 1, 63, false}},
      {{"--worker", "--expect-uid=1", "--expect-gid=1", "--umask=+17"}, "", {1, 1, 15, false}},
      {{"--worker", "--expect-uid=1", "--expect-gid=1", "--umask=-1"}, "--umask is required", {}},
      {{"--worker", "--expect-uid=1", "--expect-gid=1", "--umask=8"},
       "bad --umask: parsing \"8\": invalid syntax",
       {}},
      {{"--worker", "--expect-uid=1", "--expect-gid=1", "--umask=20000000000"},
       "bad --umask: parsing \"20000000000\": value out of range",
       {}},
      {{"--worker", "--expect-uid=1", "--expect-gid=1"}, "--umask is required", {}},
      {{"--worker", "--expect-uid=1", "--umask=22"},
       "--expect-uid and --expect-gid are both required",
       {}},
      {{"--expect-uid=1", "--expect-gid=1", "--umask=22"}, "missing --worker", {}},
      {{"--worker", "--expect-uid=4294967296", "--expect-gid=1", "--umask=22"},
       "bad --expect-uid: parsing \"4294967296\": value out of range",
       {}},
      {{"--worker", "--expect-uid=-1", "--expect-gid=1", "--umask=22"},
       "bad --expect-uid: parsing \"-1\": invalid syntax",
       {}},
      {{"--worker", "--expect-uid=1", "--expect-gid=", "--umask=22"},
       "bad --expect-gid: parsing \"\": invalid syntax",
       {}},
      {{"--worker", "-worker", "--expect-uid=1", "--expect-gid=1", "--umask=22"},
       "unknown worker argument \"-worker\"",
       {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Joins the arguments so a failing case can be identified in the output.
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto r = parseWorkerArgs(c.args);
    // An empty wantErr means the arguments must parse and every field must match.
    if (std::string_view(c.wantErr).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->ExpectUID, c.want.ExpectUID);
      EXPECT_EQ(r->ExpectGID, c.want.ExpectGID);
      EXPECT_EQ(r->Umask, c.want.Umask);
      EXPECT_EQ(r->Spawned, c.want.Spawned);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
}

TEST(HandshakeCodecTest, RoundTripAndTolerance) {
  // Fields in the order PID, UID, EUID, GID, EGID, Groups, Umask, Cwd, as the expected encoding
  // shows; the quote inside cwd must come back escaped and round-trip intact.
  Handshake h{42, 1000, 1000, 100, 100, {100, 27}, 18, "/home/a\"b"};
  const std::string line = EncodeHandshake(h);
  EXPECT_EQ(line,
            "{\"pid\":42,\"uid\":1000,\"euid\":1000,\"gid\":100,\"egid\":100,\"groups\":[100,27],"
            "\"umask\":18,\"cwd\":\"/home/a\\\"b\"}");
  auto back = DecodeHandshake(line);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->PID, 42);
  EXPECT_EQ(back->Groups, (std::vector<uint32_t>{100, 27}));
  EXPECT_EQ(back->Cwd, "/home/a\"b");

  // An unknown key is ignored and absent fields decode as zero.
  auto extra = DecodeHandshake("{\"uid\":5,\"future\":[1,2],\"groups\":[]}");
  ASSERT_TRUE(extra.has_value()) << extra.error().Text();
  EXPECT_EQ(extra->UID, 5U);
  EXPECT_EQ(extra->EUID, 0U);  // absent: zero, which the verifier refuses as root

  // Rejected: a non-object, a negative or string-typed id, a negative group, a value above 32
  // bits, a second value after the object, non-JSON and empty input.
  for (const char* bad : {"[]", "{\"uid\":-1}", "{\"uid\":\"5\"}", "{\"groups\":[1,-2]}",
                          "{\"uid\":4294967296}", "{} {}", "not json", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeHandshake(bad).has_value());
  }
}

TEST(OpFailureCodecTest, CarriesCodeMessageAndText) {
  auto coded = ops::Coded("FM_E_NOT_FOUND", "That item does not exist.",
                          error::Error::Plain("lstat x: no such file"))
                   .Wrap("mutate: delete");
  // The encoded line begins with kOpFailurePrefix; decoding must give back the same text and the
  // coded layer's code and message, and the decoded error is marked privdrop.op_failed.
  const std::string line = EncodeOpFailure(coded);
  EXPECT_TRUE(line.starts_with(kOpFailurePrefix));
  auto back = DecodeOpFailure(line);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  const error::Error e = back->ToError();
  EXPECT_EQ(e.Text(), coded.Text());
  ASSERT_NE(e.FirstCoded(), nullptr);
  EXPECT_EQ(e.FirstCoded()->Code(), "FM_E_NOT_FOUND");
  EXPECT_EQ(e.FirstCoded()->Message(), "That item does not exist.");
  EXPECT_TRUE(e.Is("privdrop.op_failed"));

  // A plain error round-trips with its text only and no coded layer.
  auto plain = DecodeOpFailure(EncodeOpFailure(error::Error::Plain("ops: unknown op \"x\"")));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->ToError().Text(), "ops: unknown op \"x\"");
  EXPECT_EQ(plain->ToError().FirstCoded(), nullptr);

  // Rejected: a non-string code, an object holding only an unknown key, an array, and a record
  // without the prefix.
  for (const char* bad : {"!op-failed {\"code\":1}", "!op-failed {\"zzz\":\"\"}", "!op-failed []",
                          "{\"code\":\"FM_E_IO\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeOpFailure(bad).has_value());
  }
}

TEST(DecodeRequestTest, OpAndRawArgs) {
  // Args is the raw args object written back compactly, so the spaces around "n" disappear; the
  // extra top-level key "x" is ignored.
  auto r = DecodeRequest("{\"op\":\"stat\",\"args\":{\"path\":\"YQ\", \"n\" : 1},\"x\":true}");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Op, "stat");
  EXPECT_EQ(r->Args, "{\"path\":\"YQ\",\"n\":1}");
  auto noArgs = DecodeRequest("{\"op\":\"list\"}");
  ASSERT_TRUE(noArgs.has_value());
  // With no args member, Args is empty rather than "{}".
  EXPECT_EQ(noArgs->Args, "");
  // Rejected: an array, a non-string op, a second value after the object, and truncated JSON.
  for (const char* bad : {"[]", "{\"op\":5}", "{\"op\":\"x\"} 1", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeRequest(bad).has_value());
  }
}

// Process tests run the worker as the test account 60001 and are skipped without root and the test
// accounts.
class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTestAccounts())
      GTEST_SKIP() << "needs root and the test accounts (tests/support/hermetic)";
  }
  // Valid arguments for uid and gid 60001 with umask 22, which parses to 18; spawned adds
  // --spawned.
  std::vector<std::string> aliceArgs(bool spawned = false) {
    std::vector<std::string> a = {"--worker", "--expect-uid=60001", "--expect-gid=60001",
                                  "--umask=22"};
    if (spawned) a.push_back("--spawned");
    return a;
  }
};

TEST_F(WorkerProcessTest, ByHandServesOneRequest) {
  // rename returns an empty result, so standard output holds the handshake line and then "{}".
  auto ran = runByHand(aliceArgs(), "{\"op\":\"rename\"}\n", 60001);
  EXPECT_EQ(ran.status, kExitOK) << ran.err;
  const auto out = lines(ran.out);
  ASSERT_EQ(out.size(), 2U) << ran.out;
  auto hs = DecodeHandshake(out[0]);
  ASSERT_TRUE(hs.has_value()) << out[0];
  EXPECT_EQ(hs->UID, 60001U);
  EXPECT_EQ(hs->EUID, 60001U);
  EXPECT_EQ(hs->GID, 60001U);
  EXPECT_EQ(hs->Umask, 18);
  // Empty because runByHand drops all supplementary groups before exec.
  EXPECT_EQ(hs->Groups, std::vector<uint32_t>{});
  EXPECT_GT(hs->PID, 0);
  EXPECT_EQ(out[1], "{}");
  EXPECT_EQ(ran.err, "");

  // Without --spawned a byte response is discarded and only the result line comes back.
  ran = runByHand(aliceArgs(), "{\"op\":\"download\",\"args\":{\"len\":5}}", 60001);
  EXPECT_EQ(ran.status, kExitOK) << ran.err;
  ASSERT_EQ(lines(ran.out).size(), 2U);
  EXPECT_EQ(lines(ran.out)[1], "{\"bytes\":5}");
}

TEST_F(WorkerProcessTest, ExitStatusesAndDiagnostics) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    uid_t uid;
    int wantStatus;
    const char* wantErr;  // the whole of standard error, or a prefix when it ends with "..."
    bool wantHandshake;
  };
  const std::vector<std::string> alice = aliceArgs();
  std::vector<std::string> extra = alice;
  extra.push_back("--verbose");
  std::vector<std::string> bob = {"--worker", "--expect-uid=60002", "--expect-gid=60001",
                                  "--umask=22"};
  std::vector<std::string> bobGid = {"--worker", "--expect-uid=60001", "--expect-gid=60002",
                                     "--umask=22"};
  std::vector<std::string> noUmask = {"--worker", "--expect-uid=60001", "--expect-gid=60001",
                                      "--umask=-1"};
  std::vector<std::string> badUmask = {"--worker", "--expect-uid=60001", "--expect-gid=60001",
                                       "--umask=8"};
  // "root" skips the uid drop in runByHand and is refused; the mismatch, bad-argument and
  // missing-descriptor cases fail before any handshake, so stdout must be empty. Empty input after
  // a handshake exits OK.
  const Case cases[] = {
      {"root", alice, "{\"op\":\"stat\"}\n", 0, kExitIdentity,
       "ovk-filemanagerd worker: refusing to serve a request with root credentials (uid=0 euid=0 "
       "gid=0 egid=0)\n",
       false},
      {"uid mismatch", bob, "", 60001, kExitIdentity,
       "ovk-filemanagerd worker: identity mismatch, expected uid 60002 but running as uid=60001 "
       "euid=60001\n",
       false},
      {"gid mismatch", bobGid, "", 60001, kExitIdentity,
       "ovk-filemanagerd worker: identity mismatch, expected gid 60002 but running as gid=60001 "
       "egid=60001\n",
       false},
      {"umask -1", noUmask, "", 60001, kExitBadArguments,
       "ovk-filemanagerd worker: --umask is required\n", false},
      {"umask 8", badUmask, "", 60001, kExitBadArguments,
       "ovk-filemanagerd worker: bad --umask: parsing \"8\": invalid syntax\n", false},
      {"extra argument", extra, "", 60001, kExitBadArguments,
       "ovk-filemanagerd worker: unknown worker argument \"--verbose\"\n", false},
      {"no request", alice, "", 60001, kExitOK, "", true},
      {"unparseable request", alice, "{\"op\":\n", 60001, kExitProtocol,
       "ovk-filemanagerd worker: unparseable request: ...", true},
      {"unknown op", alice, "{\"op\":\"format\"}\n", 60001, kExitOpFailed,
       "ovk-filemanagerd worker: op failed: ops: unknown op \"format\"\n", true},
      {"spawned without 3 and 4", aliceArgs(true), "", 60001, kExitIdentity,
       "ovk-filemanagerd worker: payload descriptors 3/4 are missing\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = runByHand(c.args, c.input, c.uid);
    EXPECT_EQ(ran.status, c.wantStatus) << ran.err;
    const std::string_view want = c.wantErr;
    // A trailing "..." turns the expectation into a prefix match, used where the parser's own
    // message follows.
    if (want.ends_with("...")) {
      EXPECT_TRUE(ran.err.starts_with(want.substr(0, want.size() - 3))) << ran.err;
    } else {
      EXPECT_EQ(ran.err, want);
    }
    const auto out = lines(ran.out);
    if (c.wantHandshake) {
      ASSERT_GE(out.size(), 1U);
      EXPECT_TRUE(DecodeHandshake(out[0]).has_value()) << out[0];
    } else {
      EXPECT_EQ(ran.out, "");
    }
  }
}

TEST_F(WorkerProcessTest, FailedOpReportsItsRecordAndStatus) {
  // Runs with --spawned and descriptors 3 and 4 present; "delete" always fails with a code.
  const Ran ran = runByHand(aliceArgs(true), "{\"op\":\"delete\"}\n", 60001, true);
  EXPECT_EQ(ran.status, kExitOpFailed);
  const auto out = lines(ran.out);
  ASSERT_EQ(out.size(), 2U) << ran.out;
  auto f = DecodeOpFailure(out[1]);
  ASSERT_TRUE(f.has_value()) << out[1];
  EXPECT_EQ(f->Code, "FM_E_NOT_FOUND");
  EXPECT_EQ(f->Message, "That item does not exist.");
  // The wrapped text keeps the op, code and message; the lstat cause is not part of it.
  EXPECT_EQ(f->Text, "mutate: delete: FM_E_NOT_FOUND: That item does not exist.");
  EXPECT_EQ(ran.err,
            "ovk-filemanagerd worker: op failed: mutate: delete: FM_E_NOT_FOUND: That item does "
            "not exist.\n");
}

TEST_F(WorkerProcessTest, RequestLineLimit) {
  // {"op":"list","args":{"p":"xxx..."}} padded to exactly the limit, then one byte more.
  const std::string head = "{\"op\":\"list\",\"args\":{\"p\":\"";
  const std::string tail = "\"}}";
  // The request padded so its length, without the newline, is exactly kMaxRequestBytes; it must be
  // accepted.
  std::string atLimit =
      head + std::string(kMaxRequestBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(atLimit.size(), kMaxRequestBytes);
  Ran ran = runByHand(aliceArgs(), atLimit + "\n", 60001);
  EXPECT_EQ(ran.status, kExitOK) << ran.err;

  // One byte over the limit must end the worker with a protocol exit and the size message.
  std::string over =
      head + std::string(kMaxRequestBytes + 1 - head.size() - tail.size(), 'x') + tail;
  ran = runByHand(aliceArgs(), over + "\n", 60001);
  EXPECT_EQ(ran.status, kExitProtocol);
  EXPECT_EQ(ran.err,
            "ovk-filemanagerd worker: cannot read request: message exceeds 33554432 bytes\n");
}

}  // namespace
}  // namespace privdrop
