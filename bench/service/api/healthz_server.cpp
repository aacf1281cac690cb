// The socket API server alone, for load runs of its request path: api::Server on a Unix socket
// with the default (deny-all) verifier and no runner, serving until SIGTERM or SIGINT. The
// health endpoint goes through the same wrapper (request id, peer check, envelope) as every
// request of the daemon.
//
//   healthz_server --socket=/tmp/x/fm.sock
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "ctx/ctx.h"
#include "service/api/server.h"
#include "service/logging/logging.h"

int main(int argc, char** argv) {
  std::string socketPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--socket=")) socketPath = std::string(a.substr(9));
  }
  if (socketPath.empty()) {
    std::fprintf(stderr, "usage: healthz_server --socket=PATH\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by the server's threads

  auto log = logging::Logger::New(STDERR_FILENO, "warn");
  if (!log) return 1;
  api::Options o;
  o.SocketPath = socketPath;
  o.SocketMode = 0660;
  o.Version = "bench";
  o.Peer.AllowUIDs = {::getuid()};
  o.Logger = *log;
  auto server = api::Server::New(std::move(o));
  if (!server) {
    std::fprintf(stderr, "healthz_server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::thread serve([&] {
    if (auto r = (*server)->Serve(); !r) {
      std::fprintf(stderr, "healthz_server: %s\n", r.error().Text().c_str());
    }
  });
  std::fprintf(stderr, "healthz_server: listening on %s\n", socketPath.c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  auto done = (*server)->Shutdown(ctx::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serve.join();
  return done ? 0 : 1;
}
