/*
 * Enforces the declared length of an op's byte response: StartPayload sends the head once and
 * records the length, Write refuses chunks that would pass it, and Finish reports a shortfall.
 */
#include "service/api/internal/payloadout.h"

namespace api {

error::Result<void> responsePayload::StartPayload(const payload::Head& head) {
  if (started_) {
    return error::Error::Plain("api: the payload head was declared twice on one response");
  }
  if (auto v = payload::Validate(head); !v) return v;
  w_.SetHeader("Content-Type", head.ContentType);
  w_.SetHeader("X-Fm-Op-Result", payload::EncodeResult(head.Result));
  w_.SetHeader("X-Content-Type-Options", "nosniff");
  w_.SetHeader("Cache-Control", "private, no-store");
  declared_ = head.ContentLength;
  started_ = true;
  return w_.WriteHeader(200, head.ContentLength);
}

error::Result<size_t> responsePayload::Write(std::string_view data) {
  if (!started_) {
    return error::Error::Plain(
        "api: payload bytes were written before the response head was declared");
  }
  // The whole chunk is checked before any byte goes out: with 10 declared and 8 written, a 3-byte
  // chunk fails and none of it is sent.
  if (written_ + static_cast<int64_t>(data.size()) > declared_) {
    return error::Error::Plain("api: the operation wrote more than the " +
                               std::to_string(declared_) + " bytes it declared");
  }
  auto n = w_.Write(data);
  if (!n) return n;
  written_ += static_cast<int64_t>(*n);
  return n;
}

error::Result<void> responsePayload::Finish() const {
  // Bytes counted through CountSpliced are part of this comparison too.
  if (!started_ || written_ == declared_) return error::Ok();
  return error::Error::Plain("api: the payload delivered " + std::to_string(written_) + " of the " +
                             std::to_string(declared_) + " bytes it declared");
}

}  // namespace api
