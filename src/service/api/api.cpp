/*
 * Serves the socket API's endpoints. Each request gets an id and a start time, is admitted only
 * when its peer credentials pass the policy, and is then routed by path to the health, op or
 * unknown handler. The op path reads a JSON head from the front of the body and verifies its
 * capability for the named op. It then hands the arguments, the rest of the body and a
 * byte-capable response to the runner. Answers leave either as one JSON envelope built by write,
 * or as a byte stream the runner began, which failOp and finishBytes close off.
 */
#include "service/api/internal/api.h"

#include <sys/random.h>
#include <unistd.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <vector>

#include "ctx/ctx.h"
#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "service/api/internal/payloadout.h"
#include "service/ops/errcode.h"

namespace api {
namespace {

constexpr std::string_view kRefusedConnection = "The file manager service refused this connection.";
// Size of each read while looking for the head's end; no read goes past the caller's byte limit.
constexpr size_t kHeadReadBytes = 64 * 1024;
// A head nested deeper than this fails as a parse error.
constexpr int kMaxHeadDepth = 256;

// The four characters JSON counts as white space, used to give back what the parser swallowed
// after the head.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The op head: what the panel sends before the optional payload.
struct OpHead {
  std::string op;
  std::string capability;
  std::string args;      // raw JSON as sent, empty when absent
  std::string leftover;  // payload bytes read together with the head
};

// Decodes the head from the front of the body, reading at most `maxBytes` for it. The payload
// begins right after the head's closing brace: white space the JSON parser swallowed after the
// value is handed back to it.
error::Result<OpHead> readHead(payload::Reader& body, int64_t maxBytes) {
  // The whole of buf (the head plus any payload bytes read with it) stays within limit. The parser
  // is fed only the bytes it has not yet consumed, which used counts.
  const size_t limit = static_cast<size_t>(maxBytes);
  boost::json::parse_options opts;
  opts.max_depth = kMaxHeadDepth;
  boost::json::stream_parser parser({}, opts);
  boost::system::error_code ec;
  std::string buf;
  size_t used = 0;
  for (;;) {
    // Reached when the buffer is full and the value is still open, e.g. a 1000-byte limit and a
    // head not closed by byte 1000.
    if (buf.size() >= limit) {
      return error::Error::Plain("api: op head does not end within " + std::to_string(limit) +
                                 " bytes");
    }
    const size_t old = buf.size();
    const size_t want = std::min(kHeadReadBytes, limit - old);
    buf.resize(old + want);
    auto n = body.Read(std::span<char>(buf.data() + old, want));
    // Shrinks to what was actually read before the error check, so buf never holds unread bytes.
    buf.resize(old + (n ? *n : 0));
    if (!n) return std::move(n.error());
    // End of body: finish fails unless a complete value was already fed, so a truncated head is an
    // error.
    if (*n == 0) {
      parser.finish(ec);
      if (ec) return error::Error::Plain("api: op head: json: " + ec.message());
      break;
    }
    // write_some stops after one complete value, so used can end short of buf.size(); the rest is
    // payload.
    used += parser.write_some(buf.data() + used, buf.size() - used, ec);
    if (ec) return error::Error::Plain("api: op head: json: " + ec.message());
    if (parser.done()) break;
  }
  // The loop below backs used over trailing white space. For a body `{"op":"x"}  DATA` the
  // leftover is "  DATA": bytes after the closing brace belong to the payload.
  const boost::json::value value = parser.release();
  while (used > 0 && isJSONSpace(buf[used - 1])) --used;

  OpHead head;
  // op and capability must be strings; args may hold any value, since its decoder ignores it and
  // its raw text is cut from the buffer below.
  jsonr::Fields fields;
  fields.String("op", &head.op)
      .String("capability", &head.capability)
      .Custom("args", [](const boost::json::value&) { return std::string(); });
  if (auto d = fields.Decode(value); !d) return std::move(d.error()).Wrap("api: op head");
  // Passed on as sent: the worker decodes the arguments itself.
  if (auto raw = jsonr::RawMember(std::string_view(buf).substr(0, used), "args")) {
    // Only the head's own bytes are searched, so payload text is never taken as args; absent args
    // leaves head.args empty.
    head.args = std::string(*raw);
  }
  head.leftover = buf.substr(used);
  return head;
}

// The payload in: the bytes read with the head, then the rest of the body.
class prefixedReader final : public payload::Reader {
 public:
  prefixedReader(std::string prefix, payload::Reader& rest)
      : prefix_(std::move(prefix)), rest_(rest) {}
  // A read that starts inside the prefix returns only prefix bytes. With 10 prefix bytes left and
  // a 64-byte buf it yields 10; later reads go straight to rest.
  error::Result<size_t> Read(std::span<char> buf) override {
    if (offset_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - offset_);
      prefix_.copy(buf.data(), n, offset_);
      offset_ += n;
      return n;
    }
    return rest_.Read(buf);
  }

