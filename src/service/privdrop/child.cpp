#include "service/privdrop/child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// The child code runs on a stack the sanitizers know nothing about and must not call into their
// (non-async-signal-safe) runtimes; it is kept uninstrumented.
#define OVK_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_undefined, noinline))

namespace privdrop {
namespace {

enum Step : int32_t {
  kStepSignals = 1,
  kStepProcessGroup,
  kStepSetgroups,
  kStepSetresgid,
  kStepSetresuid,
  kStepRootRegained,
  kStepDeathSignal,
  kStepParentGone,
  kStepNoNewPrivs,
  kStepChdir,
  kStepDescriptors,
  kStepCloseRange,
  kStepSignalMask,
  kStepExec,
};

constexpr int kFirstFreeFd = 5;  // descriptors 0 to 4 are the worker's
constexpr size_t kChildStackBytes = 64 * 1024;

// What the child reads; everything was prepared by the parent.
struct ChildArgs {
  const ChildPlan* plan;
  int fds[5];    // the plan's descriptors, all at 5 or above
  int reportFD;  // O_CLOEXEC write end, at 5 or above: closes itself when execve succeeds
  pid_t parentPID;
};

// ---- child side: async-signal-safe only --------------------------------------------------------

OVK_CHILD_CODE [[noreturn]] void failChild(int reportFD, int32_t step, int errnum) noexcept {
  const ChildReport report{step, errnum};
  // A short write leaves the parent an incomplete report, which it also treats as a failure.
  [[maybe_unused]] const ssize_t n = ::write(reportFD, &report, sizeof report);
  ::_exit(127);
}

OVK_CHILD_CODE long rawSetgroups(size_t count, const gid_t* groups) noexcept {
  return ::syscall(SYS_setgroups, count, groups);
}
OVK_CHILD_CODE long rawSetresgid(gid_t gid) noexcept {
  return ::syscall(SYS_setresgid, gid, gid, gid);
}
OVK_CHILD_CODE long rawSetresuid(uid_t uid) noexcept {
  return ::syscall(SYS_setresuid, uid, uid, uid);
}
OVK_CHILD_CODE long rawCloseRange(unsigned first, unsigned last) noexcept {
  return ::syscall(SYS_close_range, first, last, 0U);
}

OVK_CHILD_CODE [[noreturn]] void runChild(const ChildArgs& a) noexcept {
  const ChildPlan& plan = *a.plan;
  const int reportFD = a.reportFD;

  // This process still shares the daemon's memory: a daemon signal handler must never run here.
  // Every signal is blocked (the parent did that before clone) until all are back to default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // glibc refuses its internal signals; execve resets them anyway, so a failure is harmless.
    (void)::sigaction(sig, &dfl, nullptr);
  }

  // Its own process group, so that a time-out can kill everything the worker started.
  if (::setpgid(0, 0) != 0) failChild(reportFD, kStepProcessGroup, errno);

  // Groups first, then gid, then uid: after setresuid the process could no longer change the
  // others. Raw calls: glibc's wrappers would also change the credentials of every daemon thread.
  if (rawSetgroups(plan.groupCount, plan.groups) != 0) failChild(reportFD, kStepSetgroups, errno);
  if (rawSetresgid(plan.gid) != 0) failChild(reportFD, kStepSetresgid, errno);
  if (rawSetresuid(plan.uid) != 0) failChild(reportFD, kStepSetresuid, errno);
  // Prove that root is gone for good (saved set-user-ID included).
  if (rawSetresuid(0) == 0) failChild(reportFD, kStepRootRegained, EPERM);

  // After the credential change, which clears the parent-death signal. If the daemon died before
  // this point the signal will never come: the parent has changed, so give up instead.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
    failChild(reportFD, kStepDeathSignal, errno);
  if (::getppid() != a.parentPID) failChild(reportFD, kStepParentGone, ESRCH);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failChild(reportFD, kStepNoNewPrivs, errno);

  // As the account, so that a home the account cannot enter is refused here.
  if (::chdir(plan.workdir) != 0) failChild(reportFD, kStepChdir, errno);

  // Every source is at 5 or above, so placing one never overwrites another; dup2 leaves the new
  // descriptor without close-on-exec.
  for (int target = 0; target < 5; ++target) {
    if (::dup2(a.fds[target], target) != target) failChild(reportFD, kStepDescriptors, errno);
  }
  // Close everything else except the report pipe, which must stay open until execve succeeds
  // (it is close-on-exec).
  if (reportFD > kFirstFreeFd &&
      rawCloseRange(kFirstFreeFd, static_cast<unsigned>(reportFD) - 1) != 0) {
    failChild(reportFD, kStepCloseRange, errno);
  }
  if (rawCloseRange(static_cast<unsigned>(reportFD) + 1, ~0U) != 0) {
    failChild(reportFD, kStepCloseRange, errno);
  }

  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failChild(reportFD, kStepSignalMask, errno);

