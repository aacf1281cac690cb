// jsonw: the daemon's JSON writer. Our escaping rules differ from a library's defaults: "<",
// ">" and "&" are written as \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and
// invalid UTF-8 in a string we encode becomes U+FFFD. Keys are written in the order the caller
// gives them. JSON that we pass on (an op result) is validated and embedded compactly.
// This module also hosts the one compiled copy of Boost.JSON for the whole program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace jsonw {

// Appends `s` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);

// Appends `json` with insignificant white space removed and "<", ">", "&", U+2028 and U+2029
// escaped inside strings. Fails, appending nothing, when `json` is not exactly one valid JSON
// value (white space around it is allowed).
error::Result<void> AppendCompact(std::string& out, std::string_view json);

// True when `json` is exactly one valid JSON value, white space around it allowed.
bool IsValid(std::string_view json);

// Builds one JSON text. The writer inserts the commas; the caller opens and closes containers in
// a proper nesting and calls Key before every member value.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Embeds already-encoded JSON compactly; returns false (and writes nothing) when it is not valid.
  [[nodiscard]] bool Raw(std::string_view json);
  // Embeds JSON this program produced itself (already compact and escaped), unchecked.
  Writer& RawTrusted(std::string_view json);

  // Shorthands for a member.
  Writer& Member(std::string_view key, std::string_view s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const char* s) { return Key(key).String(s); }
  Writer& MemberInt(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& MemberUint(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  Writer& MemberBool(std::string_view key, bool v) { return Key(key).Bool(v); }

  const std::string& Str() const& { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool needComma_ = false;
};

}  // namespace jsonw
