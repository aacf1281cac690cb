// The op runner the API server hands every verified request to (the daemon).
#pragma once

#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "error/error.h"
#include "service/ops/ops.h"
#include "service/payload/stream.h"

namespace api {

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `op` for `grant` (null when there is none). `args` is the raw JSON arguments, possibly
  // empty. `in` is the request's byte payload; `out` receives a byte response (its head first).
  // Returns the op's result JSON. Called on the request's thread; many run at once.
  virtual error::Result<std::string> RunOp(const ctx::Context& c, const ops::Grant* grant,
                                           std::string_view op, std::string_view args,
                                           payload::Reader& in, payload::Starter& out) = 0;
};

}  // namespace api
