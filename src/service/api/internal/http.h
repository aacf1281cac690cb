// The HTTP/1.1 plumbing under the socket API: one connection's socket and read buffer, the
// request as Boost.Beast's parser delivers it, its body as a byte stream, and the response that
// the handlers write straight to the socket. Private to the api module.
//
// Threads: a connection belongs to its own thread, except while an op runs: then the spawner's
// payload-in thread reads the Body and its payload-out thread writes the Response, one of each
// at a time, until RunOp returns. Sends are serialised on the connection, because a "100
// Continue" may be owed while a byte response starts.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "fd/unique_fd.h"
#include "service/payload/stream.h"

namespace api {

using Clock = std::chrono::steady_clock;

// The peer's credentials as the kernel recorded them when it connected (SO_PEERCRED).
struct PeerCred {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Beast's request parser with our own callbacks: it keeps only what the server uses of the
// header (not every field: Beast's field store also caps a field at 64 KiB, while the header as
// a whole may have 1 MiB), and puts body bytes straight into the reader's buffer.
class Parser final : public boost::beast::http::basic_parser<true> {
 public:
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  int Version() const { return version_; }
  bool ExpectContinue() const { return expectContinue_; }
  // Where the next body bytes go; Produced() counts what arrived there.
  void SetOutput(std::span<char> out) {
    out_ = out;
    produced_ = 0;
  }
  size_t Produced() const { return produced_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::string method_;
  std::string target_;
  int version_ = 0;
  bool expectContinue_ = false;
  std::span<char> out_;
  size_t produced_ = 0;
};

// A connected socket (owned) and the bytes read from it that the parser has not taken yet.
class Conn {
 public:
  Conn(fd::UniqueFd sock, std::optional<PeerCred> peer) : sock_(std::move(sock)), peer_(peer) {}

  int Fd() const { return sock_.Get(); }
  const std::optional<PeerCred>& Peer() const { return peer_; }

  std::span<const char> Buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void Consume(size_t n);

  enum class Read { Data, End, Timeout, Failed };
  // One read(2) into the buffer (which grows up to `maxBuffered` bytes), waiting at most
  // `timeout` for bytes (nullopt: no limit). The wait is the socket's own receive time-out,
  // changed only when it differs from the last one, so a kept-alive connection costs one system
  // call per read and none for a poll. End: the peer closed, or the server shut the connection's
  // reading side to close it while idle.
  Read Fill(std::optional<Clock::duration> timeout, size_t maxBuffered);

  // Sends all of `data` (no SIGPIPE). Safe from any thread.
  error::Result<void> SendAll(std::string_view data);
  // Sends an interim "100 Continue" unless a final response has begun.
  error::Result<void> SendContinue();
  // Records that a final response has begun: no "100 Continue" may follow it.
  void MarkResponseStarted();

 private:
  fd::UniqueFd sock_;
  std::optional<PeerCred> peer_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<Clock::duration> rcvTimeout_;  // SO_RCVTIMEO as set now; nullopt: none
  std::mutex sendMu_;
  bool responseStarted_ = false;
};

// The request body, decoded by the parser (chunked bodies too), read on demand: never buffered
// whole.
class BodyReader final : public payload::Reader {
 public:
  BodyReader(Conn& conn, Parser& parser, bool expectContinue)
      : conn_(conn), parser_(parser), continueOwed_(expectContinue) {}
  error::Result<size_t> Read(std::span<char> buf) override;

  bool Done() const { return parser_.is_done(); }
  // The client asked to be told before it sends the body, and nobody has asked for it yet.
  bool ContinueOwed() const { return continueOwed_; }
  // A read failed part-way (broken framing, the peer left): the connection is unusable.
  bool Broken() const { return broken_; }
  // Reads and drops the rest of the body, up to `limitBytes`; true when the body ended within it.
  bool Discard(size_t limitBytes);

 private:
  Conn& conn_;
  Parser& parser_;
  bool continueOwed_;
  bool broken_ = false;
};

struct ReqCtx;

struct Request {
  std::string method;
  std::string path;  // the URL path, percent-decoded, without the query
  Conn* conn = nullptr;
  payload::Reader* body = nullptr;
  ReqCtx* rc = nullptr;  // set by withRequestContext for admitted requests
};

// One response. Headers are collected, then sent with the status line in one write; the body
// follows with Write. A HEAD request gets the headers only.
class Response {
 public:
  Response(Conn& conn, bool headOnly) : conn_(conn), headOnly_(headOnly) {}

  void SetHeader(std::string_view name, std::string value);
  // The connection closes after this response ("Connection: close" if the head is not sent yet).
  void CloseAfter() { close_ = true; }
  bool WillClose() const { return close_; }
  bool HeaderSent() const { return headerSent_; }

  // Sends the status line and the headers with Content-Length.
  error::Result<void> WriteHeader(int status, int64_t contentLength);
  // Sends status, headers and the whole body in one write.
  error::Result<void> Send(int status, std::string_view body);
  error::Result<size_t> Write(std::string_view data);
  // The socket, for a caller that splices bytes of the body straight into it.
  int Fd() const { return conn_.Fd(); }

 private:
  std::string head(int status, int64_t contentLength) const;

  Conn& conn_;
  bool headOnly_;
  bool headerSent_ = false;
  bool close_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The path of a request target (origin form, or absolute form), percent-decoded and without the
// query; nullopt when the target is not a usable URL.
std::optional<std::string> TargetPath(std::string_view target);

}  // namespace api
