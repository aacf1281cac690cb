// api: the daemon's socket API. HTTP/1.1 over a Unix-domain stream socket: the server decides at
// accept time who is talking (SO_PEERCRED), admits peers by uid or primary gid, gives every
// request an id ("X-Request-Reference"), and routes "/v1/healthz" and "/v1/op"; every other path
// is an unknown endpoint. Answers are one JSON envelope, or for byte-producing ops the bytes with
// their head in "X-Fm-Op-Result".
//
// The HTTP layer is Boost.Beast's parser driven by a thread per connection: 10 s to deliver a
// request's header, 60 s of keep-alive idleness, no limit on reading bodies or writing
// responses, headers up to 1 MiB. A malformed request gets a plain 400 and its connection closes;
// such diagnostics go as plain text to standard error.
//
// Threads: New and Shutdown on the owner's thread, Serve on its own; each connection on its own
// thread, and requests run in parallel. Options and the peer policy are read-only after New.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "error/error.h"
#include "service/api/runner.h"
#include "service/logging/logging.h"
#include "service/ops/ops.h"

namespace api {

inline constexpr int64_t kDefaultMaxRequestBytes = 1048576;

// Who may talk to the daemon: a peer is admitted by its uid, or by the one gid the kernel reports
// for it (supplementary groups play no part). Both lists empty admits nobody.
struct PeerPolicy {
  std::vector<uint32_t> AllowUIDs;
  std::vector<uint32_t> AllowGIDs;

  // Errors: "api: peer policy is empty; denying every connection", or the peer is not permitted.
  error::Result<void> Check(int32_t pid, uint32_t uid, uint32_t gid) const;
};

// The daemon's policy: root, plus the primary gid of `group` when the group exists. Problems are
// logged at ERROR and leave a root-only policy.
PeerPolicy PeerPolicyForGroup(std::string_view group, const std::shared_ptr<logging::Logger>& log);

struct Options {
  std::string SocketPath;   // absolute
  mode_t SocketMode = 0;    // set on the socket file, umask notwithstanding; never world-writable
  std::string SocketGroup;  // owner group of the socket file; empty leaves it root's
  std::string Version;      // reported by /v1/healthz
  PeerPolicy Peer;
  std::shared_ptr<logging::Logger> Logger;              // null: logging::Default()
  std::shared_ptr<ops::CapabilityVerifier> Capability;  // null: ops::DenyAllCapabilities
  ::api::Runner* Runner = nullptr;  // borrowed: must outlive the server; null refuses every op
  int64_t MaxRequestBytes = 0;      // limit on an op request's JSON head; below 1: 1 MiB

  // Test hooks; zero or -1 keeps the production value (10 s, 60 s, standard error).
  std::chrono::milliseconds HeaderTimeoutForTest{0};
  std::chrono::milliseconds IdleTimeoutForTest{0};
  int DiagnosticsFdForTest = -1;  // borrowed
};

class Server {
 public:
  // Validates the options, replaces a stale socket, creates the listening socket and sets its
  // mode and group. Connections queue from here on; they are served once Serve runs.
  static error::Result<std::unique_ptr<Server>> New(Options options);
  // Shuts down at once (no grace) unless Shutdown already ran.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Shutdown. No error when Shutdown ended it; otherwise the accept failure.
  error::Result<void> Serve();
  // Stops accepting, removes the socket file, closes idle connections and waits for requests in
  // flight until `deadline` is done (its error is then the result). Requests still running are
  // not cancelled.
  error::Result<void> Shutdown(const ctx::Context& deadline);
  const std::string& SocketPath() const;

  struct State;  // shared with the connection threads, which may outlive a timed-out Shutdown

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// 32 lowercase hexadecimal digits from the kernel's random source, or
// "0000000000000000norandom00000000" when that fails.
std::string NewRequestID();

}  // namespace api