 private:
  std::string prefix_;
  size_t offset_ = 0;
  payload::Reader& rest_;
};

// A record's attributes with "operator" last, when the grant names one.
void logOp(logging::Logger& log, logging::Level level, std::string_view msg,
           std::vector<logging::Attr> attrs, const ops::Grant& grant) {
  // attrs is taken by value, so adding the operator never alters the caller's list.
  if (!grant.Operator.empty()) attrs.push_back({"operator", grant.Operator});
  log.LogList(level, msg, attrs.data(), attrs.size());
}

// Logs a failed op, then sends a failure envelope, or only marks the connection to close when byte
// output has begun.
void failOp(const Env& env, Response& w, const ReqCtx& rc, std::string_view op,
            const ops::Grant& grant, const error::Error& err, const responsePayload& out) {
  // The client-facing code and message, used by both the log record and the envelope.
  const auto [code, message] = ops::ClientError(&err);
  const std::string& id = rc.meta.RequestID;
  logOp(*env.log, logging::Level::Error, "operation failed",
        {{"request_id", id}, {"op", op}, {"account", grant.Account}, {"err", err}, {"code", code}},
        grant);
  // The byte response's head is already on the wire, so no envelope can follow it.
  if (out.Started()) {
    logOp(*env.log, logging::Level::Error, "byte response abandoned mid-transfer; nothing appended",
          {{"request_id", id},
           {"op", op},
           {"account", grant.Account},
           {"bytes_sent", static_cast<long long>(out.Written())},
           {"bytes_declared", static_cast<long long>(out.Declared())}},
          grant);
    // Headers and part of the body are out: ending the connection short is the only signal left.
    w.CloseAfter();
    return;
  }
  Fail(w, MetaNow(rc), code, message);
}

void finishBytes(const Env& env, Response& w, const ReqCtx& rc, std::string_view op,
                 const ops::Grant& grant, const std::string& result, const responsePayload& out) {
  const std::string& id = rc.meta.RequestID;
  // Taken before Finish, so the log reports the count the runner wrote.
  const auto bytes = static_cast<long long>(out.Written());
  // Finish fails when the bytes written fall short of the declared length; closing the connection
  // is then the only way to end the response.
  if (auto f = out.Finish(); !f) {
    logOp(*env.log, logging::Level::Error, "byte response was short against its own Content-Length",
          {{"request_id", id},
           {"op", op},
           {"account", grant.Account},
           {"bytes", bytes},
           {"result", result},
           {"err", f.error()}},
          grant);
    w.CloseAfter();
    return;
  }
  // Checked first, so the attribute list is not built when debug records would be dropped.
  if (!env.log->Enabled(logging::Level::Debug)) return;
  logOp(*env.log, logging::Level::Debug, "byte response completed",
        {{"request_id", id},
         {"op", op},
         {"account", grant.Account},
         {"bytes", bytes},
         {"result", result}},
        grant);
}

}  // namespace

