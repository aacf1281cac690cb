// worker: the process that serves one request as a hosting account. The daemon's own executable,
// started by the spawner with --worker and already running as the account, checks that it really
// is that account and holds no root credentials, locks itself against privilege gain, writes a
// handshake line, reads one request line, runs the op through the registry with byte payloads on
// descriptors 3 (in) and 4 (out), writes one response line and exits.
//
// Protocol on the worker's standard output, one line each, in this order:
//   handshake  {"pid":..,"uid":..,"euid":..,"gid":..,"egid":..,"groups":[..],"umask":..,"cwd":".."}
//   response   the op's result JSON, or, when the op failed, kOpFailurePrefix followed by
//              {"code":"FM_E_...","message":"<user sentence>","text":"<technical text>"}
//              ("code" and "message" empty when the failure carries no code), and exit status 5.
// The failure record starts with a byte no JSON text can start with, so it can never be mistaken
// for a result. Every diagnostic goes to standard error and begins with "ovk-filemanagerd worker:".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "service/ops/ops.h"

namespace privdrop {

// Exit statuses of a worker.
inline constexpr int kExitOK = 0;         // response written, or no request arrived
inline constexpr int kExitNoOpTable = 1;  // the op table could not be assembled
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitIdentity = 3;  // identity or privilege check, payload descriptors
inline constexpr int kExitProtocol = 4;  // handshake, request or response; no handler
inline constexpr int kExitOpFailed = 5;

inline constexpr size_t kMaxHandshakeBytes = 65536;
inline constexpr size_t kMaxRequestBytes = 33554432;  // 32 MiB, the line end not counted
inline constexpr std::string_view kOpFailurePrefix = "!op-failed ";
inline constexpr std::string_view kDiagnosticPrefix = "ovk-filemanagerd worker:";

// Serves one request. `args` are the arguments after the program name; `stdinFD` and `stdoutFD`
// are borrowed. `registry` may be null (answered with exit status 4 once a request arrives).
// Returns the exit status. Ignores SIGPIPE for the rest of the process, so that a vanished daemon
// shows as a write error (status 4) rather than a signal.
int RunWorker(std::span<const std::string> args, int stdinFD, int stdoutFD,
              const ops::Registry* registry);

struct WorkerArgs {
  uint32_t ExpectUID = 0;
  uint32_t ExpectGID = 0;
  int32_t Umask = 0;
  bool Spawned = false;
};

// Parses the worker's arguments (every one must be --worker, --spawned, --expect-uid=N,
// --expect-gid=N or --umask=M; a repeated one overrides the earlier one).
error::Result<WorkerArgs> parseWorkerArgs(std::span<const std::string> args);

// The first line a worker writes: who it is, as the kernel reports it.
struct Handshake {
  int64_t PID = 0;
  uint32_t UID = 0;
  uint32_t EUID = 0;
  uint32_t GID = 0;
  uint32_t EGID = 0;
  std::vector<uint32_t> Groups;
  int64_t Umask = 0;  // the installed mask as a plain number (0022 is 18)
  std::string Cwd;    // empty when it cannot be read
};

// The line the worker reads.
using Request = ops::Request;

// The handshake as one JSON line, without its line feed.
std::string EncodeHandshake(const Handshake& h);
// Decodes a handshake line; keys other than the handshake's are ignored. A key that is present
// must have its type (an unsigned 32-bit id, a list of them, a string).
error::Result<Handshake> DecodeHandshake(std::string_view line);

// Decodes a request line: a JSON object with "op" (string) and "args" (any JSON value, kept as
// compact JSON; empty when absent). Other keys are ignored.
error::Result<Request> DecodeRequest(std::string_view line);

// The failure record of `err`, a whole response line without its line feed.
std::string EncodeOpFailure(const error::Error& err);

// A failed op as the worker reported it.
struct OpFailure {
  std::string Code;     // of the first coded error of the failure's chain; empty when none
  std::string Message;  // its user sentence
  std::string Text;     // the failure's technical text
  // An error whose technical text is the worker's and whose first coded error carries the
  // reported code and message (kind "privdrop.op_failed").
  error::Error ToError() const;
};
// Decodes a failure record (a line that starts with kOpFailurePrefix).
error::Result<OpFailure> DecodeOpFailure(std::string_view line);

}  // namespace privdrop
