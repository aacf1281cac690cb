// service: the daemon. Assembles the configuration, logger, capability verifier, spawner, cache
// layout and API server (New), serves until SIGTERM or SIGINT and then drains (Run). It is the
// API server's Runner: every verified request reaches RunOp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ctx/ctx.h"
#include "error/error.h"
#include "service/api/runner.h"
#include "service/api/server.h"
#include "service/cachepath/cachepath.h"
#include "service/config/config.h"
#include "service/logging/logging.h"
#include "service/ops/ops.h"
#include "service/privdrop/privdrop.h"

namespace service {

inline constexpr std::string_view kProgramName = "ovk-filemanagerd";
inline constexpr std::string_view kVersion = "2026.08.34";
// How long a stopping daemon waits for running requests.
inline constexpr std::chrono::seconds kDrainTimeout{30};

class Daemon final : public api::Runner {
 public:
  // Builds the daemon; the socket exists once this returns. `verifier` may be null (every
  // request is then refused).
  static error::Result<std::unique_ptr<Daemon>> New(config::Config cfg,
                                                    std::shared_ptr<logging::Logger> log,
                                                    std::string version,
                                                    std::shared_ptr<ops::CapabilityVerifier> verifier);

  // Serves until SIGTERM or SIGINT (which the caller has blocked in every thread), then drains.
  // The signals must be blocked before New so that no thread of the daemon takes them.
  // The server (and so this daemon) must outlive a drain that timed out: the caller exits the
  // process after an error.
  error::Result<void> Run();

  error::Result<std::string> RunOp(const ctx::Context& c, const ops::Grant* grant,
                                   std::string_view op, std::string_view args,
                                   payload::Reader& in, payload::Starter& out) override;

  const config::Config& Cfg() const { return cfg_; }

 private:
  Daemon() = default;

  config::Config cfg_;
  std::shared_ptr<logging::Logger> log_;
  std::unique_ptr<api::Server> server_;
  privdrop::Spawner spawner_;
  std::string version_;
  std::optional<cachepath::Layout> cache_;
};

}  // namespace service