std::string NewRequestID() {
  // Random bytes are fetched for 16 ids at a time per thread, which spares a kept-alive
  // connection one system call per request. Ids are not secrets; each is still 16 fresh bytes
  // of the kernel's generator, used once.
  constexpr size_t kIdBytes = 16;
  thread_local unsigned char pool[16 * kIdBytes];
  // Starts at the pool's end, so each thread's first call fills the pool. Each call takes the next
  // 16 bytes: the 16th call uses bytes 240..255, and the 17th refills.
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    size_t got = 0;
    while (got < sizeof pool) {
      const ssize_t n = ::getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0 && errno == EINTR) continue;
      // On failure a fixed 32-character id is returned; used stays at the end, so the next call
      // tries to refill.
      if (n <= 0) return "0000000000000000norandom00000000";
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two lowercase hex digits per byte, high nibble first: byte 0xA7 becomes "a7".
  std::string id(2 * kIdBytes, '0');
  for (size_t i = 0; i < kIdBytes; ++i) {
    const unsigned char b = pool[used + i];
    id[2 * i] = kHex[b >> 4];
    id[2 * i + 1] = kHex[b & 0xF];
  }
  used += kIdBytes;
  return id;
}

// Works on a copy, so the stored meta keeps ElapsedMs at 0. The elapsed time comes from the steady
// clock, truncated to whole milliseconds.
Meta MetaNow(const ReqCtx& rc) {
  Meta m = rc.meta;
  m.ElapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - rc.start).count();
  return m;
}

void Fail(Response& w, const Meta& meta, std::string_view code, std::string_view message,
          std::string_view detail) {
  // ok is false and no data member is written.
  const ErrorBody body{code, message, detail};
  write(w, ops::HTTPStatus(code), false, std::nullopt, &body, meta);
}

void write(Response& w, int status, bool ok, std::optional<std::string_view> data,
           const ErrorBody* err, const Meta& meta) {
  // Members come out in the order ok, then data or error, then meta.
  jsonw::Writer j;
  j.BeginObject().MemberBool("ok", ok);
  bool encoded = true;
  // On invalid JSON, Raw writes nothing and returns false; the half-built envelope is then dropped
  // for the fixed FM_E_ENCODE body.
  if (data) encoded = j.Key("data").Raw(*data);
  if (encoded && err != nullptr) {
    j.Key("error").BeginObject().Member("code", err->code).Member("message", err->message);
    // An empty detail is written as {}; a non-empty one must be valid JSON, just like data.
    encoded = j.Key("detail").Raw(err->detail.empty() ? std::string_view("{}") : err->detail);
    j.EndObject();
  }
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // The JSON headers are already set, so the fallback also goes out as JSON. It always gets status
  // 500 and no Cache-Control.
  if (!encoded) {
    std::string body(kEncodeFailureBody);
    body.push_back('\n');
    // A failed send has already marked the connection for closing; nothing more to do.
    (void)w.Send(500, body);
    return;
  }
  j.Key("meta")
      .BeginObject()
      .Member("request_id", meta.RequestID)
      .MemberInt("elapsed_ms", meta.ElapsedMs)
      .EndObject()
      .EndObject();
  std::string body = std::move(j).Take();
  body.push_back('\n');
  w.SetHeader("Cache-Control", "private, no-store");
  (void)w.Send(status, body);  // as above: a failed send closes the connection
}

void withRequestContext(const Env& env, Response& w, Request& r) {
  // The id header is set before admission, so refused requests carry it too.
  ReqCtx rc{{NewRequestID(), 0}, Clock::now(), {}};
  w.SetHeader("X-Request-Reference", rc.meta.RequestID);
  const std::optional<PeerCred>& peer = r.conn->Peer();
  if (!peer) {
    env.log->Error("connection without peer credentials", {{"request_id", rc.meta.RequestID}});
    Fail(w, MetaNow(rc), ops::kForbidden, kRefusedConnection);
    return;
  }
  if (auto c = env.peer.Check(peer->pid, peer->uid, peer->gid); !c) {
    env.log->Warn("peer rejected", {{"request_id", rc.meta.RequestID},
                                    {"peer_uid", peer->uid},
                                    {"peer_gid", peer->gid},
                                    {"peer_pid", peer->pid},
                                    {"err", c.error()}});
    Fail(w, MetaNow(rc), ops::kForbidden, kRefusedConnection);
    return;
  }
  rc.peer = *peer;
  // rc lives on this stack frame: the pointer is valid only while the handler below runs, and it
  // is cleared before returning.
  r.rc = &rc;
  if (r.path == "/v1/healthz") {
    handleHealth(env, w, r);
  } else if (r.path == "/v1/op") {
    handleOp(env, w, r);
  } else {
    handleUnknown(env, w, r);
  }
  r.rc = nullptr;
}

