// The socket server: creation of the socket, peer admission for real, request ids, health and
// unknown endpoints, the HTTP layer's handling of bad input, time-outs and shutdown.
#include "service/api/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "etcdb/etcdb.h"
#include "harness.h"

namespace {

using apitest::Client;
using apitest::Keys;
using apitest::Request;
using apitest::ServerHarness;

bool isLowerHex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The test accounts of tests/support/hermetic are present (and we may switch to them).
bool haveTestAccounts() {
  if (::geteuid() != 0) return false;
  auto g = etcdb::LookupGroup("ovkfmsock");
  return g && g->GID == "60100";
}

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// The loop runs the same checks for GET, POST and DELETE, each on a fresh client, so the health
// answer must not depend on the method.
TEST(HealthTest, AnswersAnyMethodWithPidStatusAndVersion) {
  ServerHarness h;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    Client c(h.SocketPath());
    ASSERT_TRUE(c.Send(Request(method, "/v1/healthz")));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // Every JSON answer is expected to carry this content type together with the nosniff and
    // no-store headers checked next.
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->Header("Cache-Control"), "private, no-store");
    ASSERT_FALSE(r->body.empty());
    // The JSON body must end with a single newline, so an empty body would fail the size check
    // before this one is reached.
    EXPECT_EQ(r->body.back(), '\n');
    const auto env = r->Json();
    // The success envelope must hold exactly ok, data and meta as Keys reports them; an extra key
    // fails the comparison.
    EXPECT_EQ(Keys(env), (std::vector<std::string>{"ok", "data", "meta"}));
    EXPECT_TRUE(env.at("ok").as_bool());
    const auto& data = env.at("data").as_object();
    EXPECT_EQ(Keys(data), (std::vector<std::string>{"pid", "status", "version"}));
    // The harness serves from inside the test process, which is why the reported pid must equal
    // the test's own pid.
    EXPECT_EQ(data.at("pid").as_int64(), ::getpid());
    EXPECT_EQ(str(data.at("status")), "ok");
    EXPECT_EQ(str(data.at("version")), "2026.08.34");
    const auto& meta = env.at("meta").as_object();
    EXPECT_EQ(Keys(meta), (std::vector<std::string>{"request_id", "elapsed_ms"}));
    // The request id appears twice, in meta.request_id and in the X-Request-Reference header, and
    // both copies must agree.
    EXPECT_TRUE(isLowerHex32(str(meta.at("request_id"))));
    EXPECT_EQ(r->Header("X-Request-Reference"), str(meta.at("request_id")));
    // A fast request may take under a millisecond, so zero is allowed.
    EXPECT_GE(meta.at("elapsed_ms").as_int64(), 0);
  }
}

// The query string is split off before routing, so "/v1/healthz?probe=1" still reaches the health
// endpoint.
TEST(HealthTest, QueryStringIsNotPartOfThePath) {
  ServerHarness h;
  Client c(h.SocketPath());
  ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz?probe=1")));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(UnknownEndpointTest, AnswersBadRequestWithThePathAsRequested) {
  struct Case {
    std::string_view target, path;
  };
  // Paths are matched exactly: a trailing slash, a doubled slash and a dot segment are not
  // normalised, so each one counts as unknown. The last case shows that the echoed path is
  // percent-decoded and has lost its query: "/v1/%3Cop%3E?x=1" comes back as "/v1/<op>".
  constexpr Case kCases[] = {
      {"/v1/healthz/", "/v1/healthz/"},
      {"/v1/ops", "/v1/ops"},
      {"/", "/"},
      {"/v1//op", "/v1//op"},
      {"/v1/./healthz", "/v1/./healthz"},
      {"/v1/%3Cop%3E?x=1", "/v1/<op>"},
  };
  ServerHarness h;
  Client c(h.SocketPath());  // all on one kept-alive connection
  // An unknown endpoint answers without closing the connection, so every case after the first
  // still travels on the same client.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.target);
    ASSERT_TRUE(c.Send(Request("GET", k.target)));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    // Unknown endpoints get 400 with the FM_E_BAD_REQUEST code, not 404.
    EXPECT_EQ(r->status, 400);
    const auto env = r->Json();
    EXPECT_EQ(Keys(env), (std::vector<std::string>{"ok", "error", "meta"}));
    EXPECT_FALSE(env.at("ok").as_bool());
    const auto& err = env.at("error").as_object();
    EXPECT_EQ(Keys(err), (std::vector<std::string>{"code", "message", "detail"}));
    EXPECT_EQ(str(err.at("code")), "FM_E_BAD_REQUEST");
    EXPECT_EQ(str(err.at("message")), "No such file manager endpoint.");
    EXPECT_EQ(str(err.at("detail").as_object().at("path")), k.path);
  }
}

