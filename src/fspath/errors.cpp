/*
 * Builds this layer's coded errors, each tagged with kind "fspath", and reads their code or name
 * rule back from any error chain.
 */
#include "fspath/errors.h"

namespace fspath {

error::Error Error(std::string_view code, std::string_view message) {
  return error::Error::Coded(std::string(code), std::string(message))
      .WithKind(std::string(kErrorKind));
}

error::Error Error(std::string_view code, std::string_view message, error::Error cause) {
  return error::Error::Coded(std::string(code), std::string(message))
      .WithKind(std::string(kErrorKind))
      .WithCause(std::move(cause));
}

error::Error RuleError(std::string_view rule, std::string_view message) {
  return error::Error::Coded(std::string(kBadName), std::string(message))
      .WithKind(std::string(kErrorKind))
      .WithDetail("rule", std::string(rule));
}

std::string CodeOf(const error::Error& err) {
  // Find searches from the outermost link, so an error wrapped by other layers is still found;
  // without one the result is an empty string.
  const error::Error* e = err.Find(kErrorKind);
  return e == nullptr ? std::string() : e->Code();
}

std::string RuleOf(const error::Error& err) {
  const error::Error* e = err.Find(kErrorKind);
  return e == nullptr ? std::string() : std::string(e->Detail("rule"));
}

}  // namespace fspath
