#include "jsonw/jsonw.h"

#include <boost/json/basic_parser_impl.hpp>

#include "utf8/utf8.h"

namespace jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// A Boost.JSON handler that accepts everything: used to validate without building a value.
struct NullHandler {
  // The size limits are set to the maximum and every callback returns true, so only syntax and
  // depth can make parsing fail.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

bool IsValid(std::string_view json) {
  boost::json::parse_options opts;
  // Nesting deeper than 10000 levels is refused.
  opts.max_depth = 10000;
  boost::json::basic_parser<NullHandler> p(opts);
  boost::system::error_code ec;
  // more = false tells the parser this is the whole input, so a truncated value fails; comparing n
  // with the size rejects trailing text after a complete value.
  const size_t n = p.write_some(false, json.data(), json.size(), ec);
  return !ec && n == json.size() && p.done();
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t len = utf8::Decode(s, i, &cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        appendU(out, cp);
        i += len;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': appendU(out, c); break;
      default:
        if (c < 0x20) {
          appendU(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

error::Result<void> AppendCompact(std::string& out, std::string_view json) {
  // Validation comes first, so the scan below can assume that every backslash has a following
  // character and that strings are closed; on failure out is left untouched.
  if (!IsValid(json)) return error::Error::Plain("json: not a valid JSON value");
  out.reserve(out.size() + json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString) {
      // Outside strings, white space carries no meaning, so dropping it leaves the value
      // unchanged.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        // Copy the escape and the character it escapes; a \u escape's digits follow as plain
        // characters.
        out.push_back(c);
        out.push_back(json[++i]);
        break;
      case '"':
        inString = false;
        out.push_back(c);
        break;
      case '<':
      case '>':
      case '&':
        appendU(out, static_cast<unsigned char>(c));
        break;
      case '\xE2':
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the validator guarantees whole sequences.
        if (i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
          appendU(out, json[i + 2] == '\xA8' ? 0x2028 : 0x2029);
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return error::Ok();
}

// Emits a comma before every value or key except the first in a container and the value right
// after a key; Begin* and Key signal those cases by clearing needComma_.
void Writer::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

// Setting needComma_ makes the next sibling of the closed container get a comma.
Writer& Writer::EndObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

// Clearing needComma_ after the colon keeps separate() from putting a comma between the key and
// its value.
Writer& Writer::Key(std::string_view key) {
  separate();
  AppendString(out_, key);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  separate();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  separate();
  out_ += "null";
  return *this;
}

// Compacts into a temporary first, so invalid input changes neither out_ nor the comma state; in
// that case it returns false.
bool Writer::Raw(std::string_view json) {
  std::string compact;
  if (!AppendCompact(compact, json)) return false;
  separate();
  out_ += compact;
  return true;
}

// Appends json as given, with no validation, compaction or escaping.
Writer& Writer::RawTrusted(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace jsonw
