// A real ovk-filemanagerd for end-to-end tests: a fresh configuration, key file, cache root and
// homes root in a temporary folder, the daemon started as a child process with its log captured,
// and a small HTTP client over its Unix socket. Needs root and the hermetic test accounts
// (tests/support/hermetic); Start reports why it cannot run so the test can skip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // the whole declared body arrived
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct DaemonOptions {
  std::string socketGroup = "ovkfmsock";
  std::string logLevel = "debug";
  int64_t workerTimeoutSeconds = 30;
  std::string daemonPath;  // empty: the build's ovk-filemanagerd
};

class Daemon {
 public:
  // Starts the daemon and waits for its socket. On failure returns nothing and sets `why`; a
  // missing environment (root, the hermetic accounts) is for the caller to skip on, while a daemon
  // that fails to start is also recorded as a test failure here.
  static std::unique_ptr<Daemon> Start(const DaemonOptions& opts, std::string* why);
  ~Daemon();  // SIGTERM, reap, remove the folder

  const std::string& Dir() const { return dir_; }
  const std::string& SocketPath() const { return socket_; }
  const std::string& KeyPath() const { return key_; }
  const std::string& HomesRoot() const { return homes_; }
  const std::string& CacheRoot() const { return cache_; }
  pid_t Pid() const { return pid_; }

  // Creates HomesRoot()/account owned by uid:gid, mode 0711, and returns its path.
  std::string MakeHome(const std::string& account, uid_t uid, gid_t gid);

  // A capability signed with the daemon's key.
  std::string Mint(const std::string& account, int64_t uid, int64_t gid, const std::string& home,
                   std::vector<std::string> ops, const std::string& operatorName = "",
                   int64_t ttlSeconds = 60) const;

  // POST /v1/op with the head {"op","capability","args"} and `payload` after it.
  HttpResponse CallOp(const std::string& op, const std::string& capability,
                      const std::string& argsJSON, std::string_view payload = {}) const;
  // Mints a capability for exactly `op` for the account, then CallOp.
  HttpResponse Call(const std::string& account, int64_t uid, int64_t gid, const std::string& home,
                    const std::string& op, const std::string& argsJSON,
                    std::string_view payload = {}) const;
  // Any request; `body` empty sends none.
  HttpResponse Request(const std::string& method, const std::string& target,
                       std::string_view body = {}) const;

  // The daemon's log so far (its standard error), and its records whose "msg" equals `msg`.
  std::string Log() const;
  std::vector<std::string> LogLines(std::string_view msg) const;
  // Waits up to a few seconds for a record with this message to appear.
  bool WaitForLog(std::string_view msg) const;

  // Sends SIGTERM and waits; returns the exit status (or -1).
  int Stop();

 private:
  Daemon() = default;
  std::string dir_, socket_, key_, homes_, cache_, logPath_;
  pid_t pid_ = -1;
};

// Sends raw bytes on a fresh connection to `socketPath` and parses one HTTP response.
HttpResponse HttpExchange(const std::string& socketPath, std::string_view rawRequest);

// The path of a built executable (relative to the build directory).
std::string BuiltExecutable(std::string_view relative);

}  // namespace testsupport
