// The one entry through which both the fuzzer and the corpus replay test drive the byte rules of
// entry tokens and names. Byte 0 selects the mode: even, the rest is a token as the panel would
// send it; odd, the rest is a name checked for purpose (byte 0 >> 1) % 6 and also encoded as a
// path. Whatever the outcome must obey the rules' contract; a breach traps, which the fuzzer
// reports as a crash. Uses only the parts built without the error type (see rules.h), so it
// compiles with the fuzzing compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fspath/display.h"
#include "fspath/internal/rules.h"

namespace fspath_fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool plainRelativePath(std::string_view rel) {
  if (rel.empty()) return true;
  if (rel.front() == '/' || rel.back() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find("//") != std::string_view::npos) {
    return false;
  }
  std::string framed(1, '/');
  framed.append(rel).push_back('/');
  return framed.find("/./") == std::string::npos && framed.find("/../") == std::string::npos;
}

inline void checkToken(std::string_view token) {
  std::string rel;
  if (!fspath::internal::decodeCanonicalToken(token, rel)) return;
  // Accepted tokens are canonical and name plain relative paths.
  require(fspath::internal::encodeBase64URL(rel) == token);
  require(plainRelativePath(rel));
}

inline void checkName(std::string_view name, int purpose) {
  const auto broken = fspath::internal::firstBrokenRule(name, purpose);
  const bool valid = !name.empty() && name.size() <= 255 &&
                     name.find('/') == std::string_view::npos &&
                     name.find('\0') == std::string_view::npos && name != "." && name != ".." &&
                     [&] {
                       for (const char c : name) {
                         const auto b = static_cast<unsigned char>(c);
                         if (b < 0x20 || b == 0x7F) return false;
                       }
                       return true;
                     }() &&
                     name.back() != '.' && name.back() != ' ' &&
                     !((purpose == 1 || purpose == 2) && name.front() == '.');
  require(valid == !broken.has_value());
  // Any bytes round-trip through a token, and decode exactly when they form a relative path.
  const std::string token = fspath::internal::encodeBase64URL(name);
  std::string back;
  const bool decoded = fspath::internal::decodeCanonicalToken(token, back);
  require(decoded == plainRelativePath(name));
  if (decoded) require(back == name);
  // Display text is always UTF-8, and a UTF-8 name is shown unchanged.
  const std::string shown = fspath::DisplayName(name);
  require(fspath::IsUTF8(shown));
  if (fspath::IsUTF8(name)) require(shown == name);
}

inline int RunOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    checkToken(rest);
  } else {
    checkName(rest, (data[0] >> 1) % 6);
  }
  return 0;
}

}  // namespace fspath_fuzz