TEST(UnknownEndpointTest, EscapesMarkupInThePath) {
  ServerHarness h;
  Client c(h.SocketPath());
  // "/%3Cb%3E&" decodes to "/<b>&".
  ASSERT_TRUE(c.Send(Request("GET", "/%3Cb%3E&")));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->body.find(R"("detail":{"path":"/\u003cb\u003e\u0026"})"), std::string::npos)
      << r->body;
}

TEST(RequestIdTest, EveryRequestOnAKeptAliveConnectionGetsItsOwn) {
  ServerHarness h;
  Client c(h.SocketPath());
  // Both requests go out in one write, so the server has to parse pipelined requests and answer
  // them in order.
  ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz") + Request("GET", "/nope")));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  const auto a = first->Header("X-Request-Reference");
  const auto b = second->Header("X-Request-Reference");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isLowerHex32(*a) && isLowerHex32(*b));
  // Two requests on one connection must not share an id.
  EXPECT_NE(*a, *b);
  // The second, unknown-endpoint answer still repeats its header id in meta.request_id.
  EXPECT_EQ(str(second->Json().at("meta").as_object().at("request_id")), *b);
}

TEST(RequestIdTest, IsThirtyTwoHexDigitsFromTheRandomSource) {
  // NewRequestID is called directly, without a server, and two calls in a row must give different
  // ids.
  const std::string a = api::NewRequestID();
  const std::string b = api::NewRequestID();
  EXPECT_TRUE(isLowerHex32(a)) << a;
  EXPECT_NE(a, b);
}

TEST(HttpLayerTest, MalformedRequestGetsPlain400AndTheServerKeepsServing) {
  // In order: no request line worth parsing, a target without a leading slash, a bad percent
  // escape, two conflicting Content-Length headers, and a header line without a colon.
  const std::vector<std::string> garbage = {
      "GARBAGE\r\n\r\n",
      "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /v1/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /v1/op HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "GET /v1/healthz HTTP/1.1\r\nBad Header\r\n\r\n",
  };
  ServerHarness h;
  for (const std::string& g : garbage) {
    SCOPED_TRACE(g);
    // A fresh client for each case, because the server closes the connection after a malformed
    // request.
    Client c(h.SocketPath());
    ASSERT_TRUE(c.Send(g));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    // The answer is the plain-text "400 Bad Request" body, not the JSON envelope used by the
    // endpoints.
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5000));
  }
  // After all five cases a new connection must still be served, which shows that a malformed
  // request ends only its own connection.
  Client ok(h.SocketPath());
  ASSERT_TRUE(ok.Send(Request("GET", "/v1/healthz")));
  auto r = ok.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // The diagnostic line must name the peer pid of the offending connection.
  EXPECT_NE(h.Diagnostics().find("http: malformed request from peer pid="), std::string::npos)
      << h.Diagnostics();
}

TEST(HttpLayerTest, OversizedHeaderIsRefusedAndClosed) {
  ServerHarness h;
  Client c(h.SocketPath());
  // 1 << 20 is 1048576 'a' bytes, so with the request line and the header name the header block is
  // above the 1048576-byte limit named in the diagnostic.
  const std::string big =
      "GET /v1/healthz HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  // The server stops reading at its limit, so the tail of this send may fail: that is fine.
  (void)c.Send(big);
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  // 431 is the status for request header fields that are too large.
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_NE(h.Diagnostics().find("exceeds 1048576 bytes"), std::string::npos);
}