  ::execve(plan.path, plan.argv, plan.envp);
  failChild(reportFD, kStepExec, errno);
}

OVK_CHILD_CODE int childEntry(void* arg) noexcept { runChild(*static_cast<const ChildArgs*>(arg)); }

// ---- parent side -------------------------------------------------------------------------------

// Moves `fd` (borrowed) to 5 or above when it is below, returning the descriptor to use; the
// copy, if one was made, is kept in `holder`.
error::Result<int> aboveWorkerFds(int fd, fd::UniqueFd& holder) {
  if (fd >= kFirstFreeFd) return fd;
  holder.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd));
  if (!holder) return error::Error::Sys(errno).Wrap("moving descriptor " + std::to_string(fd));
  return holder.Get();
}

error::Result<ChildReport> readReport(int fd) {
  ChildReport report{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&report);
  while (got < sizeof report) {
    const ssize_t n = ::read(fd, bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::Sys(errno).Wrap("reading the child's report");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return ChildReport{0, 0};
  if (got < sizeof report)
    return error::Error::Plain("the child failed before exec (short report)");
  return report;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

const char* ChildStepName(int32_t step) {
  switch (step) {
    case kStepSignals:
      return "resetting signals";
    case kStepProcessGroup:
      return "setpgid";
    case kStepSetgroups:
      return "setgroups";
    case kStepSetresgid:
      return "setresgid";
    case kStepSetresuid:
      return "setresuid";
    case kStepRootRegained:
      return "root could be regained after setresuid";
    case kStepDeathSignal:
      return "PR_SET_PDEATHSIG";
    case kStepParentGone:
      return "the daemon exited during the spawn";
    case kStepNoNewPrivs:
      return "PR_SET_NO_NEW_PRIVS";
    case kStepChdir:
      return "chdir";
    case kStepDescriptors:
      return "placing descriptors 0 to 4";
    case kStepCloseRange:
      return "close_range";
    case kStepSignalMask:
      return "sigprocmask";
    case kStepExec:
      return "execve";
    default:
      return "unknown step";
  }
}

error::Result<Started> Spawn(const ChildPlan& plan) {
  if (plan.uid == 0 || plan.gid == 0) {
    return error::Error::Plain("refusing to start a process with root credentials");
  }
  ChildArgs args{};
  args.plan = &plan;
  args.parentPID = ::getpid();
  fd::UniqueFd moved[5];
  for (int i = 0; i < 5; ++i) {
    if (plan.childFds[i] < 0)
      return error::Error::Plain("descriptor " + std::to_string(i) + " missing");
    auto fdOr = aboveWorkerFds(plan.childFds[i], moved[i]);
    if (!fdOr) return std::unexpected(std::move(fdOr.error()));
    args.fds[i] = *fdOr;
  }

  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) return error::Error::Sys(errno).Wrap("report pipe");
  fd::UniqueFd reportRead(reportPipe[0]);
  fd::UniqueFd reportWrite(reportPipe[1]);
  fd::UniqueFd reportMoved;
  auto reportFD = aboveWorkerFds(reportWrite.Get(), reportMoved);
  if (!reportFD) return std::unexpected(std::move(reportFD.error()));
  args.reportFD = *reportFD;

  // The child runs on this stack buffer while this thread is suspended by CLONE_VFORK.
  alignas(16) char stack[kChildStackBytes];

  // Blocked here, so that nothing of the daemon's runs in the child before it resets its
  // handlers; the child sets its own mask before execve.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  const pid_t pid = ::clone(childEntry, stack + sizeof stack,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return error::Error::Sys(cloneErr).Wrap("clone");

  Started started;
  started.pid = pid;
  started.pidfd.Reset(pidfd);
  // Our copies of the report pipe's write end go now, so the read below ends at execve.
  reportMoved.Reset();
  reportWrite.Reset();
  auto report = readReport(reportRead.Get());
  if (!report || report->step != 0) {
    reap(pid);
    if (!report) return std::unexpected(std::move(report.error()));
    return error::Error::Sys(report->errnum).Wrap(ChildStepName(report->step));
  }
  return started;
}

}  // namespace privdrop
