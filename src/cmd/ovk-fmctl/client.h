// client: one HTTP/1.1 exchange with the file manager daemon over its Unix socket. The request is
// written by hand (a head, an in-memory body prefix, then an optional payload streamed from a
// descriptor); the response is read with Boost.Beast's parser, its body handed out in pieces so
// that nothing large is ever held in memory.
//
// A Connection serves exactly one request and is not thread-safe. Every wait honours the
// optional deadline given to Dial.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"
#include "fd/unique_fd.h"

namespace fmctl {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string Method;       // "POST", "GET"
  std::string Target;       // "/v1/op"
  std::string ContentType;  // empty: no Content-Type header
  std::string Body;         // sent first (the op head)
  // Streamed after Body until its end (borrowed; -1 for none). A regular file is sent with a
  // Content-Length of its size; anything else (standard input, a pipe) chunked.
  int PayloadFD = -1;
};

struct Response {
  int Status = 0;
  std::string Reason;
  std::string ContentType;
  std::optional<uint64_t> ContentLength;  // absent for a chunked or close-delimited body
  std::string OpResult;                   // "X-Fm-Op-Result", empty when absent
  std::string RequestID;                  // "X-Request-Reference"

  // An envelope rather than a byte response: the body is JSON.
  bool IsEnvelope() const;
};

class Connection {
 public:
  // Connects to the daemon's socket at `socketPath`. With a deadline, every later step fails
  // once it has passed ("timed out").
  static error::Result<Connection> Dial(std::string_view socketPath,
                                        std::optional<Clock::time_point> deadline = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Writes the whole request. If the daemon answers before the payload is all sent (it refused
  // the request early), sending stops quietly and the answer is read as usual.
  error::Result<void> Send(const Request& request);
  // Reads up to the end of the response's header.
  error::Result<Response> ReadHeader();
  // Reads the next piece of the body into `buf`; 0 at its end. A body cut short by the daemon is
  // an error naming how much arrived.
  error::Result<size_t> ReadBody(std::span<char> buf);
  // Body bytes handed out so far.
  uint64_t BodyBytes() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace fmctl
