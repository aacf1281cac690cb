#include "service/privdrop/privdrop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "fd/unique_fd.h"
#include "service/payload/payload.h"
#include "service/privdrop/child.h"

namespace privdrop {
namespace {

constexpr size_t kCopyBufferBytes = 65536;
constexpr size_t kSpliceChunkBytes = 1 << 20;
constexpr int kReadsPerRound = 16;
// Once the worker is gone its pipes hold at most what it wrote before; a descendant that escaped
// the kill could write on forever, so even this last look is bounded.
constexpr int kDrainReadsAfterExit = 1024;

error::Error rootRefusal(const std::string& detail) {
  return error::Error::Plain("privdrop: refusing to run work as root: " + detail)
      .WithKind("privdrop.root_refused");
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string octal(uint32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 8);
  return std::string(buf, r.ptr);
}

// How a reaped worker ended, in the words the log has always used ("exit status 3",
// "signal: killed").
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    std::string text = descr ? descr : "signal " + std::to_string(WTERMSIG(status));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

struct Pipe {
  fd::UniqueFd read;
  fd::UniqueFd write;
};

error::Result<Pipe> makePipe(std::string_view what) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return error::Error::Sys(errno).Wrap("privdrop: " + std::string(what) + " pipe");
  }
  return Pipe{fd::UniqueFd(p[0]), fd::UniqueFd(p[1])};
}

void setNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Only fails for a bad descriptor, which these just-made pipe ends are not.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE in the calling thread for its lifetime (threads started meanwhile inherit the
// mask): writes into a pipe whose worker is gone then fail with EPIPE. A SIGPIPE left pending on
// this thread is consumed before the mask is restored, so it can never kill the daemon later.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old);
    wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    if (wasBlocked_) return;
    const timespec zero{};
    while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t set_;
  bool wasBlocked_ = false;
};

