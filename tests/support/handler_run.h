// testsupport::RunHandler: runs one op handler the way the worker does (empty payload in) and
// keeps what a test checks: the result JSON, or what the panel would see of the failure
// (ClientError) with the technical text and the whole chain for the log.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "service/ops/ops.h"
#include "service/payload/stream.h"

namespace testsupport {

struct HandlerOutcome {
  bool ok = false;
  boost::json::value v;  // the result, when ok
  std::string code, message, text, chain;
};

HandlerOutcome RunHandler(ops::Handler& h, std::string_view args, payload::Starter& out,
                          const ctx::Context& c = ctx::Context::Background());

}  // namespace testsupport
