// The envelope and the endpoints of the socket API: every admitted request gets an id and a start
// time, and every answer that is not a byte stream is one JSON envelope
// {"ok", "data" | "error", "meta"} with the HTTP status of its FM_E_ code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/internal/http.h"
#include "service/api/server.h"
#include "service/logging/logging.h"
#include "service/ops/ops.h"

namespace api {

struct Meta {
  std::string RequestID;  // "request_id"
  int64_t ElapsedMs = 0;  // "elapsed_ms"
};

// What an admitted request carries from the wrapper to its handler.
struct ReqCtx {
  Meta meta;
  Clock::time_point start;
  PeerCred peer;
};

// What the endpoints read; fixed once the server is built.
struct Env {
  std::shared_ptr<logging::Logger> log;
  std::shared_ptr<ops::CapabilityVerifier> verifier;
  Runner* runner = nullptr;
  std::string version;
  PeerPolicy peer;
  int64_t maxRequestBytes = kDefaultMaxRequestBytes;
  int64_t pid = 0;  // the daemon's, for the health answer (asked once: getpid is a system call)
};

// The "error" member of a failure envelope; `detail` is JSON, empty meaning {}.
struct ErrorBody {
  std::string_view code;
  std::string_view message;
  std::string_view detail;
};

// The body sent when an envelope cannot be encoded (142 bytes; a newline follows).
inline constexpr std::string_view kEncodeFailureBody =
    R"({"ok":false,"error":{"code":"FM_E_ENCODE","message":"The response could not be encoded.",)"
    R"("detail":{}},"meta":{"request_id":"","elapsed_ms":0}})";

// The request's meta with the time elapsed since it started.
Meta MetaNow(const ReqCtx& rc);

// Writes a failure envelope with the status of `code` (500 for a code outside the table).
void Fail(Response& w, const Meta& meta, std::string_view code, std::string_view message,
          std::string_view detail = {});
// Writes any envelope. `data` is JSON (only with ok); invalid JSON yields the fixed
// FM_E_ENCODE answer. Send failures close the connection.
void write(Response& w, int status, bool ok, std::optional<std::string_view> data,
           const ErrorBody* err, const Meta& meta);

// Runs before routing for every request: id, start time, peer admission, then the endpoint.
void withRequestContext(const Env& env, Response& w, Request& r);
void handleHealth(const Env& env, Response& w, Request& r);
void handleOp(const Env& env, Response& w, Request& r);
void handleUnknown(const Env& env, Response& w, Request& r);

}  // namespace api
