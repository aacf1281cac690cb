// ovk-filemanagerd: the daemon (run as root by the service manager) and, with --worker among its
// arguments, the worker that serves one request as a hosting account.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ovk-filemanagerd/flags.h"
#include "cmd/ovk-filemanagerd/worker_ops.h"
#include "service/capability.h"
#include "service/config/config.h"
#include "service/logging/logging.h"
#include "service/privdrop/worker.h"
#include "service/service.h"

namespace {

void printErr(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(2, out.data(), out.size());
}

int runWorker(const std::vector<std::string>& args) {
  auto registry = buildWorkerRegistry();
  if (!registry) {
    printErr(registry.error().Text());
    return 1;
  }
  return privdrop::RunWorker(args, 0, 1, &*registry);
}

int runDaemon(const std::vector<std::string>& args) {
  auto flags = cmd::ParseFlags(args, stderr);
  if (!flags) return 2;
  if (flags->version) {
    std::printf("%s %s\n", std::string(service::kProgramName).c_str(),
                std::string(service::kVersion).c_str());
    return 0;
  }

  auto cfg = config::Load(flags->configPath);
  if (!cfg) {
    printErr(cfg.error().Text());
    return 1;
  }
  auto log = logging::Logger::New(2, cfg->LogLevel);
  if (!log) {
    printErr(log.error().Text());
    return 1;
  }
  struct utsname uts {};
  if (::uname(&uts) != 0) {
    printErr(
        "ovk-filemanagerd: cannot read this host's name, which every capability is verified "
        "against: " +
        error::Error::Sys(errno).Text());
    return 1;
  }
  auto verifier = service::NewCapabilityVerifier(cfg->CapabilityKeyPath, uts.nodename);
  if (!verifier) {
    printErr("ovk-filemanagerd: refusing to start: " + verifier.error().Text());
    return 1;
  }

  // SIGTERM and SIGINT are taken by Run through a signal descriptor; they must be blocked in
  // every thread, so before New starts any. Writes to a vanished peer must fail, not kill us.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto daemon = service::Daemon::New(std::move(*cfg), *log, std::string(service::kVersion),
                                     std::move(*verifier));
  if (!daemon) {
    printErr(daemon.error().Text());
    return 1;
  }
  auto run = (*daemon)->Run();
  if (!run) {
    (*log)->Error("daemon exited with an error", {{"err", run.error()}});
    // A drain that timed out leaves request threads running; leave without destroying what they
    // use. Their workers die with us through the parent-death signal.
    std::fflush(stdout);
    ::_exit(1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--worker") return runWorker(args);
  }
  return runDaemon(args);
}
