/*
 * Maps coded error identifiers to HTTP statuses and turns any error chain into the code and
 * sentence the panel may show. It also keeps the registry that routes a request's op name to its
 * handler: Register accepts only names from kAllOps, once each, with a non-null handler. Handle
 * then reports an unknown name and a known but unregistered name as two distinct errors. The
 * expiry helpers compare whole-second stamps against fixed windows.
 */
#include "service/ops/ops.h"

#include <algorithm>

namespace ops {

// Scans a fixed table linearly; a code that is not in the table gives 0 rather than a status, so
// callers can tell an unknown code from a known one.
int StatusOfCode(std::string_view code) {
  struct Row {
    std::string_view code;
    int status;
  };
  static constexpr Row kTable[] = {
      {kBadPath, 400},         {kBadName, 400},   {kBadWidth, 400},
      {kBadRequest, 400},      {kPostTooLarge, 413}, {kUnauthenticated, 401},
      {kForbidden, 403},       {kActAsRequired, 403}, {kActAsSuspended, 403},
      {kSymlink, 403},         {kNotFound, 404},  {kExists, 409},
      {kStale, 409},           {kRace, 409},      {kTooLarge, 413},
      {kTooDeep, 422},         {kUnsupportedType, 415}, {kNoPreview, 404},
      {kQuota, 507},           {kNoSpace, 507},   {kIO, 500},
      {kEncode, 500},          {kInternal, 500},
  };
  for (const Row& r : kTable) {
    if (r.code == code) return r.status;
  }
  return 0;
}

bool IsKnownOp(std::string_view op) {
  return std::find(kAllOps.begin(), kAllOps.end(), op) != kAllOps.end();
}

error::Error Coded(std::string_view code, std::string message) {
  return error::Error::Coded(std::string(code), std::move(message));
}

error::Error Coded(std::string_view code, std::string message, error::Error cause,
                   bool causeInText) {
  auto e = error::Error::Coded(std::string(code), std::move(message)).WithCause(std::move(cause));
  if (causeInText) return std::move(e).WithCauseInText();
  return e;
}

std::pair<std::string, std::string> ClientError(const error::Error* err) {
  if (err == nullptr) return {};
  const error::Error* coded = err->FirstCoded();
  if (coded != nullptr && IsKnownCode(coded->Code())) {
    std::string message = coded->Message();
    // The view is built with an explicit length of 3 so that the NUL byte is searched for as well;
    // a plain literal would end the set at the NUL.
    if (message.empty() || message.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      message = kGenericClientMessage;
    }
    return {coded->Code(), message};
  }
  return {std::string(kInternal), std::string(kGenericClientMessage)};
}

error::Result<void> Registry::Register(std::string_view op, std::shared_ptr<Handler> handler) {
  if (!IsKnownOp(op)) {
    return error::Error::Plain("ops: " + error::Quote(op) + " is not in the closed op set");
  }
  if (!handler) {
    return error::Error::Plain("ops: refusing to register a nil handler for " + error::Quote(op));
  }
  // handlers_ is ordered with std::less<>, so contains and find take the string_view directly
  // without building a std::string first.
  if (handlers_.contains(op)) {
    return error::Error::Plain("ops: " + error::Quote(op) + " is already registered");
  }
  handlers_.emplace(std::string(op), std::move(handler));
  return error::Ok();
}

error::Result<std::string> Registry::Handle(const ctx::Context& c, const Request& req,
                                            payload::Reader& in, payload::Starter& out) const {
  if (!IsKnownOp(req.Op)) return error::Error::Plain("ops: unknown op " + error::Quote(req.Op));
  const auto it = handlers_.find(req.Op);
  if (it == handlers_.end()) {
    return error::Error::Plain("ops: op " + error::Quote(req.Op) +
                               " is in the set but has no implementation in this build");
  }
  auto result = it->second->Run(c, req.Args, in, out);
  if (!result) return result;
  // An empty handler result becomes "{}"; a non-empty one is passed on exactly as the handler
  // wrote it.
  if (result->empty()) return std::string("{}");
  return result;
}

error::Result<Grant> DenyAllCapabilities::VerifyCapability(const ctx::Context&, std::string_view,
                                                           std::string_view) const {
  // Fails on every call, whatever the context, capability or op.
  return error::Error::Plain("ops: capability verification is not wired; refusing every request");
}

bool TrashExpired(int64_t stampSeconds, int64_t nowSeconds) {
  // Expiry needs the stamp to be strictly past the 432000-second window: with now = 1000000, a
  // stamp of 568000 is kept and 567999 has expired.
  return stampSeconds < nowSeconds - 432000;
}

bool UploadExpired(int64_t stampSeconds, int64_t nowSeconds) {
  // With now = 100000, a stamp of 13600 is kept and 13599 has expired.
  return stampSeconds < nowSeconds - 86400;
}

}  // namespace ops
