/*
 * Decodes one op's JSON arguments into its declared fields under the family's policy, wrapping
 * every refusal as a bad-request coded error.
 */
#include "service/ops/args.h"

#include "service/ops/ops.h"

namespace ops {

error::Result<void> DecodeArgs(std::string_view args, const jsonr::Fields& fields,
                               const ArgsPolicy& policy) {
  const std::string message(policy.message);
  if (args.empty()) {
    if (policy.refuseEmpty) {
      return Coded(kBadRequest, message, error::Error::Plain("ops: no arguments"));
    }
    return error::Ok();
  }
  // With allowTrailing set, bytes after the first JSON value are tolerated.
  auto value = policy.allowTrailing ? jsonr::ParseFirst(args) : jsonr::ParseOne(args);
  if (!value) return Coded(kBadRequest, message, std::move(value.error()));
  auto decoded = fields.Decode(*value);
  if (!decoded) return Coded(kBadRequest, message, std::move(decoded.error()));
  return error::Ok();
}

}  // namespace ops
