// The op endpoint: head decoding and its limits, capability and runner refusals, the payload in,
// results as envelopes, and byte responses with their failure modes, all over a real socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "service/ops/ops.h"
#include "service/payload/payload.h"

namespace {

using apitest::Client;
using apitest::Keys;
using apitest::OpBody;
using apitest::Request;
using apitest::ServerHarness;

// Copies out a JSON string value; boost::json's as_string throws if the value is of another kind,
// so a wrong type fails the test with an exception.
std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// What the runner saw.
struct Seen {
  // Guards every field below, because the runner writes them on the server's thread while the test
  // reads them on its own.
  std::mutex mu;
  int calls = 0;
  std::string op, args, payload, account;
};

// The lambda holds `seen` by reference, so `seen` must outlive the harness that runs it, and holds
// `result` by copy. Each call returns that same text as the op's result.
apitest::FakeRunner::Fn recordAndAnswer(Seen& seen, std::string result) {
  return [&seen, result](const ctx::Context&, const ops::Grant* grant, std::string_view op,
                         std::string_view args, payload::Reader& in,
                         payload::Starter&) -> error::Result<std::string> {
    // The whole payload is read before anything is recorded, so a failed read returns its error
    // and leaves `calls` and the other fields untouched.
    auto all = apitest::ReadAll(in);
    if (!all) return std::move(all.error());
    std::lock_guard lock(seen.mu);
    ++seen.calls;
    seen.op = op;
    seen.args = args;
    seen.payload = std::move(*all);
    // A null grant is recorded as an empty account, which tells it apart from the "fmalice" that
    // the "good" capability yields.
    seen.account = grant != nullptr ? grant->Account : "";
    return result;
  };
}

// `at` throws when the key is absent, so a response without an error envelope fails the test
// loudly rather than comparing against an empty code.
std::string errorCode(const apitest::HttpResponse& r) {
  return str(r.Json().at("error").as_object().at("code"));
}
std::string errorMessage(const apitest::HttpResponse& r) {
  return str(r.Json().at("error").as_object().at("message"));
}

// Each call opens a fresh connection, so cases in one loop never share keep-alive state. On a
// failed read the EXPECT records the failure and a default response with status 0 and an empty
// body is returned, so later checks fail instead of crashing on an empty optional.
apitest::HttpResponse roundTrip(const ServerHarness& h, const std::string& raw) {
  Client c(h.SocketPath());
  EXPECT_TRUE(c.Send(raw));
  auto r = c.Read();
  EXPECT_TRUE(r.has_value());
  return r.value_or(apitest::HttpResponse{});
}

// The "detail":{}} match shows that the error object ends with an empty detail object, and `calls`
// staying 0 shows that the method check comes before the runner.
TEST(OpEndpointTest, AcceptsPostOnly) {
  Seen seen;
  ServerHarness h(recordAndAnswer(seen, "{}"));
  auto r = roundTrip(h, Request("GET", "/v1/op"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorCode(r), "FM_E_BAD_REQUEST");
  EXPECT_EQ(errorMessage(r), "This endpoint accepts POST only.");
  EXPECT_NE(r.body.find(R"("detail":{}})"), std::string::npos) << r.body;
  EXPECT_EQ(seen.calls, 0);
}

TEST(OpEndpointTest, RefusesHeadsThatCannotBeDecoded) {
  struct Case {
    std::string name, body;
  };
  // The 1048576 'x' pad alone is 1 MiB, so with the rest of the head around it the head is well
  // past 1048576 bytes while still being valid JSON.
  const std::string overLimit =
      R"({"op":"list","capability":"good","args":{"pad":")" + std::string(1048576, 'x') + "\"}}";
  // Unknown keys, non-objects, wrong value types, truncation, an empty body and oversize all map
  // to the same 400 and message, so a client cannot tell these cases apart.
  const std::vector<Case> cases = {
      {"extra key", R"({"op":"list","capability":"good","extra":1})"},
      {"not json", "op=list&capability=good"},
      {"empty body", ""},
      {"wrong type", R"({"op":5,"capability":"good"})"},
      {"array", R"(["list","good"])"},
      {"cut short", R"({"op":"list","capa)"},
      {"head over 1 MiB", overLimit},
  };
  Seen seen;
  ServerHarness h(recordAndAnswer(seen, "{}"));
  // One server serves every case, so a bad head must not leave the server unable to take the next
  // connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(h, Request("POST", "/v1/op", c.body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorCode(r), "FM_E_BAD_REQUEST");
    EXPECT_EQ(errorMessage(r), "The request body could not be read.");
  }
  EXPECT_EQ(seen.calls, 0);
}