TEST(HttpLayerTest, HeaderJustUnderTheLimitIsServed) {
  ServerHarness h;
  Client c(h.SocketPath());
  // 1000000 'a' bytes plus about 45 bytes of request line, header name and line ends stays below
  // 1048576, so the same request must now be served.
  ASSERT_TRUE(
      c.Send("GET /v1/healthz HTTP/1.1\r\nX-Big: " + std::string(1000000, 'a') + "\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(HttpLayerTest, SlowHeaderTimesOutWithoutHoldingUpOthers) {
  // The header time-out is cut to 400 ms so the test does not have to wait for the default.
  ServerHarness h(nullptr,
                  [](api::Options& o) { o.HeaderTimeoutForTest = std::chrono::milliseconds(400); });
  Client slow(h.SocketPath());
  // The header block is never finished, as the final empty line is missing, so only the time-out
  // can end this connection.
  ASSERT_TRUE(slow.Send("GET /v1/healthz HTTP/1.1\r\nHost: fm\r\nX-Slow:"));
  // silent connects but sends nothing at all; the same header time-out has to close it too.
  Client silent(h.SocketPath());
  // Meanwhile another client is served at once.
  Client other(h.SocketPath());
  ASSERT_TRUE(other.Send(Request("GET", "/v1/healthz")));
  // other has to be answered while slow and silent are still pending, so one stalled header holds
  // up neither accepting nor serving.
  auto r = other.Read(false, 2000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(slow.WaitClosed(5000));
  EXPECT_TRUE(silent.WaitClosed(5000));
  // The diagnostic names the configured time-out, here 400ms.
  EXPECT_NE(h.Diagnostics().find("not complete within 400ms"), std::string::npos)
      << h.Diagnostics();
}

TEST(HttpLayerTest, IdleKeptAliveConnectionCloses) {
  ServerHarness h(nullptr,
                  [](api::Options& o) { o.IdleTimeoutForTest = std::chrono::milliseconds(200); });
  Client c(h.SocketPath());
  ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz")));
  ASSERT_TRUE(c.Read().has_value());
  // After one answered request the kept-alive connection sits idle, and the server must close it
  // on its own.
  EXPECT_TRUE(c.WaitClosed(5000));
}

TEST(HttpLayerTest, ConnectionCloseIsHonoured) {
  ServerHarness h;
  Client c(h.SocketPath());
  // The fourth argument of Request adds the Connection: close header line.
  ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz", "", "Connection: close\r\n")));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  // The server echoes Connection: close and then closes the connection.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(5000));
}

TEST(HttpLayerTest, LeavesNoDescriptorOpen) {
  // Taken before the harness exists, so the listening socket, every accepted connection and
  // anything else the server opens must be closed again by the time the harness is destroyed.
  const size_t before = apitest::OpenFdCount();
  {
    ServerHarness h(
        nullptr, [](api::Options& o) { o.HeaderTimeoutForTest = std::chrono::milliseconds(200); });
    {
      Client ok(h.SocketPath());
      ASSERT_TRUE(ok.Send(Request("GET", "/v1/healthz")));
      ASSERT_TRUE(ok.Read().has_value());
      Client bad(h.SocketPath());
      ASSERT_TRUE(bad.Send("NONSENSE\r\n\r\n"));
      ASSERT_TRUE(bad.Read().has_value());
      Client slow(h.SocketPath());
      // A partial request line that the 200 ms header time-out must end.
      ASSERT_TRUE(slow.Send("GET /v1/hea"));
      EXPECT_TRUE(slow.WaitClosed(5000));
      Client gone(h.SocketPath());
      // gone announces 100 body bytes, sends only 5, and is closed when this scope ends, so the
      // server sees the peer go away in the middle of a body.
      ASSERT_TRUE(gone.Send("POST /v1/op HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"op\""));
    }
    // Stop yields two results, one from Shutdown and one from Serve; both must succeed even after
    // the abandoned body.
    auto [shut, serve] = h.Stop();
    EXPECT_TRUE(shut.has_value()) << shut.error().Text();
    EXPECT_TRUE(serve.has_value()) << serve.error().Text();
  }
  EXPECT_EQ(apitest::OpenFdCount(), before);
}

TEST(HttpLayerTest, SendsContinueWhenTheBodyIsWanted) {
  // The handler reads the whole payload and answers with its size in bytes.
  ServerHarness h([](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                     payload::Reader& in, payload::Starter&) -> error::Result<std::string> {
    auto all = apitest::ReadAll(in);
    if (!all) return std::move(all.error());
    return "{\"got\":" + std::to_string(all->size()) + "}";
  });
  // The handler must see only the payload, so "xyz" arrives as 3 bytes and not as the whole JSON
  // body.
  const std::string body = apitest::OpBody("list", "good", "", "xyz");
  Client c(h.SocketPath());
  // Only the headers are sent, with Expect: 100-continue, so the server must send 100 Continue
  // before any body bytes arrive.
  ASSERT_TRUE(
      c.Send("POST /v1/op HTTP/1.1\r\nHost: fm\r\nExpect: 100-continue\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_FALSE(c.Read(false, 500).has_value());  // only the interim answer so far
  // Exactly one interim answer has arrived while the final one is still pending.
  EXPECT_EQ(c.InterimResponses(), 1);
  ASSERT_TRUE(c.Send(body));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("data":{"got":3})"), std::string::npos) << r->body;
}

TEST(PeerPolicyTest, ChecksUidThenPrimaryGid) {
  // The first list holds the allowed uids (only 0) and the second the allowed gids (only 60100).
  const api::PeerPolicy policy{{0}, {60100}};
  // The arguments are pid, uid and gid, as the error text below shows; uid 0 is admitted whatever
  // its gid.
  EXPECT_TRUE(policy.Check(10, 0, 5).has_value());
  // uid 60010 is not listed, but its primary gid 60100 is, so it is admitted.
  EXPECT_TRUE(policy.Check(10, 60010, 60100).has_value());
  // Neither the uid nor the gid matches, so the peer is refused, and the message lists uid, gid
  // and pid.
  auto refused = policy.Check(77, 60011, 60011);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "api: peer uid=60011 gid=60011 pid=77 is not permitted to use the file manager daemon");
  // A default policy with both lists empty refuses every peer, uid 0 included, and says so in its
  // own message.
  auto empty = api::PeerPolicy{}.Check(1, 0, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "api: peer policy is empty; denying every connection");
}

TEST(PeerPolicyTest, ForGroupAdmitsRootAndTheGroupOrRootAlone) {
  apitest::TempDir dir;
  apitest::LogCapture log(dir.Path());
  // When the group is missing, the policy falls back to admitting root alone and logs the failure
  // at ERROR level.
  auto missing = api::PeerPolicyForGroup("ovk-no-such-group", log.Logger());
  EXPECT_EQ(missing.AllowUIDs, std::vector<uint32_t>{0});
  EXPECT_TRUE(missing.AllowGIDs.empty());
  auto rec = log.Find("socket group not found; the daemon will accept root peers only");
  ASSERT_TRUE(rec.has_value()) << log.Text();
  EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"time", "level", "msg", "group", "err"}));
  EXPECT_EQ(str(rec->at("level")), "ERROR");
  EXPECT_EQ(str(rec->at("group")), "ovk-no-such-group");

  // Only the lookup of an existing group needs the real accounts, so the check for a missing group
  // above also runs without root.
  if (!haveTestAccounts())
    GTEST_SKIP() << "needs root and the test accounts (tests/support/hermetic)";
  auto policy = api::PeerPolicyForGroup("ovkfmsock", log.Logger());
  EXPECT_EQ(policy.AllowUIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(policy.AllowGIDs, std::vector<uint32_t>{60100});
}

// Real peers: each connects from a child process that runs as the account.
TEST(PeerAdmissionTest, RootAndPrimaryGroupAdmittedSupplementaryOnlyRefused) {
  if (!haveTestAccounts())
    GTEST_SKIP() << "needs root and the test accounts (tests/support/hermetic)";
  apitest::TempDir logDir;
  apitest::LogCapture policyLog(logDir.Path());
  // The policy is built from the real group lookup, and the socket file is given the same group.
  const api::PeerPolicy policy = api::PeerPolicyForGroup("ovkfmsock", policyLog.Logger());
  ServerHarness h(nullptr, [&](api::Options& o) {
    o.Peer = policy;
    o.SocketGroup = "ovkfmsock";
  });
  // With Connection: close, every exchange ends after one answer.
  const std::string request = Request("GET", "/v1/healthz", "", "Connection: close\r\n");
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int wantStatus;
  };
  // fmsupp has 60100 only as a supplementary group, and the policy checks the primary gid alone,
  // so it gets 403.
  const Case cases[] = {
      {"fmpanel: primary gid is the socket group", 60010, 60100, {}, 200},
      {"fmsupp: socket group only supplementary", 60011, 60011, {60100}, 403},
      {"root", 0, 0, {}, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string raw = apitest::ExchangeAs(k.uid, k.gid, k.groups, h.SocketPath(), request);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 ")) << raw;
    // Characters 9 to 11 of the raw answer are the status code that follows "HTTP/1.1 ".
    EXPECT_EQ(std::stoi(raw.substr(9, 3)), k.wantStatus) << raw;
    if (k.wantStatus == 403) {
      EXPECT_NE(raw.find(R"("error":{"code":"FM_E_FORBIDDEN","message":"The file manager service )"
                         R"(refused this connection.","detail":{}})"),
                std::string::npos)
          << raw;
    }
  }
  // The refusal is logged at WARN level with the request id and the peer's uid, gid and pid.
  auto rec = h.Log().Find("peer rejected");
  ASSERT_TRUE(rec.has_value()) << h.Log().Text();
  EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"time", "level", "msg", "request_id", "peer_uid",
                                                  "peer_gid", "peer_pid", "err"}));
  EXPECT_EQ(str(rec->at("level")), "WARN");
  EXPECT_EQ(rec->at("peer_uid").as_int64(), 60011);
  EXPECT_EQ(rec->at("peer_gid").as_int64(), 60011);
  EXPECT_TRUE(str(rec->at("err")).starts_with("api: peer uid=60011 gid=60011 pid="));
}

