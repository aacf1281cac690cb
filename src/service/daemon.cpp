#include "service/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdint>
#include <thread>

#include "fd/unique_fd.h"
#include "service/runop.h"

namespace service {
namespace {

constexpr std::chrono::seconds kLongestWorkerTimeout{std::chrono::hours(24 * 365 * 100)};

error::Result<std::string> ownExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return error::Error::Sys(errno).Wrap("readlink /proc/self/exe");
  if (static_cast<size_t>(n) >= sizeof buf) return error::Error::Sys(ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

error::Result<std::unique_ptr<Daemon>> Daemon::New(
    config::Config cfg, std::shared_ptr<logging::Logger> log, std::string version,
    std::shared_ptr<ops::CapabilityVerifier> verifier) {
  const uid_t euid = ::geteuid();
  if (euid != 0) {
    return error::Error::Plain(
        "service: must run as root (euid=" + std::to_string(euid) +
        "): the daemon spawns each request as the target customer, which requires "
        "CAP_SETUID/CAP_SETGID");
  }
  auto exe = ownExecutable();
  if (!exe) {
    return std::move(exe.error()).Wrap("service: cannot determine own path for worker re-exec");
  }
  if (!verifier) {
    log->Error("no capability verifier wired; every request will be refused");
    verifier = std::make_shared<ops::DenyAllCapabilities>();
  }

  std::unique_ptr<Daemon> d(new Daemon());
  d->cfg_ = std::move(cfg);
  d->log_ = log;
  d->version_ = std::move(version);

  d->spawner_.ExePath = std::move(*exe);
  // The worker finds the configured thumbnail cache through its environment.
  d->spawner_.Env = {"OVK_FM_CACHE_ROOT=" + d->cfg_.CacheRoot};
  d->spawner_.Umask = 022;
  // The spawner counts in nanoseconds; a configured time-out of centuries would overflow that
  // and must still mean "practically unbounded", not a negative (default) one.
  d->spawner_.Timeout = std::min(d->cfg_.WorkerTimeout, kLongestWorkerTimeout);
  d->spawner_.Logger = log;

  auto layout = cachepath::Layout::New(d->cfg_.CacheRoot);
  if (layout) {
    d->cache_ = std::move(*layout);
  } else {
    log->Error("no usable thumbnail cache root; every thumbnail will be re-rendered on every request",
               {{"cache_root", d->cfg_.CacheRoot}, {"err", layout.error()}});
  }

  api::Options opts;
  opts.SocketPath = d->cfg_.SocketPath;
  opts.SocketMode = d->cfg_.SocketMode;
  opts.SocketGroup = d->cfg_.SocketGroup;
  opts.Version = d->version_;
  opts.Peer = api::PeerPolicyForGroup(d->cfg_.SocketGroup, log);
  opts.Logger = log;
  opts.Capability = std::move(verifier);
  opts.Runner = d.get();
  auto server = api::Server::New(std::move(opts));
  if (!server) return std::unexpected(std::move(server.error()));
  d->server_ = std::move(*server);
  return d;
}

error::Result<void> Daemon::Run() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  fd::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!signals) return error::Error::Sys(errno).Wrap("service: signalfd");

  // The one-slot queue that carries Serve's result. Shared with the serving thread, which may
  // outlive this call when the drain times out.
  struct Slot {
    fd::UniqueFd ready;
    std::optional<error::Result<void>> result;
  };
  auto slot = std::make_shared<Slot>();
  slot->ready.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!slot->ready) return error::Error::Sys(errno).Wrap("service: eventfd");
  std::thread serveThread([slot, server = server_.get()] {
    slot->result = server->Serve();
    const uint64_t one = 1;
    // Writing 1 to a fresh eventfd cannot fail.
    [[maybe_unused]] ssize_t n = ::write(slot->ready.Get(), &one, sizeof one);
  });

  log_->Info("file manager daemon listening",
             {{"socket", server_->SocketPath()}, {"version", version_}});

  pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {slot->ready.Get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // cannot wait any more: shut down as after a signal
    if (fds[0].revents != 0 || fds[1].revents != 0) break;
  }

  if ((fds[1].revents & POLLIN) != 0 && (fds[0].revents & POLLIN) == 0) {
    serveThread.join();
    return std::move(*slot->result);
  }

  // Later SIGTERM or SIGINT stay blocked and queued on the signal descriptor: they do not
  // shorten the drain.
  log_->Info("shutting down; draining in-flight requests");
  auto down = server_->Shutdown(ctx::Context::Background().WithTimeout(kDrainTimeout));
  if (!down) {
    log_->Error("graceful shutdown did not complete", {{"err", down.error()}});
    // Serve may still be waiting on the requests that did not finish; the process exits and
    // its workers die with it through their parent-death signal.
    serveThread.detach();
    return std::move(down.error());
  }
  serveThread.join();
  log_->Info("stopped cleanly");
  return error::Ok();
}

error::Result<std::string> Daemon::RunOp(const ctx::Context& c, const ops::Grant* grant,
                                         std::string_view op, std::string_view args,
                                         payload::Reader& in, payload::Starter& out) {
  const Dispatch d{&cfg_, log_, &spawner_, cache_ ? &*cache_ : nullptr};
  return service::RunOp(d, c, grant, op, args, in, out);
}

}  // namespace service
