// ops: the closed set of operations, the registry through which a worker finds an op's handler,
// the handler contract, and the mapping of any failure to what the panel sees (ClientError).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "error/error.h"
#include "service/ops/errcode.h"
#include "service/payload/stream.h"

namespace ops {

using Op = std::string;

// The closed op set, in the order of its definition.
inline constexpr std::array<std::string_view, 28> kAllOps = {
    "list",          "dirs",          "stat",         "text-load",    "text-save",
    "upload",        "download",      "thumb",        "preview",      "preview-video",
    "image-plan",    "image-edit",    "mkdir",        "newfile",      "rename",
    "transfer",      "delete",        "quota",        "chmod",        "trash-list",
    "trash-restore", "trash-purge",   "upload-init",  "upload-chunk", "upload-finish",
    "upload-gc",     "zip",           "unzip"};

bool IsKnownOp(std::string_view op);
// The per-account folders the daemon provisions before spawning a worker for these ops.
inline bool IsThumbnailCacheOp(std::string_view op) { return op == "thumb"; }
inline bool IsTrashOp(std::string_view op) { return op == "delete"; }
inline bool IsUploadsOp(std::string_view op) { return op == "upload-init"; }

// A coded error: code + user sentence. The record of an op family. Its text is code + ": " +
// message; `causeInText` families (image editing, previews, thumbnails) append the cause's text.
error::Error Coded(std::string_view code, std::string message);
error::Error Coded(std::string_view code, std::string message, error::Error cause,
                   bool causeInText = false);

inline constexpr std::string_view kGenericClientMessage = "The operation could not be completed.";

// What the panel sees of a failure: the outermost coded error's code and sentence when the code
// is in the table (a sentence that is empty or holds CR, LF or NUL becomes the generic one),
// otherwise FM_E_INTERNAL with the generic sentence.
std::pair<std::string, std::string> ClientError(const error::Error* err);

// One operation. `args` is the raw JSON arguments (possibly empty), `in` the request's byte
// payload, `out` the byte-response sink. Returns the result JSON object (empty means "{}").
class Handler {
 public:
  virtual ~Handler() = default;
  virtual error::Result<std::string> Run(const ctx::Context& c, std::string_view args,
                                         payload::Reader& in, payload::Starter& out) = 0;
};

struct Request {
  std::string Op;
  std::string Args;  // raw JSON, empty when absent
};

class Registry {
 public:
  error::Result<void> Register(std::string_view op, std::shared_ptr<Handler> handler);
  error::Result<std::string> Handle(const ctx::Context& c, const Request& req, payload::Reader& in,
                                    payload::Starter& out) const;

 private:
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers_;
};

// What a verified capability grants.
struct Grant {
  std::string Account;
  std::string HomeRoot;
  std::vector<Op> Ops;
  int64_t IssuedAt = 0;
  int64_t ExpireAt = 0;
  std::string Operator;
};

class CapabilityVerifier {
 public:
  virtual ~CapabilityVerifier() = default;
  virtual error::Result<Grant> VerifyCapability(const ctx::Context& c, std::string_view capability,
                                                std::string_view op) const = 0;
};

class DenyAllCapabilities final : public CapabilityVerifier {
 public:
  error::Result<Grant> VerifyCapability(const ctx::Context&, std::string_view,
                                        std::string_view) const override;
};

// Expiry of deleted items (5 days) and of upload sessions (24 hours), in whole seconds.
bool TrashExpired(int64_t stampSeconds, int64_t nowSeconds);
bool UploadExpired(int64_t stampSeconds, int64_t nowSeconds);

}  // namespace ops