TEST(PeerAdmissionTest, RefusedPeerKeepsItsConnection) {
  // The policy admits only uid 4242424 and no group at all, so the test's own client is refused.
  ServerHarness h(nullptr, [](api::Options& o) { o.Peer = api::PeerPolicy{{4242424}, {}}; });
  Client c(h.SocketPath());
  // Two requests on the same client show that a refusal answers 403 but leaves the connection
  // open.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz")));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(str(r->Json().at("error").as_object().at("code")), "FM_E_FORBIDDEN");
    EXPECT_TRUE(r->Header("X-Request-Reference").has_value());
  }
}

// One bad-options case: tweak changes the base options, and wantError is the exact text New must
// fail with.
struct NewCase {
  std::string name;
  std::function<void(api::Options&)> tweak;
  std::string wantError;
};

// The base options are valid, so each case changes one field and its error can only come from that
// field.
api::Options baseOptions(const std::string& path) {
  api::Options o;
  o.SocketPath = path;
  o.SocketMode = 0660;
  o.Peer.AllowUIDs = {0};
  return o;
}

TEST(NewTest, RefusesBadOptions) {
  apitest::TempDir dir;
  const std::string path = dir.Path() + "/s.sock";
  // 0666 and 02 both have the other-write bit set, and the mode is printed as four octal digits.
  // An empty path fails the same check as a relative one. With "no folder" the failure only shows
  // up when bind runs.
  const std::vector<NewCase> cases = {
      {"relative", [](api::Options& o) { o.SocketPath = "run/fm.sock"; },
       "api: socket path \"run/fm.sock\" must be absolute"},
      {"empty path", [](api::Options& o) { o.SocketPath.clear(); },
       "api: socket path \"\" must be absolute"},
      {"no mode", [](api::Options& o) { o.SocketMode = 0; }, "api: socket mode is required"},
      {"world-writable", [](api::Options& o) { o.SocketMode = 0666; },
       "api: socket mode 0666 is world-writable"},
      {"world-writable only", [](api::Options& o) { o.SocketMode = 02; },
       "api: socket mode 0002 is world-writable"},
      {"empty policy", [](api::Options& o) { o.Peer = {}; },
       "api: refusing to start with an empty peer policy"},
      {"no folder", [&](api::Options& o) { o.SocketPath = dir.Path() + "/none/s.sock"; },
       "api: listen " + dir.Path() + "/none/s.sock: bind: No such file or directory"},
  };
  for (const NewCase& c : cases) {
    SCOPED_TRACE(c.name);
    api::Options o = baseOptions(path);
    c.tweak(o);
    auto s = api::Server::New(std::move(o));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.wantError);
  }
}

