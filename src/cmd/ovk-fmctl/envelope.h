// envelope: the daemon's JSON answer, read piece by piece as it arrives. It is parsed as a stream
// (no document is built, so an answer of any size costs a few buffers) to learn whether it says
// "ok", and its "error" code and message when it does not; meanwhile it is copied to the output
// unchanged or re-indented for a person to read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"

namespace fmctl {

struct EnvelopeSummary {
  bool HasOK = false;  // a top-level "ok" member was seen
  bool OK = false;
  std::string Code;     // "error"."code"
  std::string Message;  // "error"."message"
};

class EnvelopeStream {
 public:
  // Writes to `outFD` (borrowed); `pretty` re-indents, otherwise the bytes pass through as sent.
  EnvelopeStream(int outFD, bool pretty);
  EnvelopeStream(EnvelopeStream&&) noexcept;
  ~EnvelopeStream();

  // The next piece of the answer. Fails when the bytes so far are not JSON.
  error::Result<void> Feed(std::string_view bytes);
  // The end of the answer: it must have been one complete JSON value.
  error::Result<EnvelopeSummary> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes all of `data` to `fd`, waiting out a descriptor that is not ready.
error::Result<void> WriteAll(int fd, std::string_view data);

}  // namespace fmctl
