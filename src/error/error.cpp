/*
 * Builds and inspects chained error values. Constructors fill an error's own text, builders set
 * fields on an rvalue so they chain right after construction, and Wrap puts the current error
 * behind a shared, immutable cause pointer. Text, Chain and the lookups FirstCoded, FindErrno and
 * Find walk that cause list from the outermost link inward; Quote formats bytes for inclusion in
 * texts.
 */
#include "error/error.h"

#include <cstring>

#include "utf8/utf8.h"

namespace error {

Error Error::Plain(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::Sys(int errnum) {
  Error e;
  e.errno_ = errnum;
  e.text_ = ErrnoText(errnum);
  return e;
}

Error Error::Coded(std::string code, std::string message) {
  Error e;
  e.text_ = code + ": " + message;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  return e;
}

Error Error::Wrap(std::string context) && {
  Error outer = Plain(std::move(context));
  // The wrapped error is moved into a shared const node, so copies of the outer error share one
  // cause.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

Error Error::Wrap(std::string context) const& {
  Error copy = *this;
  // The lvalue overload works on a copy, so the original error keeps its own state.
  return std::move(copy).Wrap(std::move(context));
}

Error&& Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

Error&& Error::WithCauseInText() && {
  causeInText_ = true;
  return std::move(*this);
}

Error&& Error::WithKind(std::string kind) && {
  kind_ = std::move(kind);
  return std::move(*this);
}

Error&& Error::WithDetail(std::string key, std::string value) && {
  detailKey_ = std::move(key);
  detailValue_ = std::move(value);
  return std::move(*this);
}

Error&& Error::WithText(std::string text) && {
  text_ = std::move(text);
  return std::move(*this);
}

std::string Error::Text() const {
  // Plain errors show their cause; coded ones only after WithCauseInText. For example
  // Sys(ENOENT).Wrap("open x").Text() is "open x: " followed by the errno text.
  const bool showCause = cause_ && (code_.empty() || causeInText_);
  if (!showCause) return text_;
  return text_ + ": " + cause_->Text();
}

std::string Error::Chain() const {
  std::string out = text_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += " <- ";
    out += e->text_;
  }
  return out;
}

std::string_view Error::Detail(std::string_view key) const {
  // Only one detail is held: a later WithDetail replaces the earlier key and value.
  if (key == detailKey_) return detailValue_;
  return {};
}

const Error* Error::FirstCoded() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->IsCoded()) return e;
  }
  return nullptr;
}

int Error::FindErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

const Error* Error::Find(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // An empty kind never matches, so Find("") returns nullptr.
    if (!e->kind_.empty() && e->kind_ == kind) return e;
  }
  return nullptr;
}


std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes at or above 0x80 are copied only as part of a sequence utf8::Decode accepts with a
    // nonzero length; a stray byte such as 0xFF becomes \xff.
    if (c >= 0x80) {
      uint32_t cp;
      const size_t len = utf8::Decode(s, i, &cp);
      if (len > 0) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Remaining control bytes and DEL become two hex digits: byte 0x01 gives \x01.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return text;
}

}  // namespace error
