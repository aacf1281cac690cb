// child: starting a worker process. Spawn runs in the daemon (many threads); RunChild runs in the
// new process between clone() and execve().
//
// RULE for RunChild and everything it calls: async-signal-safe system calls only
// (signal-safety(7)). The child shares the daemon's memory (CLONE_VM) while the calling thread is
// suspended (CLONE_VFORK), and other daemon threads keep running: no allocation, no locks, no
// logging, no exceptions, no C++ containers, no errno-dependent library state beyond the raw calls.
// Credentials change only through raw system calls: glibc's setgroups/setresuid/setresgid wrappers
// would broadcast the change to every thread of the daemon, and the child is not allowed to touch
// them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "error/error.h"
#include "fd/unique_fd.h"

namespace privdrop {

// The descriptors a worker is started with.
inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;
inline constexpr int kPayloadInFd = 3;
inline constexpr int kPayloadOutFd = 4;

// Everything the child needs, prepared by the parent before clone() as plain data. Every pointer
// must stay valid until Spawn returns.
struct ChildPlan {
  const char* path = nullptr;     // executable for execve
  char* const* argv = nullptr;    // null-terminated
  char* const* envp = nullptr;    // null-terminated; the worker's whole environment
  const char* workdir = nullptr;  // entered after the credentials are dropped
  uint32_t uid = 0;
  uint32_t gid = 0;
  const gid_t* groups = nullptr;  // exactly the supplementary groups; none clears them all
  size_t groupCount = 0;
  // The descriptors that become 0 to 4 in the worker, borrowed. Spawn moves any of them that is
  // below 5 out of the way first, so that placing one never overwrites another.
  int childFds[5] = {-1, -1, -1, -1, -1};
};

// Why a child failed before execve, as written to the report pipe.
struct ChildReport {
  int32_t step;
  int32_t errnum;
};

// A started worker: its pid and a pidfd that becomes readable when it exits. The caller reaps it
// (waitpid) exactly once.
struct Started {
  pid_t pid = -1;
  fd::UniqueFd pidfd;
};

// Starts `plan` as a new process: a new process group led by it, credentials dropped to
// uid/gid/groups (and proven irreversible), parent-death signal SIGKILL, no-new-privileges,
// working directory `workdir`, descriptors 0 to 4 from `childFds` and no others, default signal
// dispositions and an empty signal mask, then execve. Returns once the child has exec'd; a child
// that failed before that is reaped here and its failure returned as "<step>: <errno text>".
// Thread-safe. Refuses (an error, no process) a plan with uid 0 or gid 0.
error::Result<Started> Spawn(const ChildPlan& plan);

// The name of a ChildReport step, for error texts.
const char* ChildStepName(int32_t step);

}  // namespace privdrop