TEST(NewTest, RefusesToRemoveWhatIsNotASocket) {
  apitest::TempDir dir;
  const std::string path = dir.Path() + "/s.sock";
  {
    // A regular file holding 4 bytes sits where the socket should go.
    fd::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(f.Get(), "keep", 4), 4);
  }
  auto s = api::Server::New(baseOptions(path));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "api: " + path + " exists and is not a socket; refusing to remove it");
  struct stat st {};
  // lstat shows the file is still a regular file of 4 bytes, so New neither removed it nor wrote
  // to it.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);
  // A symbolic link is not followed, and not removed either.
  const std::string link = dir.Path() + "/l.sock";
  // The link points at the regular file; New judges the link itself, so it is refused and left in
  // place.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto viaLink = api::Server::New(baseOptions(link));
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_EQ(viaLink.error().Text(),
            "api: " + link + " exists and is not a socket; refusing to remove it");
}

TEST(NewTest, ReplacesAStaleSocket) {
  apitest::TempDir dir;
  const std::string path = dir.Path() + "/s.sock";
  {
    // A socket file left by a daemon that died.
    fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // path.size() + 1 copies the terminating NUL as well.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket file, and closing the descriptor at the end of the scope leaves
    // the file behind with nobody listening.
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  // Connecting to the leftover fails, which marks it as stale.
  EXPECT_FALSE(Client(path).Connected());  // nobody listens on the leftover
  auto s = api::Server::New(baseOptions(path));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  Client c(path);
  // The connection succeeds before any call to Serve because New already listens on the socket.
  EXPECT_TRUE(c.Connected());  // queued until Serve; the socket listens from New on
}

TEST(NewTest, SetsModeAndGroupOfTheSocketFile) {
  if (!haveTestAccounts())
    GTEST_SKIP() << "needs root and the test accounts (tests/support/hermetic)";
  apitest::TempDir dir;
  apitest::LogCapture log(dir.Path());
  // With umask 0077 an inherited mask would strip the group bits from 0660, so the exact mode
  // check shows New sets the mode itself.
  const mode_t oldMask = ::umask(0077);  // the mode must not depend on the umask
  struct Case {
    std::string group;
    mode_t mode;
    gid_t wantGID;
  };
  // A missing group leaves the socket at gid 0, which makes it root-only.
  const Case cases[] = {{"ovkfmsock", 0660, 60100}, {"ovk-no-such-group", 0640, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    const std::string path = dir.Path() + "/" + c.group + ".sock";
    api::Options o = baseOptions(path);
    o.SocketMode = c.mode;
    o.SocketGroup = c.group;
    o.Logger = log.Logger();
    auto s = api::Server::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the permission bits are compared, so the file-type bits do not count.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, c.wantGID);
  }
  ::umask(oldMask);
  // The missing group is logged, and start-up goes on rather than failing.
  auto rec = log.Find("socket group not found; the socket stays root-only");
  ASSERT_TRUE(rec.has_value()) << log.Text();
  EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"time", "level", "msg", "group", "err"}));
}

