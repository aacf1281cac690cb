/*
 * Provides the HTTP/1.1 layer under the API. Beast's parser runs with callbacks that keep the
 * request line and the Expect header, and copy body bytes into whatever span the body reader
 * supplies. Conn's buffer holds unconsumed bytes between start_ and end_: Fill appends to it and
 * Consume advances start_. BodyReader feeds those bytes to the parser on demand and refills from
 * the socket when they run out. Responses build a head from the collected headers plus
 * Content-Length and send it through SendAll, whose mutex also orders an interim 100 Continue
 * against the final response.
 */
#include "service/api/internal/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>

namespace api {
namespace {

namespace http = boost::beast::http;

// First buffer size and the smallest growth step.
constexpr size_t kInitialBufferBytes = 64 * 1024;
// Bytes the connection may hold: the largest header the parser accepts, plus one read.
constexpr size_t kMaxBufferedBytes = (1 << 20) + kInitialBufferBytes;

// Either case is accepted; -1 marks a non-hex character, which TargetPath rejects.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void Parser::on_request_impl(http::verb, string_view method, string_view target, int version,
                             error_code& ec) {
  // Copied into owned strings, since the views refer to input that later reads overwrite.
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  ec = {};
}

void Parser::on_field_impl(http::field name, string_view, string_view value, error_code& ec) {
  // The length check comes first, then a case-folded compare with the lowercase literal.
  // "100-Continue" counts and "100-continue " does not; a later Expect field overrides an earlier
  // one.
  if (name == http::field::expect) {
    expectContinue_ = value.size() == 12 &&
                      std::equal(value.begin(), value.end(), "100-continue", [](char a, char b) {
                        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
                        return a == b;
                      });
  }
  ec = {};
}

size_t Parser::on_body_impl(string_view body, error_code& ec) {
  // With no span set, room is 0. Example: room 10 and 25 arriving bytes: 10 are copied and
  // need_buffer stops the parser with 15 left over.
  const size_t room = out_.size() - produced_;
  const size_t n = std::min(room, body.size());
  std::memcpy(out_.data() + produced_, body.data(), n);
  produced_ += n;
  // Like Beast's buffer body: a full buffer stops the parser until the reader comes back.
  ec = n < body.size() ? error_code(http::error::need_buffer) : error_code();
  return n;
}

void Conn::Consume(size_t n) {
  // Resetting an emptied window lets the next Fill read at the front without moving bytes.
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

Conn::Read Conn::Fill(std::optional<Clock::duration> timeout, size_t maxBuffered) {
  // A spent deadline reports Timeout without touching the socket.
  if (timeout && *timeout <= Clock::duration::zero()) return Read::Timeout;
  if (timeout != rcvTimeout_) {
    // A zero timeval means no limit, so a limit is at least one microsecond.
    const auto us = timeout ? std::max<int64_t>(
                                  1, std::chrono::ceil<std::chrono::microseconds>(*timeout).count())
                            : 0;
    // Example: 2.5 s gives {2, 500000}; 1500 ns rounds up to 2 µs; nullopt gives {0, 0}.
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    // rcvTimeout_ is updated only on success, so the next Fill retries a failed setting.
    if (::setsockopt(sock_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return Read::Failed;
    }
    rcvTimeout_ = timeout;
  }
  // Unread bytes move to the front only when the buffer is full at its end.
  if (end_ == buf_.size() && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= maxBuffered) return Read::Failed;
    // With kMaxBufferedBytes the size goes 64 KiB, 128 KiB, … 1 MiB, then 1088 KiB; a full buffer
    // at the cap fails.
    buf_.resize(std::min(std::max(buf_.size() * 2, kInitialBufferBytes), maxBuffered));
  }
  for (;;) {
    const ssize_t n = ::read(sock_.Get(), buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    // An expired SO_RCVTIMEO wait shows up as EAGAIN.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Timeout;
    if (n < 0) return Read::Failed;
    if (n == 0) return Read::End;
    end_ += static_cast<size_t>(n);
    return Read::Data;
  }
}

error::Result<void> Conn::SendAll(std::string_view data) {
  // The lock is held for the whole message, so bytes from different threads never interleave.
  std::lock_guard lock(sendMu_);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a signal.
    const ssize_t n = ::send(sock_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock_.Get(), POLLOUT, 0};
      (void)::poll(&p, 1, -1);  // the send that follows reports any failure
      continue;
    }
    if (n < 0) return error::Error::Sys(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return error::Ok();
}

error::Result<void> Conn::SendContinue() {
  {
    std::lock_guard lock(sendMu_);
    if (responseStarted_) return error::Ok();
  }
  // A final response that starts right here waits for the lock in SendAll; the interim one
  // still goes first, which is what HTTP wants.
  return SendAll("HTTP/1.1 100 Continue\r\n\r\n");
}

void Conn::MarkResponseStarted() {
  std::lock_guard lock(sendMu_);
  responseStarted_ = true;
}

error::Result<size_t> BodyReader::Read(std::span<char> buf) {
  // Both cases give 0, the end-of-stream answer that readHead relies on.
  if (buf.empty() || parser_.is_done()) return size_t{0};
  // broken_ is sticky: once a read fails, every later read fails too.
  if (broken_) return error::Error::Plain("api: the request body broke off earlier");
  // Sent only at the first read, so a waiting client sends nothing until a handler asks for the
  // body.
  if (continueOwed_) {
    continueOwed_ = false;
    if (auto s = conn_.SendContinue(); !s) {
      broken_ = true;
      return std::move(s.error()).Wrap("api: sending 100 Continue");
    }
  }
  for (;;) {
    // The parser is detached after put, so no later callback writes into a span the caller may
    // have released.
    parser_.SetOutput(buf);
    const auto in = conn_.Buffered();
    if (!in.empty()) {
      boost::beast::error_code ec;
      const size_t used = parser_.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      conn_.Consume(used);
      const size_t got = parser_.Produced();
      parser_.SetOutput({});
      // need_buffer only means buf filled up; need_more means the input ended mid-element.
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        broken_ = true;
        return error::Error::Plain("api: reading the request body: " + ec.message());
      }
      // Zero is returned only at the body's end, never for a pass that made progress.
      if (got > 0 || parser_.is_done()) return got;
      if (!ec && used > 0) continue;  // only framing (a chunk header) was taken
    }
    switch (conn_.Fill(std::nullopt, kMaxBufferedBytes)) {
      case Conn::Read::Data:
        continue;
      case Conn::Read::End:
        broken_ = true;
        return error::Error::Plain(
            "api: reading the request body: the client closed the connection");
      case Conn::Read::Timeout:  // cannot happen without a time-out; counted as a failure
      case Conn::Read::Failed: {
        broken_ = true;
        // errno is saved before building the error.
        const int err = errno;
        return error::Error::Sys(err).Wrap("api: reading the request body");
      }
    }
  }
}

bool BodyReader::Discard(size_t limitBytes) {
  char scratch[16 * 1024];
  size_t total = 0;
  // The total is checked before each read, so with a limit of 0 one read of up to 16 KiB still
  // happens.
  while (!parser_.is_done() && total <= limitBytes) {
    auto n = Read(scratch);
    if (!n || *n == 0) break;
    total += *n;
  }
  return parser_.is_done();
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Names match exactly, case included; a repeated name replaces the value but keeps its first
  // position.
  for (auto& [n, v] : headers_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

std::string Response::head(int status, int64_t contentLength) const {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  // Reason phrase from Beast's table, e.g. "HTTP/1.1 200 OK".
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [n, v] : headers_) {
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(contentLength);
  out += "\r\n";
  if (close_) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

error::Result<void> Response::WriteHeader(int status, int64_t contentLength) {
  if (headerSent_) return error::Error::Plain("api: the response head was already sent");
  // Set before sending, so even a failed send blocks a second head.
  headerSent_ = true;
  conn_.MarkResponseStarted();
  if (auto s = conn_.SendAll(head(status, contentLength)); !s) {
    close_ = true;
    return std::move(s.error()).Wrap("api: writing the response head");
  }
  return error::Ok();
}

error::Result<void> Response::Send(int status, std::string_view body) {
  if (headerSent_) return error::Error::Plain("api: the response head was already sent");
  headerSent_ = true;
  conn_.MarkResponseStarted();
  std::string all = head(status, static_cast<int64_t>(body.size()));
  // For HEAD, Content-Length still states the body's size, but the body is left out.
  if (!headOnly_) all.append(body);
  if (auto s = conn_.SendAll(all); !s) {
    close_ = true;
    return std::move(s.error()).Wrap("api: writing the response");
  }
  return error::Ok();
}

error::Result<size_t> Response::Write(std::string_view data) {
  // For HEAD, every byte is reported as written without sending, so counts still match the
  // declared length.
  if (headOnly_) return data.size();
  if (auto s = conn_.SendAll(data); !s) {
    close_ = true;
    return std::move(s.error()).Wrap("api: writing the response");
  }
  return data.size();
}

std::optional<std::string> TargetPath(std::string_view target) {
  if (target == "*") return std::string(target);
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    if (!startsWithNoCase(target, "http://") && !startsWithNoCase(target, "https://")) {
      return std::nullopt;
    }
    // The scheme check guarantees "://" is present.
    const size_t authority = target.find("://") + 3;
    const size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos || target[slash] == '?' ? std::string_view()
                                                                     : target.substr(slash);
  }
  // Example: "/a%20b?x=1" loses its query, and %20 decodes to a space, giving "/a b".
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    // Each '%' needs two hex digits after it: "/a%4" and "/a%zz" both give nullopt.
    if (i + 2 >= target.size()) return std::nullopt;
    const int hi = hexValue(target[i + 1]);
    const int lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
}

}  // namespace api
