// RunOp: the daemon's dispatch of one verified request to a worker. It re-checks the grant
// against the configuration, finds the account's real identity in the local account files (never
// the token's uid or gid), provisions the per-account folder the op needs, and runs the op in a
// worker as that account with the grant's home as working directory. Many run at once; nothing
// mutable is shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "error/error.h"
#include "etcdb/etcdb.h"
#include "service/cachepath/cachepath.h"
#include "service/config/config.h"
#include "service/logging/logging.h"
#include "service/ops/ops.h"
#include "service/payload/stream.h"
#include "service/privdrop/privdrop.h"

namespace service {

// What RunOp needs from the daemon; everything is borrowed and read-only.
struct Dispatch {
  const config::Config* cfg;
  std::shared_ptr<logging::Logger> log;
  const privdrop::Spawner* spawner;
  const cachepath::Layout* cache;  // null when the daemon has no usable cache root
};

// Runs `op` for `grant` and returns the worker's response line (the op's result JSON). `args` is
// the raw JSON arguments, possibly empty; `in` is the request's byte payload and `out` receives a
// byte response. Errors of its own are plain (the panel sees FM_E_INTERNAL); an op failure the
// worker reported keeps its code and user sentence.
error::Result<std::string> RunOp(const Dispatch& d, const ctx::Context& c, const ops::Grant* grant,
                                 std::string_view op, std::string_view args, payload::Reader& in,
                                 payload::Starter& out);

// The account's identity from the account files: uid and primary gid from the user database, the
// groups as the primary gid followed by every group that lists the account as a member (file
// order). Refuses unparseable ids and any membership of group 0.
error::Result<privdrop::Identity> ResolveIdentity(std::string_view name, std::string_view home,
                                                  std::string_view passwdPath = etcdb::kPasswdPath,
                                                  std::string_view groupPath = etcdb::kGroupPath);

}  // namespace service