TEST(ShutdownTest, ClosesIdleConnectionsAndRemovesTheSocket) {
  ServerHarness h;
  Client idle(h.SocketPath());
  ASSERT_TRUE(idle.Send(Request("GET", "/v1/healthz")));
  ASSERT_TRUE(idle.Read().has_value());
  Client partial(h.SocketPath());  // mid-header: not a request in flight yet
  ASSERT_TRUE(partial.Send("GET /v1/hea"));
  Client silent(h.SocketPath());
  // Well inside the 10 s header time-out: shutdown must not wait for these two.
  auto [shut, serve] = h.Stop(2000);
  EXPECT_TRUE(shut.has_value()) << shut.error().Text();
  EXPECT_TRUE(serve.has_value()) << serve.error().Text();
  // All three connections must be closed by the shutdown: the idle one, the one in the middle of a
  // header and the silent one.
  EXPECT_TRUE(idle.WaitClosed(2000));
  EXPECT_TRUE(partial.WaitClosed(2000));
  EXPECT_TRUE(silent.WaitClosed(2000));
  struct stat st {};
  // lstat fails because shutdown removed the socket file, and a new client cannot connect.
  EXPECT_NE(::lstat(h.SocketPath().c_str(), &st), 0);
  EXPECT_FALSE(Client(h.SocketPath()).Connected());
}

TEST(ShutdownTest, WaitsForRequestsInFlightUntilTheDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerHarness h([&](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                      payload::Reader&, payload::Starter&) -> error::Result<std::string> {
    // Tells the test that the handler is running, then blocks until release is set.
    entered.set_value();
    released.wait();
    return std::string("{\"done\":true}");
  });
  Client c(h.SocketPath());
  ASSERT_TRUE(c.Send(Request("POST", "/v1/op", apitest::OpBody("list", "good"))));
  // Shutdown starts only after the handler has been entered, so there is surely a request in
  // flight.
  entered.get_future().wait();

  // A 150 ms deadline, which the blocked handler is bound to outlast.
  auto shortDeadline = ctx::Context::Background().WithTimeout(std::chrono::milliseconds(150));
  auto first = h.Server().Shutdown(shortDeadline);
  // Shutdown returns the deadline error and does not cut off the request.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "context deadline exceeded");
  EXPECT_FALSE(Client(h.SocketPath()).Connected());  // no longer accepting meanwhile

  release.set_value();
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);  // the running request was not cut off
  // Once the handler has returned, a second Stop completes and the client connection is closed.
  auto [shut, serve] = h.Stop();
  EXPECT_TRUE(shut.has_value()) << shut.error().Text();
  EXPECT_TRUE(c.WaitClosed(2000));
}

}  // namespace