TEST(OpEndpointTest, HeadLimitIsInclusiveAndPayloadIsNotLimited) {
  Seen seen;
  // A 64-byte limit keeps the arithmetic small. The test shows that the limit counts only the JSON
  // head and not the payload after it.
  ServerHarness h(recordAndAnswer(seen, "{}"), [](api::Options& o) { o.MaxRequestBytes = 64; });
  std::string head = OpBody("list", "good", R"({"p":""})");
  // Inserting 64 - size 'x's three characters before the end places them inside the "p" string,
  // which keeps the JSON valid. The ASSERT confirms that the head is now exactly 64 bytes.
  head.insert(head.size() - 3, std::string(64 - head.size(), 'x'));  // pad the "p" value
  ASSERT_EQ(head.size(), 64u);
  // The payload is 3 MiB + 5, tens of thousands of times the 64-byte limit. If the payload counted
  // toward the limit, this request would be refused.
  const std::string payload(3 * 1024 * 1024 + 5, 'P');
  auto atLimit = roundTrip(h, Request("POST", "/v1/op", head + payload));
  EXPECT_EQ(atLimit.status, 200) << atLimit.body;
  EXPECT_EQ(seen.payload.size(), payload.size());
  // A plain == is used so that a mismatch does not print two 3 MiB strings into the test output.
  EXPECT_TRUE(seen.payload == payload);

  // One more 'x' makes the head 65 bytes, one past the inclusive limit. It is refused, and `calls`
  // staying at 1 shows that the runner was never reached.
  std::string over = head;
  over.insert(over.size() - 3, "x");
  auto r = roundTrip(h, Request("POST", "/v1/op", over));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(seen.calls, 1);
}

