// privdrop: the spawner, the only place where the daemon creates processes and exchanges root's
// credentials for an account's. Run starts a fresh worker (the daemon's own executable with
// --worker) as the account in a new process group with its home as working directory, checks the
// handshake, writes the request, streams the byte payloads through descriptors 3 and 4, reads the
// one response line and reaps the worker. A worker that outlives the time-out, or whose request
// context ends (the panel went away), is killed with its whole process group.
//
// Threads: Run blocks the calling thread; it uses two more (payload in, payload out) and joins them
// before it returns. A Spawner is read-only after construction; any number of Run calls may run at
// once. SIGPIPE is blocked in the calling thread while Run works (and any SIGPIPE raised by its
// pipe writes is consumed), so a vanished worker shows as EPIPE, never as a signal.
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
#include "service/logging/logging.h"
#include "service/payload/stream.h"
#include "service/privdrop/worker.h"

namespace privdrop {

inline constexpr uint32_t kDefaultUmask = 022;
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr size_t kDefaultMaxResponseBytes = 33554432;  // 32 MiB
inline constexpr size_t kMaxStderrBytes = 8192;

// Who a worker runs as.
struct Identity {
  std::string User;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::vector<uint32_t> Groups;  // exactly the supplementary groups (primary gid included)
  std::string Home;
};

// Refuses root in any form (uid 0, gid 0, group 0) and an identity without a username.
error::Result<void> Validate(const Identity& id);

struct Job {
  privdrop::Identity Identity;
  std::string Workdir;                     // absolute; entered as the account
  std::string Request;                     // the request JSON, without its line feed
  payload::Reader* PayloadIn = nullptr;    // borrowed; null: an empty stream
  payload::Starter* PayloadOut = nullptr;  // borrowed; null: a byte response is discarded
};

struct Outcome {
  pid_t PID = 0;
  privdrop::Handshake Handshake;
  std::string Response;  // the response line without its line feed
};

class Spawner {
 public:
  std::string ExePath;                  // absolute path of the worker executable; required
  std::vector<std::string> PreArgs;     // placed before the worker arguments
  std::vector<std::string> Env;         // NAME=value entries appended to the worker's environment
  uint32_t Umask = 0;                   // 0: 0022
  std::chrono::nanoseconds Timeout{0};  // 0 or negative: 120 seconds
  std::shared_ptr<logging::Logger> Logger;  // null: logging::Default()
  size_t MaxResponseBytes = 0;              // 0: 32 MiB

  // Runs one job. Errors: the identity's refusal, a relative working directory, no executable,
  // the request context's own error, pipe and spawn failures, a missing, unparseable or wrong
  // handshake, request, response or payload transfer (logged with the worker's standard error),
  // a worker that exited badly, and an op failure the worker reported: that error carries the
  // reported code and user sentence as its first coded error and the worker's technical text.
  error::Result<Outcome> Run(const ctx::Context& c, Job job) const;

  // The worker's whole environment: PATH, HOME, USER, LOGNAME, LANG, SHELL, the daemon's TMPDIR
  // when it has one, then Env.
  std::vector<std::string> workerEnv(const Identity& id) const;
};

// Checks what the worker says it is against who it was started as.
error::Result<void> VerifyHandshake(const Identity& id, const Handshake& hs);

}  // namespace privdrop
