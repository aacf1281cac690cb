// payload: the framing of byte responses between a worker and the daemon. A worker that answers
// with bytes declares a Head (content type, exact length, op result) as one JSON line on
// descriptor 4, then writes exactly that many bytes. The daemon's Relay reads the head, checks it
// again (the worker is not trusted), hands it to the HTTP response and copies the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "fd/unique_fd.h"
#include "service/payload/stream.h"

namespace payload {

inline constexpr size_t kMaxResultBytes = 65536;
inline constexpr size_t kMaxHeadLineBytes = 131072;
inline constexpr size_t kRelayBufferBytes = 65536;

struct Head {
  std::string ContentType;  // "content_type"
  int64_t ContentLength = 0;  // "content_length"
  std::string Result;  // "op_result": raw JSON, an object
};

// Checks a head in the order of the framing rules; the first violation is returned.
error::Result<void> Validate(const Head& head);

// What a handler calls to begin a byte response on `writer` (which may be null).
error::Result<void> Start(Writer* writer, const Head& head);

// The worker-side sink on descriptor 4. It does not count bytes: the daemon enforces the length.
class PipeSink final : public Starter {
 public:
  explicit PipeSink(int fd) : fd_(fd) {}  // borrowed
  error::Result<void> StartPayload(const Head& head) override;
  error::Result<size_t> Write(std::string_view data) override;
  int Fd() const override { return started_ ? fd_ : -1; }
  std::string TypeName() const override { return "*payload.PipeSink"; }
  bool Started() const { return started_; }

 private:
  int fd_;
  bool started_ = false;
};

// Daemon side: reads the framed response from `source` (descriptor 4's pipe, borrowed) and
// relays it into `destination` (the request's payload out; null discards the stream).
error::Result<void> Relay(Writer* destination, int source);

// The op result as one header-safe value: printable ASCII kept, everything else \u-escaped.
std::string EncodeResult(std::string_view json);

// The head as one compact JSON line without its line feed.
error::Result<std::string> EncodeHead(const Head& head);

}  // namespace payload