TEST(OpEndpointTest, PayloadBeginsRightAfterTheClosingBrace) {
  struct Case {
    std::string name, body, wantArgs, wantPayload;
  };
  // The payload is every byte after the head's closing brace, with nothing trimmed, whitespace
  // included. Args reach the runner exactly as sent, so "1.0" and the spacing survive. Leading
  // space and key order in the head are accepted. A literal "{}" after the head is payload. JSON
  // null args arrive as "null", and absent args arrive as an empty string.
  const std::vector<Case> cases = {
      {"newline then bytes", OpBody("upload", "good", "", "\nPAYLOAD"), "", "\nPAYLOAD"},
      {"white space only", OpBody("upload", "good", "", " \r\n\t "), "", " \r\n\t "},
      {"no payload", OpBody("list", "good"), "", ""},
      {"args as sent", R"( {"args" : {"n": 1.0, "s":"<x>"}, "op":"stat","capability":"good"}{})",
       R"({"n": 1.0, "s":"<x>"})", "{}"},
      {"null args", R"({"op":"stat","capability":"good","args":null})", "null", ""},
  };
  Seen seen;
  ServerHarness h(recordAndAnswer(seen, "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(h, Request("POST", "/v1/op", c.body));
    EXPECT_EQ(r.status, 200) << r.body;
    // The runner finished before the response was sent, but the lock still orders this read after
    // the runner's writes.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.args, c.wantArgs);
    EXPECT_EQ(seen.payload, c.wantPayload);
    EXPECT_EQ(seen.account, "fmalice");
  }
}

TEST(OpEndpointTest, ChunkedBodyStreamsThrough) {
  Seen seen;
  ServerHarness h(recordAndAnswer(seen, "{}"));
  const std::string body = OpBody("upload", "good", R"({"name":"a"})", std::string(200000, 'c'));
  std::string chunked;
  // The body is split into 7001-byte chunks, each with a hex size line; 7001 gives "1b59\r\n". The
  // first chunk holds the whole head plus the start of the payload, so the server must find where
  // the head ends inside a chunk. The last chunk is shorter than the others.
  for (size_t at = 0; at < body.size(); at += 7001) {
    const std::string part = body.substr(at, 7001);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  // A zero-size chunk followed by an empty line ends the chunked body, and without it the server
  // would keep waiting for more body.
  chunked += "0\r\n\r\n";
  Client c(h.SocketPath());
  ASSERT_TRUE(
      c.Send("POST /v1/op HTTP/1.1\r\nHost: fm\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen.args, R"({"name":"a"})");
  EXPECT_EQ(seen.payload, std::string(200000, 'c'));
  // And the connection carries on.
  ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz")));
  auto next = c.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
}

TEST(OpEndpointTest, UnreadPayloadDoesNotBreakKeepAlive) {
  // The runner never reads its payload. The server must still consume the 5000 unread bytes, or
  // they would be parsed as the start of the next request and the healthz request would fail.
  ServerHarness h([](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                     payload::Reader&, payload::Starter&) -> error::Result<std::string> {
    return std::string("{}");
  });
  Client c(h.SocketPath());
  ASSERT_TRUE(
      c.Send(Request("POST", "/v1/op", OpBody("list", "good", "", std::string(5000, 'u')))));
  ASSERT_TRUE(c.Read().has_value());
  ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz")));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(OpEndpointTest, CapabilityMissingOrRejectedIsForbidden) {
  Seen seen;
  ServerHarness h(recordAndAnswer(seen, "{}"));
  // A head with no "capability" key and a head with an empty one are both treated as carrying no
  // credential.
  for (const std::string& body : {std::string(R"({"op":"list"})"), OpBody("list", "")}) {
    auto r = roundTrip(h, Request("POST", "/v1/op", body));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errorCode(r), "FM_E_FORBIDDEN");
    EXPECT_EQ(errorMessage(r), "This request carried no capability credential.");
  }
  auto rec = h.Log().Find("request without a capability credential");
  ASSERT_TRUE(rec.has_value());
  // The log record's keys are compared in order, so adding, removing or reordering a field breaks
  // this test.
  EXPECT_EQ(Keys(*rec),
            (std::vector<std::string>{"time", "level", "msg", "request_id", "op", "peer_pid"}));
  // The client runs in the test's own process, so the peer pid the server read from the socket is
  // this process's pid.
  EXPECT_EQ(rec->at("peer_pid").as_int64(), ::getpid());

  // FakeVerifier refuses any capability other than "good" or "operator" with "capability:
  // signature", which the log records as `err`.
  auto r = roundTrip(h, Request("POST", "/v1/op", OpBody("list", "forged")));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorMessage(r), "The capability credential for this request was not accepted.");
  auto rejected = h.Log().Find("capability credential rejected");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(Keys(*rejected),
            (std::vector<std::string>{"time", "level", "msg", "request_id", "op", "err"}));
  EXPECT_EQ(str(rejected->at("err")), "capability: signature");
  // The request_id in the log matches the response header, which lets a client's reference be
  // traced to the log line.
  EXPECT_EQ(str(rejected->at("request_id")), *r.Header("X-Request-Reference"));
  EXPECT_EQ(seen.calls, 0);
}

TEST(OpEndpointTest, WithoutRunnerTheServiceIsNotConfigured) {
  // A harness with no runner function makes every op request fail with 500 and a log line, rather
  // than running anything.
  ServerHarness h;
  auto r = roundTrip(h, Request("POST", "/v1/op", OpBody("list", "good")));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorCode(r), "FM_E_INTERNAL");
  EXPECT_EQ(errorMessage(r), "The file manager service is not fully configured.");
  EXPECT_TRUE(h.Log().Find("no runner configured; the daemon cannot execute operations"));
}

TEST(OpEndpointTest, ResultIsEmbeddedCompactAndEscaped) {
  struct Case {
    std::string name, result, wantData;
  };
  const std::vector<Case> cases = {
      {"no result", "", R"("data":{})"},
      {"spaced", "{ \"a\" : [1, 2.50],\n \"b\":\"<&>\" }",
       R"("data":{"a":[1,2.50],"b":"\u003c\u0026\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // Each case needs its own harness because the runner's answer is fixed when the harness is
    // built.
    ServerHarness h(recordAndAnswer(seen, c.result));
    auto r = roundTrip(h, Request("POST", "/v1/op", OpBody("list", "good")));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(R"({"ok":true,)" + c.wantData + R"(,"meta":{"request_id":")"))
        << r.body;
  }
}

TEST(OpEndpointTest, InvalidResultGetsTheFixedEncodeFailure) {
  Seen seen;
  ServerHarness h(recordAndAnswer(seen, "{not json"));
  auto r = roundTrip(h, Request("POST", "/v1/op", OpBody("list", "good")));
  EXPECT_EQ(r.status, 500);
  // The fixed failure body carries an empty request_id and elapsed_ms 0 even though the header
  // still holds the 32-character reference. It ends with a newline, for 143 bytes in all.
  const std::string want =
      R"({"ok":false,"error":{"code":"FM_E_ENCODE","message":"The response could not be )"
      R"(encoded.","detail":{}},"meta":{"request_id":"","elapsed_ms":0}})"
      "\n";
  EXPECT_EQ(r.body.size(), 143u);
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // Envelope responses have no Cache-Control, while byte responses carry "private, no-store".
  EXPECT_FALSE(r.Header("Cache-Control").has_value());
  const auto id = r.Header("X-Request-Reference");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
}

