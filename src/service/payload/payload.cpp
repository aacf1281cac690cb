/*
 * Frames and relays byte responses. A response is one JSON head line, holding the content type,
 * the content length and the op's result object, then a line feed and the raw bytes. PipeSink is
 * the writing side: StartPayload validates and writes the head once, and Write refuses bytes until
 * then. Relay is the reading side. It reads the head line, decodes and validates it, and starts
 * the destination's own head. It then moves the body by splice when the destination has a
 * descriptor, otherwise by read-and-write copies.
 */
#include "service/payload/payload.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "utf8/utf8.h"

namespace payload {
namespace {

// Each splice call moves at most 1 MiB, so a large body goes in steps, and the remaining count is
// checked between them.
constexpr size_t kSpliceStepBytes = size_t{1} << 20;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only printable ASCII from 0x20 to 0x7E passes; tabs, control bytes and any byte of 0x80 or above
// make the type unusable in a header.
bool headerSafe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E;
  });
}

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

error::Error sysError(std::string context, int errnum) {
  return error::Error::Sys(errnum).Wrap(std::move(context));
}

// Loops over partial writes and retries EINTR, so either every byte is written or an errno error
// is returned.
error::Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::Sys(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return error::Ok();
}

// read(2) that retries on EINTR.
ssize_t readSome(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Splicing into a socket whose peer has gone raises SIGPIPE in the calling thread (there is no
// MSG_NOSIGNAL for splice), which would kill the whole daemon. While the guard lives, SIGPIPE is
// blocked in this thread; one raised meanwhile is consumed before the old mask comes back.
class SigpipeGuard {
 public:
  // The mask is changed first and the pending set read afterwards. A SIGPIPE already pending at
  // that point did not come from this guard's splicing, and it is left for the old mask to
  // deliver.
  SigpipeGuard() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    // Consumes only a SIGPIPE that became pending while the guard lived, using a zero-timeout
    // sigtimedwait that retries on EINTR, then restores the original mask.
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (sigtimedwait(&pipeOnly_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipeOnly_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Moves up to `limit` bytes from the pipe `source` to the socket `dest` without copying them
// through user space. Returns the bytes moved; fewer than `limit` means the pipe reached end of
// stream. nullopt (with nothing moved) when the kernel cannot splice between these two.
error::Result<std::optional<int64_t>> spliceBytes(int source, Starter& dest, int64_t limit) {
  const int destFD = dest.Fd();
  SigpipeGuard guard;
  int64_t moved = 0;
  while (moved < limit) {
    const size_t step = static_cast<size_t>(
        std::min<int64_t>(limit - moved, static_cast<int64_t>(kSpliceStepBytes)));
    const ssize_t n =
        ::splice(source, nullptr, destFD, nullptr, step, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n > 0) {
      // Spliced bytes bypass Write, so they are reported to the destination through CountSpliced.
      dest.CountSpliced(static_cast<size_t>(n));
      moved += n;
      continue;
    }
    // A zero return means the pipe has no more bytes; the caller tells this apart from a full
    // transfer by comparing the returned count with the limit.
    if (n == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // A non-blocking destination: wait until it takes bytes again.
      pollfd p{destFD, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR)
        return sysError("payload: relaying the byte response", errno);
      continue;
    }
    // EINVAL or ENOSYS on the first call means these two descriptors cannot be spliced, and
    // nullopt lets the caller copy instead. After some bytes have moved, the same errors are
    // returned as failures.
    if (moved == 0 && (err == EINVAL || err == ENOSYS)) return std::optional<int64_t>();
    return sysError("payload: relaying the byte response", err);
  }
  return std::optional<int64_t>(moved);
}

// Decodes one head line. Keys other than the three are ignored, as a newer worker may add some.
error::Result<Head> decodeHead(std::string_view line) {
  auto parsed = jsonr::ParseOne(line);
  if (!parsed) return std::move(parsed.error());
  Head head;
  if (parsed->is_object()) {
    // Only the two typed members are gathered into a fresh object for Fields to decode; op_result
    // is taken separately as raw text.
    boost::json::object known;
    for (const auto& member : parsed->get_object()) {
      const std::string_view key(member.key().data(), member.key().size());
      if (key == "content_type" || key == "content_length") known[key] = member.value();
    }
    jsonr::Fields fields;
    fields.String("content_type", &head.ContentType).Int("content_length", &head.ContentLength);
    if (auto r = fields.Decode(known); !r) return std::move(r.error());
    // The op result is passed on exactly as the worker wrote it: re-encoding would change how
    // numbers and escapes are spelled in the header the panel reads.
    if (auto raw = jsonr::RawMember(line, "op_result")) head.Result = std::string(*raw);
    return head;
  }
  // A null line thus yields an empty Head, which Validate then refuses for its missing content
  // type.
  jsonr::Fields fields;  // decodes null as "no fields" and refuses every other non-object
  if (auto r = fields.Decode(*parsed); !r) return std::move(r.error());
  return head;
}

// Reads the head line. On success `rest` holds the bytes read past the line feed.
error::Result<std::optional<std::string>> readHeadLine(int source, std::span<char> buf,
                                                       std::string_view& rest) {
  // `rest` views the caller's buffer and is valid only until that buffer is read into again. End
  // of stream before any byte gives nullopt, meaning no response was written; end of stream
  // part-way through the line is an error.
  std::string line;
  for (;;) {
    const ssize_t n = readSome(source, buf.data(), buf.size());
    if (n < 0) return sysError("payload: reading the response head", errno);
    if (n == 0) {
      if (line.empty()) return std::optional<std::string>();
      return error::Error::Plain("payload: the payload stream ended inside its head");
    }
    const std::string_view got(buf.data(), static_cast<size_t>(n));
    const size_t lf = got.find('\n');
    const size_t take = lf == std::string_view::npos ? got.size() : lf;
    // The count includes the line feed. A chunk without a feed is refused as soon as the line
    // reaches the limit, because the feed still to come would push it over. A line that is exactly
    // at the limit including its feed is accepted.
    const size_t lineBytes = line.size() + take + (lf == std::string_view::npos ? 0 : 1);
    if (lineBytes > kMaxHeadLineBytes ||
        (lf == std::string_view::npos && lineBytes >= kMaxHeadLineBytes)) {
      return error::Error::Plain("payload: response head exceeds " +
                                 std::to_string(kMaxHeadLineBytes) + " bytes");
    }
    line.append(got.substr(0, take));
    if (lf != std::string_view::npos) {
      rest = got.substr(lf + 1);
      return std::optional<std::string>(std::move(line));
    }
  }
}

// With a null destination, the rest of the stream is still read to its end and discarded.
error::Result<void> copyRest(int source, Writer* dest, std::span<char> buf) {
  for (;;) {
    const ssize_t n = readSome(source, buf.data(), buf.size());
    if (n < 0) return sysError("payload: reading the byte response", errno);
    if (n == 0) return error::Ok();
    if (dest == nullptr) continue;
    auto w = dest->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!w) return std::move(w.error());
  }
}

}  // namespace

error::Result<void> Validate(const Head& head) {
  if (head.ContentType.empty()) {
    return error::Error::Plain("payload: a byte response must declare a content type");
  }
  // The comparison ignores case, so "Application/JSON; charset=utf-8" is refused just like
  // "application/json".
  if (lowerASCII(head.ContentType).starts_with("application/json")) {
    return error::Error::Plain("payload: content type " + error::Quote(head.ContentType) +
                               " would be read as an envelope by the next layer, not as bytes");
  }
  if (!headerSafe(head.ContentType)) {
    return error::Error::Plain("payload: content type " + error::Quote(head.ContentType) +
                               " is not header-safe");
  }
  if (head.ContentLength < 0) {
    return error::Error::Plain("payload: content length " + std::to_string(head.ContentLength) +
                               " is negative");
  }
  if (head.Result.empty()) {
    return error::Error::Plain(
        "payload: a byte response must carry its op result; the panel cannot derive the "
        "browser's status, range or filename without it");
  }
  if (head.Result.size() > kMaxResultBytes) {
    return error::Error::Plain("payload: op result of " + std::to_string(head.Result.size()) +
                               " bytes exceeds the " + std::to_string(kMaxResultBytes) +
                               " byte limit");
  }
  // Leading JSON whitespace is skipped before requiring '{'; the full validity check runs only
  // after this cheap test.
  size_t first = 0;
  while (first < head.Result.size() && isJSONSpace(head.Result[first])) ++first;
  if (first == head.Result.size() || head.Result[first] != '{') {
    return error::Error::Plain("payload: op result must be a JSON object");
  }
  if (!jsonw::IsValid(head.Result)) {
    return error::Error::Plain("payload: op result is not valid JSON");
  }
  return error::Ok();
}

error::Result<void> Start(Writer* writer, const Head& head) {
  // The head is validated before the writer is examined, so a malformed head is reported even when
  // there is no channel.
  if (auto v = Validate(head); !v) return v;
  if (writer == nullptr) {
    return error::Error::Plain("payload: no payload channel was provided for a byte response");
  }
  // Only a Starter can carry a head; any other Writer is refused, and the message names its type.
  auto* starter = dynamic_cast<Starter*>(writer);
  if (starter == nullptr) {
    return error::Error::Plain("payload: the payload channel (" + writer->TypeName() +
                               ") carries no head; refusing to send bytes the panel cannot frame");
  }
  return starter->StartPayload(head);
}

error::Result<void> PipeSink::StartPayload(const Head& head) {
  if (started_) return error::Error::Plain("payload: the head was declared twice on one response");
  if (auto v = Validate(head); !v) return v;
  auto encoded = EncodeHead(head);
  if (!encoded) return std::move(encoded.error()).Wrap("payload: cannot frame the head");
  // Relay splits at the first line feed, so a framed head that held one would be cut in two.
  if (encoded->find('\n') != std::string::npos) {
    return error::Error::Plain("payload: the framed head contains a newline");
  }
  // The +1 is the line feed appended below; this is the same limit, feed included, that
  // readHeadLine enforces.
  if (encoded->size() + 1 > kMaxHeadLineBytes) {
    return error::Error::Plain("payload: framed head of " + std::to_string(encoded->size() + 1) +
                               " bytes exceeds the " + std::to_string(kMaxHeadLineBytes) +
                               " byte limit");
  }
  // started_ is set before the write, so once the head has been attempted, a second StartPayload
  // is refused even if the write below fails.
  started_ = true;
  encoded->push_back('\n');
  if (auto w = writeAll(fd_, *encoded); !w) {
    return std::move(w.error()).Wrap("payload: cannot write the head");
  }
  return error::Ok();
}

error::Result<size_t> PipeSink::Write(std::string_view data) {
  if (!started_) {
    return error::Error::Plain(
        "payload: bytes were written to the payload channel before the response head was "
        "declared");
  }
  if (auto w = writeAll(fd_, data); !w) {
    return std::move(w.error()).Wrap("payload: writing the byte response");
  }
  return data.size();
}

error::Result<void> Relay(Writer* destination, int source) {
  // The buffer is allocated without zeroing and is shared by the head read and copyRest. `rest`
  // lives in it, so `rest` is written out before copyRest reads into the buffer again.
  auto buf = std::make_unique_for_overwrite<char[]>(kRelayBufferBytes);
  const std::span<char> span(buf.get(), kRelayBufferBytes);
  std::string_view rest;
  auto line = readHeadLine(source, span, rest);
  if (!line) return std::move(line.error());
  // An empty stream means the worker sent no byte response, which is not an error.
  if (!line->has_value()) return error::Ok();

  auto head = decodeHead(**line);
  if (!head) return std::move(head.error()).Wrap("payload: unparseable response head");
  if (auto v = Validate(*head); !v) return v;

  // Without a destination the body is drained and discarded rather than left in the pipe.
  if (destination == nullptr) return copyRest(source, nullptr, span);
  auto* starter = dynamic_cast<Starter*>(destination);
  if (starter == nullptr) {
    return error::Error::Plain("payload: the payload destination (" + destination->TypeName() +
                               ") carries no head; refusing to relay bytes it cannot frame");
  }
  if (auto s = starter->StartPayload(*head); !s) return s;
  if (!rest.empty()) {
    auto w = starter->Write(rest);
    if (!w) return std::move(w.error());
  }
  // Splice only up to the declared length: anything beyond it goes through Write, which refuses
  // it, so an overlong response is still reported as the error it is.
  const int64_t declaredLeft = head->ContentLength - static_cast<int64_t>(rest.size());
  // Splice needs a destination descriptor; when Fd() is below 0 or nothing is left to move, the
  // body goes straight to copying.
  if (starter->Fd() >= 0 && declaredLeft > 0) {
    auto moved = spliceBytes(source, *starter, declaredLeft);
    if (!moved) return std::move(moved.error());
    // Fewer bytes than declared means the source ended. A full splice continues into copyRest for
    // any trailing bytes, and a nullopt continues into it for the whole body.
    if (moved->has_value() && **moved < declaredLeft) return error::Ok();  // end of stream
  }
  return copyRest(source, starter, span);
}

std::string EncodeResult(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const auto b = static_cast<unsigned char>(json[i]);
    if (b >= 0x20 && b <= 0x7E) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x80) {
      appendEscape(out, b);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8::Decode(json, i, &cp);
    if (len == 0) {
      appendEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      appendEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
      appendEscape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      appendEscape(out, cp);
    }
    i += len;
  }
  return out;
}

error::Result<std::string> EncodeHead(const Head& head) {
  jsonw::Writer w;
  w.BeginObject()
      .Member("content_type", head.ContentType)
      .MemberInt("content_length", head.ContentLength)
      .Key("op_result");
  // Raw inserts the op result text unchanged; text that is not valid JSON is refused instead of
  // producing a broken head.
  if (!w.Raw(head.Result)) return error::Error::Plain("json: op result is not valid JSON");
  w.EndObject();
  return std::move(w).Take();
}

}  // namespace payload