error::Result<void> writeAllBlocking(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::Sys(errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return error::Ok();
}

// The payload-in copier: `first` (already read from `in`), then the rest of `in`. A worker that
// closes descriptor 3 early (an op that takes no payload, or one that has read what it needs) is
// not a transfer failure: the copy just stops.
error::Result<void> copyPayloadIn(payload::Reader* in, std::string first, fd::UniqueFd pipe) {
  if (!first.empty()) {
    auto w = writeAllBlocking(pipe.Get(), first.data(), first.size());
    if (!w && w.error().Errno() == EPIPE) return error::Ok();
    if (!w) return w;
  }
  if (const int src = in->Fd(); src >= 0) {
    for (bool firstSplice = true;; firstSplice = false) {
      const ssize_t n =
          ::splice(src, nullptr, pipe.Get(), nullptr, kSpliceChunkBytes, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) return error::Ok();
      if (n < 0 && errno == EINVAL && firstSplice) break;  // not spliceable: copy through memory
      if (n < 0) return error::Error::Sys(errno);
      if (n == 0) return error::Ok();
    }
  }
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    auto n = in->Read(buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return error::Ok();
    auto w = writeAllBlocking(pipe.Get(), buf.data(), *n);
    if (!w && w.error().Errno() == EPIPE) return error::Ok();
    if (!w) return w;
  }
}

// The two payload relays, each on its own thread, started only when there is something to move:
// most requests carry no payload and most ops answer without bytes, and a thread per request and
// direction is a measurable part of a worker's round trip. Each reports one result; Join waits
// for both.
class Relays {
 public:
  Relays(payload::Reader* in, payload::Starter* out) : in_(in), out_(out) {}
  ~Relays() { Join(); }
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  // Copies the request's payload into `pipe` (descriptor 3's write end). The first read happens
  // here, so that an empty payload just closes the pipe; the rest is copied on a thread.
  void StartIn(fd::UniqueFd pipe) {
    if (in_ == nullptr) return;
    std::string first;
    if (in_->Fd() < 0) {
      first.resize(kCopyBufferBytes);
      auto n = in_->Read(first);
      if (!n) {
        record(inResult_, std::move(n.error()));
        return;
      }
      if (*n == 0) return;
      first.resize(*n);
    }
    start(inThread_, inResult_, [this, first = std::move(first), pipe = std::move(pipe)]() mutable {
      return copyPayloadIn(in_, std::move(first), std::move(pipe));
    });
  }

  // Relays the framed byte response from `pipe` (descriptor 4's read end) into the sink.
  void StartOut(fd::UniqueFd pipe) {
    start(outThread_, outResult_,
          [this, pipe = std::move(pipe)]() { return payload::Relay(out_, pipe.Get()); });
  }

  void Join() {
    if (inThread_.joinable()) inThread_.join();
    if (outThread_.joinable()) outThread_.join();
  }

  // The first failure to arrive, if any; only after Join.
  const std::optional<error::Error>& FirstFailure() const {
    if (inResult_.err && (!outResult_.err || inResult_.order < outResult_.order)) {
      return inResult_.err;
    }
    return outResult_.err;
  }

 private:
  struct Result {
    std::optional<error::Error> err;
    int order = 0;
  };

  void record(Result& slot, std::optional<error::Error> err) {
    slot.err = std::move(err);
    slot.order = ++arrivals_;
  }

  template <class Fn>
  void start(std::thread& thread, Result& slot, Fn fn) {
    try {
      thread = std::thread([this, &slot, fn = std::move(fn)]() mutable {
        auto r = fn();
        record(slot, r ? std::nullopt : std::optional<error::Error>(std::move(r.error())));
      });
    } catch (const std::system_error& e) {
      record(slot, error::Error::Plain(std::string("starting a relay thread: ") + e.what()));
    }
  }

  payload::Reader* in_;
  payload::Starter* out_;
  std::atomic<int> arrivals_{0};
  Result inResult_;
  Result outResult_;
  std::thread inThread_;
  std::thread outThread_;
};

// The conversation with one worker over its standard streams, multiplexed on the calling thread:
// stdout is read into a bounded buffer, stderr into the 8192-byte capture (the rest discarded, so
// the worker never blocks on it), stdin written without blocking, and the run context and the
// worker's exit watched throughout. When the run context ends the process group is killed.
class Exchange {
 public:
  // `payloadOut` is descriptor 4's read end: watched here until the worker writes to it (then
  // handed to the payload-out relay) or closes it unused.
  Exchange(const ctx::Context& runCtx, pid_t pid, int pidFD, fd::UniqueFd in, fd::UniqueFd out,
           fd::UniqueFd err, fd::UniqueFd payloadOut, Relays& relays)
      : ctx_(runCtx),
        pid_(pid),
        pidFD_(pidFD),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        payloadOut_(std::move(payloadOut)),
        relays_(relays) {}

  // One line from stdout, without its line feed (a carriage return before it dropped); a last
  // line without a line feed counts. Errors: "EOF", "message exceeds %d bytes", the run context's
  // error, a read error.
  error::Result<std::string> ReadLine(size_t limit) {
    for (;;) {
      const size_t pos = outBuf_.find('\n', scanned_);
      if (pos != std::string::npos) {
        if (pos > limit) return exceeds(limit);
        std::string line = outBuf_.substr(0, pos);
        outBuf_.erase(0, pos + 1);
        scanned_ = 0;
        return dropCR(std::move(line));
      }
      scanned_ = outBuf_.size();
      if (outBuf_.size() > limit) return exceeds(limit);
      if (ctxErr_) return *ctxErr_;
      if (readErr_) return *readErr_;
      if (outEOF_) {
        if (outBuf_.empty()) return error::Error::Plain("EOF");
        std::string line = std::move(outBuf_);
        outBuf_.clear();
        scanned_ = 0;
        return dropCR(std::move(line));
      }
      poll(limit + 1, false);
    }
  }

  // Writes all of `data` to the worker's stdin.
  error::Result<void> Write(std::string_view data, size_t stdoutCap) {
    while (!data.empty()) {
      if (ctxErr_) return *ctxErr_;
      const ssize_t n = ::write(in_.Get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return error::Error::Sys(errno);
      poll(stdoutCap, true);
    }
    return error::Ok();
  }

  void CloseStdin() { in_.Reset(); }

  // SIGKILL to the worker's process group (and to the worker itself, should it have left the
  // group). Safe until it is reaped: the zombie keeps its pid and group id reserved.
  void Kill() {
    if (killed_) return;
    killed_ = true;
    ::kill(-pid_, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, pidFD_, SIGKILL, nullptr, 0);
  }

  // Discards the rest of stdout, finishes the stderr capture and waits until the worker exits
  // (killed when the run context ends); then reaps it and returns its wait status. Fails only
  // when the status is lost (SIGCHLD ignored by the process, or another waiter took it), which
  // must never pass for a clean exit.
  error::Result<int> Finish() {
    discardOut_ = true;
    outBuf_.clear();
    while (!(outEOF_ && errEOF_ && exited_)) poll(0, false);
    if (payloadOut_) {
      // Bytes written just before the exit are still in the pipe.
      pollfd p{payloadOut_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) onPayloadOut(p.revents);
    }
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) return status;
      if (errno != EINTR) return error::Error::Sys(errno).Wrap("waitpid");
    }
  }

  const std::string& Stderr() const { return errBuf_; }

 private:
  static error::Error exceeds(size_t limit) {
    return error::Error::Plain("message exceeds " + std::to_string(limit) + " bytes");
  }
  static std::string dropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // One round of waiting. stdout is read only while its buffer holds at most `stdoutCap` bytes
  // (always in discard mode); stdin is watched for room when `wantIn`.
  void poll(size_t stdoutCap, bool wantIn) {
    pollfd fds[16];
    nfds_t n = 0;
    int outIdx = -1;
    int errIdx = -1;
    int pidIdx = -1;
    int payloadIdx = -1;
    outCap_ = stdoutCap;
    if (!outEOF_ && (discardOut_ || outBuf_.size() <= stdoutCap)) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out_.Get(), POLLIN, 0};
    }
    if (!errEOF_) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err_.Get(), POLLIN, 0};
    }
    if (wantIn && in_) {
      // Room on stdin needs no handling here: the writer simply tries again.
      fds[n++] = {in_.Get(), POLLOUT, 0};
    }
    if (!exited_) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidFD_, POLLIN, 0};
    }
    if (payloadOut_) {
      payloadIdx = static_cast<int>(n);
      fds[n++] = {payloadOut_.Get(), POLLIN, 0};
    }
    int timeoutMs = -1;
    if (!killed_) {
      for (const pollfd& p : ctx_.PollFds()) {
        if (n < std::size(fds)) fds[n++] = p;
      }
      timeoutMs = ctx_.PollTimeoutMs();
    }
    const int r = ::poll(fds, n, timeoutMs);
    if (r < 0 && errno != EINTR) {
      // Only EFAULT/EINVAL/ENOMEM: give up on the worker rather than spin.
      if (!readErr_) readErr_ = error::Error::Sys(errno).Wrap("poll");
      Kill();
    }
    if (!killed_ && ctx_.Done()) {
      ctxErr_ = ctx_.Err();
      Kill();
    }
    if (r <= 0) return;
    if (outIdx >= 0 && fds[outIdx].revents != 0) readOut();
    if (errIdx >= 0 && fds[errIdx].revents != 0) readErr();
    if (payloadIdx >= 0 && fds[payloadIdx].revents != 0) onPayloadOut(fds[payloadIdx].revents);
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) onExit();
  }

  // Data on descriptor 4: a byte response has begun, and the relay takes the pipe from here (it
  // reads the head itself). An end without data: no byte response, nothing to start.
  void onPayloadOut(short revents) {
    if ((revents & POLLIN) != 0) {
      relays_.StartOut(std::move(payloadOut_));
    } else {
      payloadOut_.Reset();
    }
  }

  // The worker is gone, so whatever it wrote is already in the pipes: take it without waiting
  // for an end of stream that a leftover descendant holding the pipe could delay forever, and
  // kill such descendants.
  void onExit() {
    exited_ = true;
    ::kill(-pid_, SIGKILL);
    if (!outEOF_) readOut(kDrainReadsAfterExit);
    if (!errEOF_) readErr(kDrainReadsAfterExit);
    outEOF_ = true;
    errEOF_ = true;
  }

  // At most `maxReads` reads, then back to poll: a worker that writes without pause must not
  // keep this thread from its deadline. stdout is not read past the current cap (discard mode
  // has none).
  void readOut(int maxReads = kReadsPerRound) {
    char scratch[kCopyBufferBytes];
    for (int i = 0; i < maxReads; ++i) {
      ssize_t n;
      if (discardOut_) {
        n = ::read(out_.Get(), scratch, sizeof scratch);
      } else {
        if (outBuf_.size() > outCap_) return;
        const size_t old = outBuf_.size();
        outBuf_.resize(old + kCopyBufferBytes);
        n = ::read(out_.Get(), outBuf_.data() + old, kCopyBufferBytes);
        outBuf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      }
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 && !readErr_) readErr_ = error::Error::Sys(errno);
      outEOF_ = true;
      return;
    }
  }

  void readErr(int maxReads = kReadsPerRound) {
    char scratch[kCopyBufferBytes];
    for (int i = 0; i < maxReads; ++i) {
      const ssize_t n = ::read(err_.Get(), scratch, sizeof scratch);
      if (n > 0) {
        const size_t room = kMaxStderrBytes - errBuf_.size();
        errBuf_.append(scratch, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      errEOF_ = true;
      return;
    }
  }

  const ctx::Context& ctx_;
  pid_t pid_;
  int pidFD_;
  fd::UniqueFd in_;
  fd::UniqueFd out_;
  fd::UniqueFd err_;
  fd::UniqueFd payloadOut_;
  Relays& relays_;
  std::string outBuf_;
  size_t outCap_ = 0;
  size_t scanned_ = 0;
  std::string errBuf_;
  bool discardOut_ = false;
  bool outEOF_ = false;
  bool errEOF_ = false;
  bool exited_ = false;
  bool killed_ = false;
  std::optional<error::Error> ctxErr_;
  std::optional<error::Error> readErr_;
};

}  // namespace