TEST(OpEndpointTest, FailuresCarryTheirCodeStatusAndLog) {
  struct Case {
    std::string code;
    int wantStatus;
    std::string wantCode;
  };
  // Known codes keep their own status, and any unknown code is reported as 500 FM_E_INTERNAL, both
  // to the client and in the log.
  const std::vector<Case> cases = {
      {"FM_E_NOT_FOUND", 404, "FM_E_NOT_FOUND"},
      {"FM_E_QUOTA", 507, "FM_E_QUOTA"},
      {"FM_E_TOO_DEEP", 422, "FM_E_TOO_DEEP"},
      {"FM_E_SOMETHING_ELSE", 500, "FM_E_INTERNAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ServerHarness h([&](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                        payload::Reader&, payload::Starter&) -> error::Result<std::string> {
      return ops::Coded(c.code, "That item is gone.", error::Error::Plain("fspath: detail"));
    });
    // The "operator" capability makes the verifier name the operator "support-7", which adds the
    // trailing "operator" field to the failure log.
    auto r = roundTrip(h, Request("POST", "/v1/op", OpBody("stat", "operator")));
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(errorCode(r), c.wantCode);
    auto rec = h.Log().Find("operation failed");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"time", "level", "msg", "request_id", "op",
                                                    "account", "err", "code", "operator"}));
    EXPECT_EQ(str(rec->at("code")), c.wantCode);
    EXPECT_EQ(str(rec->at("operator")), "support-7");
    EXPECT_EQ(str(rec->at("account")), "fmalice");
  }
}

const std::string kOpResult = "{\"status\":200,\"filename\":\"caf\xc3\xa9.txt\"}";

