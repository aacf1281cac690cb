// utf8: well-formed UTF-8 as the daemon judges it (shortest form only, no surrogates, nothing
// above U+10FFFF). Header-only, no dependencies, so the fuzz targets can build it with clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf8 {

// Decodes the sequence at s[i]. Returns its length and stores its code point in `cp`, or returns
// 0 when the bytes there are not one well-formed sequence.
inline size_t Decode(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  uint32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ||
      (len == 4 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  *cp = v;
  return len;
}

inline bool Valid(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t len = Decode(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace utf8
