// The byte response of one op request: the sink handed to RunOp as payload out. The spawner's
// relay declares the head (turned into HTTP headers and status 200) and then writes the bytes,
// or splices them straight into the socket and reports the count. The declared length is
// enforced here: a worker cannot make the daemon send more than it declared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "service/api/internal/http.h"
#include "service/payload/payload.h"

namespace api {

// Named as the wire contract names it. Used by one thread at a time (the relay while RunOp
// runs, then the request thread).
class responsePayload final : public payload::Starter {
 public:
  explicit responsePayload(Response& w) : w_(w) {}

  error::Result<void> StartPayload(const payload::Head& head) override;
  error::Result<size_t> Write(std::string_view data) override;
  // No error when nothing was started or every declared byte was delivered.
  error::Result<void> Finish() const;

  int Fd() const override { return started_ ? w_.Fd() : -1; }
  std::string TypeName() const override { return "*api.responsePayload"; }
  void CountSpliced(size_t n) override { written_ += static_cast<int64_t>(n); }

  bool Started() const { return started_; }
  int64_t Declared() const { return declared_; }
  int64_t Written() const { return written_; }

 private:
  Response& w_;
  bool started_ = false;
  int64_t declared_ = 0;
  int64_t written_ = 0;
};

}  // namespace api