TEST(ByteResponseTest, TenBytesGoOutAsTheBodyWithTheirHead) {
  ServerHarness h([](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                     payload::Reader&, payload::Starter& out) -> error::Result<std::string> {
    // The head declares the content type, an exact length of 10 and the op result, and it must
    // come before any bytes are written.
    if (auto s = payload::Start(&out, {"text/plain; charset=utf-8", 10, kOpResult}); !s) {
      return std::move(s.error());
    }
    if (auto w = out.Write("0123456789"); !w) return std::move(w.error());
    return kOpResult;
  });
  Client c(h.SocketPath());
  ASSERT_TRUE(c.Send(Request("POST", "/v1/op", OpBody("download", "good"))));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "10");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("X-Fm-Op-Result"), R"({"status":200,"filename":"caf\u00e9.txt"})");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->Header("Cache-Control"), "private, no-store");
  EXPECT_TRUE(r->Header("X-Request-Reference").has_value());
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_FALSE(r->truncated);
  // The completion record is written after the last byte leaves, so the client can see the body
  // before the record exists, and only WaitFind waits for it.
  auto done = h.Log().WaitFind("byte response completed");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(Keys(*done), (std::vector<std::string>{"time", "level", "msg", "request_id", "op",
                                                   "account", "bytes", "result"}));
  EXPECT_EQ(done->at("bytes").as_int64(), 10);
  // The connection is still good for the next request.
  ASSERT_TRUE(c.Send(Request("GET", "/v1/healthz")));
  auto next = c.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
}

TEST(ByteResponseTest, RelayedFromAWorkerPipeIntoTheSocket) {
  constexpr size_t kSize = 3 * 1024 * 1024 + 3;
  std::string bytes(kSize, '\0');
  // The i*7 % 251 pattern makes each position's byte depend on its offset, so a lost, repeated or
  // misordered block in the relay breaks the equality check.
  for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  ServerHarness h([&](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                      payload::Reader&, payload::Starter& out) -> error::Result<std::string> {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return error::Error::Sys(errno);
    fd::UniqueFd r(p[0]);
    // The worker writes the head and the bytes into the pipe while Relay copies them from the pipe
    // into the socket. With the pipe's small buffer, the two must run at the same time or both
    // block.
    std::thread worker([w = p[1], &bytes] {
      payload::PipeSink sink(w);
      if (sink.StartPayload({"application/octet-stream", static_cast<int64_t>(kSize), "{}"})) {
        (void)sink.Write(bytes);
      }
      ::close(w);
    });
    auto relayed = payload::Relay(&out, r.Get());
    // The worker is joined before returning so that it never outlives `bytes` or the pipe
    // descriptor that `r` closes.
    worker.join();
    if (!relayed) return std::move(relayed.error());
    return std::string("{}");
  });
  auto r = roundTrip(h, Request("POST", "/v1/op", OpBody("download", "good")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kSize));
  EXPECT_TRUE(r.body == bytes);
  auto done = h.Log().WaitFind("byte response completed");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->at("bytes").as_int64(), static_cast<int64_t>(kSize));
}

TEST(ByteResponseTest, WorkerDyingMidResponseLeavesItShort) {
  ServerHarness h([](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                     payload::Reader&, payload::Starter& out) -> error::Result<std::string> {
    if (auto s = payload::Start(&out, {"text/plain", 10, "{}"}); !s) return std::move(s.error());
    if (auto w = out.Write("0123"); !w) return std::move(w.error());
    // The head and status 200 have already gone out, so the error can only stop the response
    // early. The client sees 4 of 10 bytes, and the server must close the connection because the
    // framing is broken.
    return ops::Coded(ops::kIO, "The file could not be read.",
                      error::Error::Plain("privdrop: worker killed by signal 9"));
  });
  Client c(h.SocketPath());
  ASSERT_TRUE(c.Send(Request("POST", "/v1/op", OpBody("download", "operator"))));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "10");
  EXPECT_EQ(r->body, "0123");
  EXPECT_TRUE(r->truncated);
  // The connection cannot carry another request after a short body, so the server ends it, and
  // WaitClosed waits up to 2 s for that.
  EXPECT_TRUE(c.WaitClosed(2000));
  EXPECT_TRUE(h.Log().Find("operation failed").has_value());
  auto rec = h.Log().WaitFind("byte response abandoned mid-transfer; nothing appended");
  ASSERT_TRUE(rec.has_value()) << h.Log().Text();
  EXPECT_EQ(Keys(*rec),
            (std::vector<std::string>{"time", "level", "msg", "request_id", "op", "account",
                                      "bytes_sent", "bytes_declared", "operator"}));
  EXPECT_EQ(rec->at("bytes_sent").as_int64(), 4);
  EXPECT_EQ(rec->at("bytes_declared").as_int64(), 10);
}

