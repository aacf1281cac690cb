/*
 * Runs one op handler with an empty input payload and turns its result into a HandlerOutcome for a
 * test.
 */
#include "support/handler_run.h"

#include <boost/json/parse.hpp>
#include <tuple>

namespace testsupport {

HandlerOutcome RunHandler(ops::Handler& h, std::string_view args, payload::Starter& out,
                          const ctx::Context& c) {
  payload::EmptyReader in;
  auto r = h.Run(c, args, in, out);
  HandlerOutcome o;
  // On failure ok stays false, v stays null, and code and message are what ClientError gives.
  if (!r) {
    std::tie(o.code, o.message) = ops::ClientError(&r.error());
    o.text = r.error().Text();
    o.chain = r.error().Chain();
    return o;
  }
  o.ok = true;
  o.v = boost::json::parse(*r);
  return o;
}

}  // namespace testsupport
