/*
 * Maps tokens to relative paths using the Base64URL rules and reports every rejected token as one
 * FM_E_BAD_PATH error.
 */
#include "fspath/token.h"

#include "fspath/errors.h"
#include "fspath/internal/rules.h"

namespace fspath {

std::string EncodeToken(std::string_view rel) { return internal::encodeBase64URL(rel); }

error::Result<std::string> DecodeToken(std::string_view token) {
  std::string rel;
  if (!internal::decodeCanonicalToken(token, rel)) return Error(kBadPath, "That path is not valid.");
  return rel;
}

}  // namespace fspath
