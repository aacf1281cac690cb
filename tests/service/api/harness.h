// Test harness for the socket API: a server on a real Unix socket in a temporary folder, with a
// fake runner and verifier, a captured log, and a small HTTP client that reads the wire as it
// is (an oracle independent of the server's own code).
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fd/unique_fd.h"
#include "service/api/server.h"
#include "service/logging/logging.h"

namespace apitest {

// A mkdtemp folder under /tmp that the test accounts can traverse; removed whole.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A logger at DEBUG writing JSON lines to a file, and the records read back.
class LogCapture {
 public:
  explicit LogCapture(const std::string& dir);
  std::shared_ptr<logging::Logger> Logger() const { return logger_; }
  std::vector<boost::json::object> Records() const;
  // The first record with this "msg", if any.
  std::optional<boost::json::object> Find(std::string_view msg) const;
  // Find, waiting up to `timeoutMs` for records written after the client saw its answer.
  std::optional<boost::json::object> WaitFind(std::string_view msg, int timeoutMs = 5000) const;
  std::string Text() const;

 private:
  std::string path_;
  fd::UniqueFd fd_;
  std::shared_ptr<logging::Logger> logger_;
};

// The keys of a record or object in order.
std::vector<std::string> Keys(const boost::json::object& o);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;  // the connection ended before Content-Length bytes arrived

  // The first header of this name (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The body parsed as JSON (an envelope).
  boost::json::object Json() const;
};

// A raw HTTP/1.1 client on the socket.
class Client {
 public:
  explicit Client(const std::string& socketPath);
  bool Connected() const { return fd_.IsValid(); }
  int Fd() const { return fd_.Get(); }
  bool Send(std::string_view raw);
  // Reads one final response (an interim 1xx is skipped and counted). nullopt on a time-out or
  // when the connection ends before a complete header.
  std::optional<HttpResponse> Read(bool headRequest = false, int timeoutMs = 10000);
  // True once the server has closed the connection (end of stream or reset), waiting at most
  // `timeoutMs`.
  bool WaitClosed(int timeoutMs);
  int InterimResponses() const { return interim_; }
  void Close() { fd_.Reset(); }

 private:
  bool fill(int timeoutMs);

  fd::UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
  int interim_ = 0;
};

// A request with Content-Length (when there is a body) and Host.
std::string Request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extraHeaders = "");
// An op request body: the head, then the payload.
std::string OpBody(std::string_view op, std::string_view capability, std::string_view args = "",
                   std::string_view payload = "");

// Runs what the test gives it.
class FakeRunner final : public api::Runner {
 public:
  using Fn = std::function<error::Result<std::string>(const ctx::Context&, const ops::Grant*,
                                                      std::string_view, std::string_view,
                                                      payload::Reader&, payload::Starter&)>;
  explicit FakeRunner(Fn fn) : fn_(std::move(fn)) {}
  error::Result<std::string> RunOp(const ctx::Context& c, const ops::Grant* grant,
                                   std::string_view op, std::string_view args, payload::Reader& in,
                                   payload::Starter& out) override {
    return fn_(c, grant, op, args, in, out);
  }

 private:
  Fn fn_;
};

// "good" grants the account fmalice; "operator" also names the operator "support-7"; anything
// else is refused with "capability: signature".
class FakeVerifier final : public ops::CapabilityVerifier {
 public:
  error::Result<ops::Grant> VerifyCapability(const ctx::Context&, std::string_view capability,
                                             std::string_view op) const override;
};

// Reads a payload stream to its end.
error::Result<std::string> ReadAll(payload::Reader& in);

// A server serving on its own thread until the harness ends (or Stop).
class ServerHarness {
 public:
  // `tweak` adjusts the options before New; the defaults admit root (uid 0) and gid 60100.
  explicit ServerHarness(FakeRunner::Fn fn = nullptr,
                         std::function<void(api::Options&)> tweak = nullptr);
  ~ServerHarness();
  const std::string& SocketPath() const { return socketPath_; }
  const LogCapture& Log() const { return *log_; }
  api::Server& Server() { return *server_; }
  // Shuts down with `graceMs` and returns Shutdown's result and Serve's.
  std::pair<error::Result<void>, error::Result<void>> Stop(int graceMs = 5000);
  std::string Diagnostics() const;

 private:
  TempDir dir_;
  std::string socketPath_;
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<FakeRunner> runner_;
  std::unique_ptr<api::Server> server_;
  std::thread serveThread_;
  std::optional<error::Result<void>> serveResult_;
  fd::UniqueFd diag_;
  std::string diagPath_;
  bool stopped_ = false;
};

// The open descriptors of this process.
size_t OpenFdCount();

// Runs a raw exchange as another account in a forked child: drops to `gid`, `groups` and `uid`,
// connects, sends `request` (which should ask to close the connection) and returns every byte
// the server sent back; an error text starting with "child:" when a step failed.
std::string ExchangeAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                       const std::string& socketPath, const std::string& request);

}  // namespace apitest