error::Result<void> Validate(const Identity& id) {
  if (id.UID == 0 || id.GID == 0) {
    return rootRefusal("uid=" + num(id.UID) + " gid=" + num(id.GID) +
                       " user=" + error::Quote(id.User));
  }
  if (std::find(id.Groups.begin(), id.Groups.end(), 0U) != id.Groups.end()) {
    return rootRefusal("supplementary group 0 requested for " + error::Quote(id.User));
  }
  if (id.User.empty()) return error::Error::Plain("privdrop: identity has no username");
  return error::Ok();
}

error::Result<void> VerifyHandshake(const Identity& id, const Handshake& hs) {
  if (hs.UID == 0 || hs.EUID == 0 || hs.GID == 0 || hs.EGID == 0) {
    return rootRefusal("worker reported uid=" + num(hs.UID) + " euid=" + num(hs.EUID) +
                       " gid=" + num(hs.GID) + " egid=" + num(hs.EGID));
  }
  if (hs.UID != id.UID || hs.EUID != id.UID) {
    return error::Error::Plain("privdrop: worker identity mismatch: wanted uid " + num(id.UID) +
                               " for " + error::Quote(id.User) +
                               ", worker reports uid=" + num(hs.UID) + " euid=" + num(hs.EUID));
  }
  if (hs.GID != id.GID || hs.EGID != id.GID) {
    return error::Error::Plain("privdrop: worker identity mismatch: wanted gid " + num(id.GID) +
                               " for " + error::Quote(id.User) +
                               ", worker reports gid=" + num(hs.GID) + " egid=" + num(hs.EGID));
  }
  if (std::find(hs.Groups.begin(), hs.Groups.end(), 0U) != hs.Groups.end()) {
    return rootRefusal("worker kept supplementary group 0");
  }
  return error::Ok();
}

