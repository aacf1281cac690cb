#include "cmd/ovk-fmctl/envelope.h"

#include <poll.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <vector>

namespace fmctl {
namespace {

using boost::json::error_code;
using boost::json::string_view;

constexpr size_t kFlushBytes = 65536;
constexpr size_t kMaxSummaryText = 4096;  // an error code or message longer than this is cut

// Appends `s`, a piece of a JSON string's decoded text, escaped for output. Works on pieces:
// bytes from 0x80 up are copied as they are, so a character split between pieces survives, except
// the C1 controls (U+0080 to U+009F, C2 80 to C2 9F), which a terminal may act on like C0 ones.
// A C2 lead byte at the end of a piece waits in `heldC2` for the byte that decides.
void appendEscaped(std::string& out, std::string_view s, bool& heldC2) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (heldC2) {
      heldC2 = false;
      if (c >= 0x80 && c <= 0x9F) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        continue;
      }
      out += '\xC2';
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case 0xC2: heldC2 = true; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

// The end of a string: a C2 still held had no continuation (the parser refuses that as invalid
// UTF-8 first; kept for completeness).
void endEscaped(std::string& out, bool& heldC2) {
  if (heldC2) out += '\xC2';
  heldC2 = false;
}

// The parser's handler: follows the nesting, records the summary and, when pretty, writes the
// re-indented text into `out`.
struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    bool isObject;
    bool empty = true;
    std::string key;  // the member being read, in an object
  };

  bool pretty = false;
  std::string out;
  std::vector<Frame> stack;
  std::string key;          // the key being read
  bool inString = false;    // a string value has begun
  bool inNumber = false;    // a number has begun
  bool heldC2 = false;      // see appendEscaped
  std::string* capture = nullptr;  // the summary field the current string goes to
  EnvelopeSummary summary;

  void indent() { out.append(2 * stack.size(), ' '); }

  // Before any value: the separator and indentation inside an array.
  void beginValue() {
    if (!pretty || stack.empty() || stack.back().isObject) return;
    out += stack.back().empty ? "\n" : ",\n";
    stack.back().empty = false;
    indent();
  }

  // The member key of the value at hand, at nesting `depth` (1 = the envelope itself).
  bool memberIs(size_t depth, std::string_view name) const {
    return stack.size() == depth && stack.back().isObject && stack.back().key == name;
  }
  bool underError() const { return stack.size() == 2 && stack[0].key == "error"; }

  void openContainer(bool isObject, char opener) {
    beginValue();
    if (pretty) out += opener;
    stack.push_back(Frame{isObject, true, {}});
  }
  void closeContainer(char closer) {
    const bool wasEmpty = stack.back().empty;
    stack.pop_back();
    if (!pretty) return;
    if (!wasEmpty) {
      out += '\n';
      indent();
    }
    out += closer;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) {
    if (pretty) out += '\n';
    return true;
  }
  bool on_array_begin(error_code&) {
    openContainer(false, '[');
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    closeContainer(']');
    return true;
  }
  bool on_object_begin(error_code&) {
    openContainer(true, '{');
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    closeContainer('}');
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    Frame& f = stack.back();
    if (pretty) {
      out += f.empty ? "\n" : ",\n";
      indent();
      out += '"';
      appendEscaped(out, key, heldC2);
      endEscaped(out, heldC2);
      out += "\": ";
    }
    f.empty = false;
    f.key = std::move(key);
    key.clear();
    return true;
  }
  void stringPiece(string_view s) {
    if (!inString) {
      inString = true;
      beginValue();
      if (pretty) out += '"';
      capture = nullptr;
      if (underError() && stack.back().key == "code") capture = &summary.Code;
      if (underError() && stack.back().key == "message") capture = &summary.Message;
    }
    if (pretty) appendEscaped(out, {s.data(), s.size()}, heldC2);
    if (capture != nullptr && capture->size() < kMaxSummaryText) {
      capture->append(s.data(), std::min(s.size(), kMaxSummaryText - capture->size()));
    }
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    stringPiece(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stringPiece(s);
    if (pretty) {
      endEscaped(out, heldC2);
      out += '"';
    }
    inString = false;
    capture = nullptr;
    return true;
  }
  void numberPiece(string_view s) {
    if (!inNumber) {
      inNumber = true;
      beginValue();
    }
    if (pretty) out.append(s.data(), s.size());
  }
  bool on_number_part(string_view s, error_code&) {
    numberPiece(s);
    return true;
  }
  bool endNumber(string_view s) {
    numberPiece(s);
    inNumber = false;
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code&) { return endNumber(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return endNumber(s); }
  bool on_double(double, string_view s, error_code&) { return endNumber(s); }
  bool on_bool(bool b, error_code&) {
    beginValue();
    if (pretty) out += b ? "true" : "false";
    if (memberIs(1, "ok")) {
      summary.HasOK = true;
      summary.OK = b;
    }
    return true;
  }
  bool on_null(error_code&) {
    beginValue();
    if (pretty) out += "null";
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

struct EnvelopeStream::State {
  State(int fd, bool pretty) : outFD(fd), parser(boost::json::parse_options{}) {
    parser.handler().pretty = pretty;
  }
  int outFD;
  boost::json::basic_parser<Handler> parser;
  std::string passThrough;  // compact mode: the bytes as sent

  error::Result<void> flush(bool all) {
    std::string& pending = parser.handler().pretty ? parser.handler().out : passThrough;
    if (pending.empty() || (!all && pending.size() < kFlushBytes)) return error::Ok();
    auto written = WriteAll(outFD, pending);
    pending.clear();
    return written;
  }

  error::Result<void> write(bool more, std::string_view bytes) {
    error_code ec;
    const size_t used = parser.write_some(more, bytes.data(), bytes.size(), ec);
    if (!ec && used < bytes.size()) ec = boost::json::error::extra_data;
    if (ec) return error::Error::Plain("the daemon's answer is not valid JSON: " + ec.message());
    return error::Ok();
  }
};

EnvelopeStream::EnvelopeStream(int outFD, bool pretty)
    : state_(std::make_unique<State>(outFD, pretty)) {}
EnvelopeStream::EnvelopeStream(EnvelopeStream&&) noexcept = default;
EnvelopeStream::~EnvelopeStream() = default;

error::Result<void> EnvelopeStream::Feed(std::string_view bytes) {
  if (bytes.empty()) return error::Ok();
  auto parsed = state_->write(true, bytes);
  if (!parsed) return parsed;
  if (!state_->parser.handler().pretty) state_->passThrough.append(bytes);
  return state_->flush(false);
}

error::Result<EnvelopeSummary> EnvelopeStream::Finish() {
  auto parsed = state_->write(false, {});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto flushed = state_->flush(true);
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return state_->parser.handler().summary;
}

error::Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);  // a failed poll only means trying the write again
      continue;
    }
    if (n < 0) return error::Error::Sys(errno).Wrap("writing the output");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return error::Ok();
}

}  // namespace fmctl