TEST(ByteResponseTest, ShortSuccessIsLoggedAndTheConnectionEnds) {
  ServerHarness h([](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                     payload::Reader&, payload::Starter& out) -> error::Result<std::string> {
    if (auto s = payload::Start(&out, {"text/plain", 10, "{}"}); !s) return std::move(s.error());
    if (auto w = out.Write("0123"); !w) return std::move(w.error());
    // A successful result after only 4 of 10 declared bytes is still short, so it is logged with
    // its result and the connection closes just as for a failure.
    return std::string("{\"r\":1}");
  });
  Client c(h.SocketPath());
  ASSERT_TRUE(c.Send(Request("POST", "/v1/op", OpBody("download", "good"))));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(c.WaitClosed(2000));
  auto rec = h.Log().WaitFind("byte response was short against its own Content-Length");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"time", "level", "msg", "request_id", "op",
                                                  "account", "bytes", "result", "err"}));
  EXPECT_EQ(str(rec->at("err")), "api: the payload delivered 4 of the 10 bytes it declared");
  EXPECT_EQ(str(rec->at("result")), "{\"r\":1}");
}

TEST(ByteResponseTest, SinkEnforcesItsHeadAndLength) {
  std::vector<std::string> errors;
  ServerHarness h([&](const ctx::Context&, const ops::Grant*, std::string_view, std::string_view,
                      payload::Reader&, payload::Starter& out) -> error::Result<std::string> {
    // The order of calls matters. A write before any head fails, a JSON content type is refused,
    // the first text head succeeds, and a second head is refused. A 10-byte write against a length
    // of 4 is refused without sending any of its bytes, since the body is exactly "abcd".
    if (auto w = out.Write("x"); !w) errors.push_back(w.error().Text());
    if (auto s = out.StartPayload({"application/json", 1, "{}"}); !s) {
      errors.push_back(s.error().Text());
    }
    if (auto s = out.StartPayload({"text/plain", 4, "{}"}); !s) return std::move(s.error());
    if (auto s = out.StartPayload({"text/plain", 4, "{}"}); !s) errors.push_back(s.error().Text());
    if (auto w = out.Write("0123456789"); !w) errors.push_back(w.error().Text());
    if (auto w = out.Write("abcd"); !w) return std::move(w.error());
    return std::string("{}");
  });
  auto r = roundTrip(h, Request("POST", "/v1/op", OpBody("download", "good")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "api: payload bytes were written before the response head was declared",
                        "payload: content type \"application/json\" would be read as an envelope "
                        "by the next layer, not as bytes",
                        "api: the payload head was declared twice on one response",
                        "api: the operation wrote more than the 4 bytes it declared"}));
}

TEST(OpContextTest, ClientHangingUpCancelsTheRequest) {
  std::promise<void> entered;
  std::promise<bool> sawCancel;
  ServerHarness h([&](const ctx::Context& c, const ops::Grant*, std::string_view, std::string_view,
                      payload::Reader&, payload::Starter&) -> error::Result<std::string> {
    // This signals that the op is running, so the test hangs up only after the runner is inside
    // the request.
    entered.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The runner waits on the context's descriptors in 1 s polls until the context is done. The 10
    // s bound keeps a missing cancellation from hanging the test.
    while (!c.Done() && std::chrono::steady_clock::now() < until) {
      auto fds = c.PollFds();
      ::poll(fds.data(), fds.size(), 1000);
    }
    sawCancel.set_value(c.Done());
    return c.Err();
  });
  Client c(h.SocketPath());
  ASSERT_TRUE(c.Send(Request("POST", "/v1/op", OpBody("zip", "good"))));
  entered.get_future().wait();
  // Closing the client mid-request must mark the context done. The future then yields whether the
  // runner saw that happen before its 10 s bound ran out.
  c.Close();
  EXPECT_TRUE(sawCancel.get_future().get());
}

}  // namespace