std::vector<std::string> Spawner::workerEnv(const Identity& id) const {
  std::vector<std::string> env;
  env.reserve(7 + Env.size());
  env.emplace_back("PATH=/usr/bin:/bin");
  env.push_back("HOME=" + (id.Home.empty() ? std::string("/") : id.Home));
  env.push_back("USER=" + id.User);
  env.push_back("LOGNAME=" + id.User);
  env.emplace_back("LANG=C.UTF-8");
  env.emplace_back("SHELL=/sbin/nologin");
  // Read-only use of the environment; the daemon never changes its own.
  if (const char* tmp = ::getenv("TMPDIR"); tmp != nullptr)
    env.push_back(std::string("TMPDIR=") + tmp);
  env.insert(env.end(), Env.begin(), Env.end());
  return env;
}

error::Result<Outcome> Spawner::Run(const ctx::Context& c, Job job) const {
  const Identity& id = job.Identity;
  if (auto v = Validate(id); !v) return std::unexpected(std::move(v.error()));
  if (job.Workdir.empty() || job.Workdir[0] != '/') {
    return error::Error::Plain("privdrop: working directory " + error::Quote(job.Workdir) +
                               " is not absolute");
  }
  if (ExePath.empty()) return error::Error::Plain("privdrop: no worker executable configured");
  if (c.Done()) return c.Err();

  const auto timeout = Timeout.count() > 0 ? Timeout : std::chrono::nanoseconds(kDefaultTimeout);
  const ctx::Context runCtx =
      c.WithTimeout(std::chrono::duration_cast<ctx::Clock::duration>(timeout));
  const size_t maxResponse = MaxResponseBytes > 0 ? MaxResponseBytes : kDefaultMaxResponseBytes;
  const std::shared_ptr<logging::Logger> log = Logger ? Logger : logging::Default();

  std::vector<std::string> args;
  args.reserve(PreArgs.size() + 6);
  args.push_back(ExePath);
  args.insert(args.end(), PreArgs.begin(), PreArgs.end());
  args.emplace_back("--worker");
  args.emplace_back("--spawned");
  args.push_back("--expect-uid=" + num(id.UID));
  args.push_back("--expect-gid=" + num(id.GID));
  args.push_back("--umask=" + octal(Umask != 0 ? Umask : kDefaultUmask));
  const std::vector<std::string> env = workerEnv(id);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::vector<gid_t> groups(id.Groups.begin(), id.Groups.end());

  SigpipeBlocked sigpipeBlocked;
  auto stdinPipe = makePipe("stdin");
  if (!stdinPipe) return std::unexpected(std::move(stdinPipe.error()));
  auto stdoutPipe = makePipe("stdout");
  if (!stdoutPipe) return std::unexpected(std::move(stdoutPipe.error()));
  auto payloadInPipe = makePipe("payload-in");
  if (!payloadInPipe) return std::unexpected(std::move(payloadInPipe.error()));
  auto payloadOutPipe = makePipe("payload-out");
  if (!payloadOutPipe) return std::unexpected(std::move(payloadOutPipe.error()));
  auto stderrPipe = makePipe("stderr");
  if (!stderrPipe) return std::unexpected(std::move(stderrPipe.error()));
  setNonblocking(stdinPipe->write.Get());
  setNonblocking(stdoutPipe->read.Get());
  setNonblocking(stderrPipe->read.Get());

  ChildPlan plan;
  plan.path = ExePath.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.workdir = job.Workdir.c_str();
  plan.uid = id.UID;
  plan.gid = id.GID;
  plan.groups = groups.data();
  plan.groupCount = groups.size();
  plan.childFds[kStdinFd] = stdinPipe->read.Get();
  plan.childFds[kStdoutFd] = stdoutPipe->write.Get();
  plan.childFds[kStderrFd] = stderrPipe->write.Get();
  plan.childFds[kPayloadInFd] = payloadInPipe->read.Get();
  plan.childFds[kPayloadOutFd] = payloadOutPipe->write.Get();
  auto started = Spawn(plan);
  if (!started) {
    return std::move(started.error())
        .Wrap("privdrop: spawn as " + id.User + "(uid " + num(id.UID) + ") failed");
  }
  const pid_t pid = started->pid;
  const std::string pidText = std::to_string(pid);
  // The worker holds its ends now; ours must go, or no stream would ever end.
  stdinPipe->read.Reset();
  stdoutPipe->write.Reset();
  stderrPipe->write.Reset();
  payloadInPipe->read.Reset();
  payloadOutPipe->write.Reset();

  Relays relays(job.PayloadIn, job.PayloadOut);
  relays.StartIn(std::move(payloadInPipe->write));
  Exchange ex(runCtx, pid, started->pidfd.Get(), std::move(stdinPipe->write),
              std::move(stdoutPipe->read), std::move(stderrPipe->read),
              std::move(payloadOutPipe->read), relays);
  std::optional<error::Error> failure;

  // The exchange: handshake, request, response. A failed exchange ends the worker at once: it has
  // nothing more to do, and one that lied about its identity gets no further time at all.
  Handshake hs;
  std::string response;
  std::optional<OpFailure> opFailure;
  if (!failure) {
    auto line = ex.ReadLine(kMaxHandshakeBytes);
    if (!line) {
      failure = std::move(line.error()).Wrap("privdrop: no handshake from worker " + pidText);
    } else if (auto h = DecodeHandshake(*line); !h) {
      failure = std::move(h.error()).Wrap("privdrop: unparseable handshake from worker " + pidText);
    } else if (auto v = VerifyHandshake(id, *h); !v) {
      failure = std::move(v.error());
    } else {
      hs = std::move(*h);
    }
  }
  if (!failure) {
    job.Request.push_back('\n');
    auto w = ex.Write(job.Request, maxResponse + 1);
    ex.CloseStdin();
    if (!w) failure = std::move(w.error()).Wrap("privdrop: writing request to worker " + pidText);
  }
  if (!failure) {
    auto line = ex.ReadLine(maxResponse);
    if (!line) {
      failure = std::move(line.error()).Wrap("privdrop: no response from worker " + pidText);
    } else if (line->starts_with(kOpFailurePrefix)) {
      auto f = DecodeOpFailure(*line);
      if (!f) {
        failure =
            std::move(f.error()).Wrap("privdrop: unparseable op failure from worker " + pidText);
      } else {
        opFailure = std::move(*f);
      }
    } else {
      response = std::move(*line);
    }
  }
  if (failure) ex.Kill();
  ex.CloseStdin();
  const error::Result<int> reaped = ex.Finish();
  relays.Join();
  started->pidfd.Reset();

  if (!failure && !reaped) {
    failure = reaped.error().Wrap("privdrop: worker " + pidText + " could not be reaped");
  }
  const int status = reaped ? *reaped : 0;  // read only when reaped
  if (!failure && opFailure) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOpFailed) {
      failure = opFailure->ToError();
    } else {
      failure = error::Error::Plain("privdrop: worker " + pidText +
                                    " reported a failed op but ended with " + statusText(status));
    }
  }
  if (!failure && relays.FirstFailure()) {
    failure = relays.FirstFailure()->Wrap("privdrop: payload transfer for worker " + pidText);
  }
  if (failure) {
    log->Error("file manager worker failed", {{"pid", static_cast<long>(pid)},
                                              {"account", id.User},
                                              {"uid", id.UID},
                                              {"err", *failure},
                                              {"stderr", ex.Stderr()}});
    return std::move(*failure);
  }
  if (!exitedCleanly(status)) {
    return error::Error::Plain("privdrop: worker " + pidText + " exited badly: " +
                               statusText(status) + " (stderr: " + ex.Stderr() + ")");
  }
  Outcome outcome;
  outcome.PID = pid;
  outcome.Handshake = std::move(hs);
  outcome.Response = std::move(response);
  return outcome;
}

}  // namespace privdrop