void handleHealth(const Env& env, Response& w, Request& r) {
  jsonw::Writer data;
  data.BeginObject()
      .MemberInt("pid", env.pid)
      .Member("status", "ok")
      .Member("version", env.version)
      .EndObject();
  write(w, 200, true, data.Str(), nullptr, MetaNow(*r.rc));
}

// Checks run in order, and each failure ends the request with an envelope: method, head, a
// capability present, the capability valid for this op, a runner configured. Only then does the
// runner read the rest of the body.
void handleOp(const Env& env, Response& w, Request& r) {
  const ReqCtx& rc = *r.rc;
  const std::string& id = rc.meta.RequestID;
  if (r.method != "POST") {
    Fail(w, MetaNow(rc), ops::kBadRequest, "This endpoint accepts POST only.");
    return;
  }
  auto head = readHead(*r.body, env.maxRequestBytes);
  if (!head) {
    env.log->Debug("op request head could not be decoded",
                   {{"request_id", id}, {"err", head.error()}});
    Fail(w, MetaNow(rc), ops::kBadRequest, "The request body could not be read.");
    return;
  }
  if (head->capability.empty()) {
    env.log->Warn("request without a capability credential",
                  {{"request_id", id}, {"op", head->op}, {"peer_pid", rc.peer.pid}});
    Fail(w, MetaNow(rc), ops::kForbidden, "This request carried no capability credential.");
    return;
  }
  // Cancelled when the panel hangs up, so that the spawner kills the worker.
  const ctx::Context c = ctx::Context::Background().WithPeer(r.conn->Fd());
  // The op name from the head goes along, so the capability is checked against the op actually
  // requested.
  auto grant = env.verifier->VerifyCapability(c, head->capability, head->op);
  if (!grant) {
    env.log->Warn("capability credential rejected",
                  {{"request_id", id}, {"op", head->op}, {"err", grant.error()}});
    Fail(w, MetaNow(rc), ops::kForbidden,
         "The capability credential for this request was not accepted.");
    return;
  }
  if (env.runner == nullptr) {
    env.log->Error("no runner configured; the daemon cannot execute operations",
                   {{"request_id", id}});
    Fail(w, MetaNow(rc), ops::kInternal, "The file manager service is not fully configured.");
    return;
  }
  // The runner's reader yields the bytes read with the head first, so nothing read past the head
  // is lost.
  prefixedReader in(std::move(head->leftover), *r.body);
  responsePayload out(w);
  auto result = env.runner->RunOp(c, &*grant, head->op, head->args, in, out);
  if (!result) {
    failOp(env, w, rc, head->op, *grant, result.error(), out);
    return;
  }
  // A runner that began byte output owns the response; its result string is only logged.
  if (out.Started()) {
    finishBytes(env, w, rc, head->op, *grant, *result, out);
    return;
  }
  // An empty result answers with data {}. Any other result must be valid JSON, or the
  // encode-failure answer goes out.
  write(w, 200, true, result->empty() ? std::string_view("{}") : std::string_view(*result), nullptr,
        MetaNow(rc));
}

void handleUnknown(const Env&, Response& w, Request& r) {
  // The path passes through the JSON writer, so any bytes in it are escaped inside detail.
  jsonw::Writer detail;
  detail.BeginObject().Member("path", r.path).EndObject();
  Fail(w, MetaNow(*r.rc), ops::kBadRequest, "No such file manager endpoint.", detail.Str());
}

}  // namespace api
