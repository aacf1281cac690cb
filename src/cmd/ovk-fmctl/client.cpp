/*
 * Carries out one HTTP/1.1 exchange over a Unix socket, with every wait going through poll and an
 * optional deadline. Dial connects and switches the socket to non-blocking. Send writes a
 * hand-built head and body, then streams the payload descriptor either with a Content-Length (a
 * regular file whose remaining size is known) or chunked. ReadHeader and ReadBody feed received
 * bytes from State::pending into a Beast parser, first up to the end of the header, then body
 * pieces written straight into the caller's buffer. The call order is Dial, Send, ReadHeader, then
 * ReadBody until it returns 0.
 */
#include "cmd/ovk-fmctl/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace fmctl {
namespace {

namespace http = boost::beast::http;

constexpr size_t kChunkBytes = 65536;
constexpr uint32_t kMaxHeaderBytes = 1 << 20;  // an op result header can be ~400 KB escaped

// Lowers only ASCII letters of `s`, so `prefix` must already be lowercase; "Application/JSON;
// charset=utf-8" matches "application/json".
bool lowerStartsWith(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Lowercase hex with no leading zeros and at least one digit, as chunk sizes need: 0 gives "0",
// 65536 gives "10000".
std::string hex(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

}  // namespace

bool Response::IsEnvelope() const { return lowerStartsWith(ContentType, "application/json"); }

struct Connection::State {
  fd::UniqueFd sock;
  std::string socketPath;
  std::optional<Clock::time_point> deadline;
  http::response_parser<http::buffer_body> parser;
  std::string pending;  // received, not yet taken by the parser
  bool eof = false;
  bool answeredEarly = false;  // the daemon answered while the request was still being sent
  uint64_t bodyBytes = 0;

  // Milliseconds poll may wait: -1 without a deadline, 0 once it has passed.
  int waitMs() const {
    if (!deadline) return -1;
    // Rounds the time left up to whole milliseconds, so a deadline 0.3 ms away waits 1 ms instead
    // of 0; the cap keeps the value within int.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
  }

  // Waits until `fd` has one of `events`; returns the events that arrived.
  error::Result<short> wait(int fd, short events) {
    for (;;) {
      pollfd p{fd, events, 0};
      const int ms = waitMs();
      const int n = ::poll(&p, 1, ms);
      // An interrupted poll is retried with the wait recomputed from the deadline.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error::Error::Sys(errno).Wrap("poll");
      if (n == 0) return error::Error::Plain("timed out waiting for the daemon at " + socketPath);
      return p.revents;
    }
  }

  // Sends all of `data`, unless the daemon answers first.
  error::Result<void> sendAll(std::string_view data) {
    while (!data.empty() && !answeredEarly) {
      auto ready = wait(sock.Get(), POLLOUT | POLLIN);
      if (!ready) return std::unexpected(std::move(ready.error()));
      // Readable data, a hangup or an error while sending all mean the daemon has answered;
      // sending stops without an error and the answer is read later.
      if (*ready & (POLLIN | POLLHUP | POLLERR)) {
        answeredEarly = true;
        break;
      }
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; it surfaces as EPIPE instead.
      const ssize_t n = ::send(sock.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        answeredEarly = true;  // whatever it said is still to be read
        break;
      }
      if (n < 0) return error::Error::Sys(errno).Wrap("sending to " + socketPath);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return error::Ok();
  }

  // Reads up to buf.size() bytes of the payload; 0 at its end.
  error::Result<size_t> readPayload(int fd, std::span<char> buf) {
    for (;;) {
      // The payload descriptor is polled too, so a slow pipe or standard input is also bounded by
      // the deadline.
      auto ready = wait(fd, POLLIN);
      if (!ready) return std::unexpected(std::move(ready.error()));
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return error::Error::Sys(errno).Wrap("reading the payload");
      return static_cast<size_t>(n);
    }
  }

  // Appends what the socket has to `pending`; sets eof at its end.
  error::Result<void> receive() {
    char buf[kChunkBytes];
    for (;;) {
      auto ready = wait(sock.Get(), POLLIN);
      if (!ready) return std::unexpected(std::move(ready.error()));
      const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A reset is treated as end of stream, so bytes already in pending are still parsed.
      if (n < 0 && errno == ECONNRESET) {
        eof = true;
        return error::Ok();
      }
      if (n < 0) return error::Error::Sys(errno).Wrap("reading from " + socketPath);
      if (n == 0) eof = true;
      pending.append(buf, static_cast<size_t>(n));
      return error::Ok();
    }
  }

  error::Error parseError(const boost::system::error_code& ec) const {
    return error::Error::Plain("the daemon's answer is not valid HTTP: " + ec.message());
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

error::Result<Connection> Connection::Dial(std::string_view socketPath,
                                           std::optional<Clock::time_point> deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be strictly shorter than sun_path so the zero-initialised address keeps a
  // terminator, and an embedded NUL would cut it short.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path ||
      socketPath.find('\0') != std::string_view::npos) {
    return error::Error::Plain("socket path " + error::Quote(socketPath) +
                               " is empty or too long for a Unix socket");
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  auto state = std::make_unique<State>();
  state->socketPath = std::string(socketPath);
  state->deadline = deadline;
  state->sock = fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->sock.IsValid()) return error::Error::Sys(errno).Wrap("socket");
  int rc;
  // connect runs while the socket is still blocking, retried on EINTR.
  do {
    rc = ::connect(state->sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return error::Error::Sys(errno).Wrap("cannot connect to " + state->socketPath);
  // Non-blocking from here on, so that every wait goes through poll and its deadline.
  const int flags = ::fcntl(state->sock.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(state->sock.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return error::Error::Sys(errno).Wrap("fcntl");
  }
  state->parser.header_limit(kMaxHeaderBytes);
  state->parser.body_limit(boost::none);  // the body is streamed, never held
  return Connection(std::move(state));
}

error::Result<void> Connection::Send(const Request& request) {
  State& s = *state_;
  std::optional<uint64_t> payloadBytes;
  if (request.PayloadFD >= 0) {
    struct stat st {};
    // A size is known only for a regular file: the bytes from the current offset to its end. With
    // a 120-byte Body and a 10,000-byte file at offset 0, Content-Length is 10120.
    const off_t at = ::lseek(request.PayloadFD, 0, SEEK_CUR);
    if (::fstat(request.PayloadFD, &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
      payloadBytes = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
    }
  } else {
    payloadBytes = 0;
  }
  std::string head = request.Method + " " + request.Target + " HTTP/1.1\r\n";
  head += "Host: localhost\r\nUser-Agent: ovk-fmctl\r\nConnection: close\r\n";
  if (!request.ContentType.empty()) head += "Content-Type: " + request.ContentType + "\r\n";
  if (payloadBytes) {
    head += "Content-Length: " + std::to_string(request.Body.size() + *payloadBytes) + "\r\n\r\n";
    head += request.Body;
  } else {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    // In chunked mode the Body is its own first chunk; an empty Body is skipped because a
    // zero-size chunk would end the stream.
    if (!request.Body.empty()) head += hex(request.Body.size()) + "\r\n" + request.Body + "\r\n";
  }
  auto sent = s.sendAll(head);
  if (!sent) return sent;
  if (request.PayloadFD < 0) return error::Ok();

  std::vector<char> buf(kChunkBytes);
  uint64_t done = 0;
  // Stops on an early answer, after the announced bytes, or at the descriptor's end; `want` never
  // reads past the announced size even if the file has grown.
  while (!s.answeredEarly && (!payloadBytes || done < *payloadBytes)) {
    size_t want = buf.size();
    if (payloadBytes && *payloadBytes - done < want) want = static_cast<size_t>(*payloadBytes - done);
    auto n = s.readPayload(request.PayloadFD, {buf.data(), want});
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    done += *n;
    const std::string_view piece(buf.data(), *n);
    if (payloadBytes) {
      sent = s.sendAll(piece);
    } else {
      // Each chunk is its size in hex, CRLF, the data, CRLF: 65536 bytes are framed by
      // "10000\r\n".
      sent = s.sendAll(hex(*n) + "\r\n");
      if (sent) sent = s.sendAll(piece);
      if (sent) sent = s.sendAll("\r\n");
    }
    if (!sent) return sent;
  }
  // After an early answer neither the length check nor the chunked terminator is sent.
  if (s.answeredEarly) return error::Ok();
  if (payloadBytes && done < *payloadBytes) {
    return error::Error::Plain("the payload ended after " + std::to_string(done) + " of its " +
                               std::to_string(*payloadBytes) + " bytes (did the file shrink?)");
  }
  // "0\r\n\r\n" is the last chunk that ends a chunked body.
  if (!payloadBytes) return s.sendAll("0\r\n\r\n");
  return error::Ok();
}

error::Result<Response> Connection::ReadHeader() {
  State& s = *state_;
  boost::system::error_code ec;
  // Parses what is pending, keeps the unparsed rest and receives more only when needed; need_more
  // is not an error. Bytes past the header stay in pending for ReadBody.
  while (!s.parser.is_header_done()) {
    if (!s.pending.empty()) {
      const size_t used = s.parser.put(boost::asio::buffer(s.pending), ec);
      s.pending.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return s.parseError(ec);
      }
      if (s.parser.is_header_done()) break;
    }
    if (s.eof) {
      return error::Error::Plain("the daemon at " + s.socketPath +
                                 " closed the connection without a complete answer");
    }
    auto got = s.receive();
    if (!got) return std::unexpected(std::move(got.error()));
  }
  const auto& msg = s.parser.get();
  Response r;
  r.Status = static_cast<int>(msg.result_int());
  r.Reason = std::string(msg.reason());
  r.ContentType = std::string(msg[http::field::content_type]);
  // A chunked or close-delimited answer has no content length, so ContentLength stays empty.
  if (auto length = s.parser.content_length()) r.ContentLength = *length;
  r.OpResult = std::string(msg["X-Fm-Op-Result"]);
  r.RequestID = std::string(msg["X-Request-Reference"]);
  return r;
}

error::Result<size_t> Connection::ReadBody(std::span<char> buf) {
  State& s = *state_;
  boost::system::error_code ec;
  while (!s.parser.is_done()) {
    auto& body = s.parser.get().body();
    // The buffer body is pointed at the caller's buffer on each round; the parser lowers body.size
    // as it writes, so produced is the capacity minus what is left.
    body.data = buf.data();
    body.size = buf.size();
    if (!s.pending.empty()) {
      const size_t used = s.parser.put(boost::asio::buffer(s.pending), ec);
      s.pending.erase(0, used);
      const size_t produced = buf.size() - body.size;
      // Cleared so the parser keeps no pointer into the caller's buffer after return; need_buffer
      // only means the buffer is full.
      body.data = nullptr;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) return s.parseError(ec);
      s.bodyBytes += produced;
      if (produced > 0) return produced;
      if (used > 0) continue;  // framing only (a chunk header): go on with what is left
    }
    if (s.eof) {
      // put_eof completes a close-delimited body; an unfinished Content-Length or chunked body
      // fails instead, reported as, for example, "cut short after 4096 of its 10000 bytes".
      s.parser.put_eof(ec);
      if (ec) {
        std::string want;
        if (auto length = s.parser.content_length()) want = " of its " + std::to_string(*length);
        return error::Error::Plain("the answer was cut short after " +
                                   std::to_string(s.bodyBytes) + want + " bytes");
      }
      break;
    }
    auto got = s.receive();
    if (!got) return std::unexpected(std::move(got.error()));
  }
  // Once the parser is done, this and every later call return 0.
  return size_t{0};
}

uint64_t Connection::BodyBytes() const { return state_->bodyBytes; }

}  // namespace fmctl
