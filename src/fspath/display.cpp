/*
 * Converts a file name to UTF-8 for display: valid UTF-8 passes through unchanged, and any other
 * name is mapped byte by byte through cp1252 and re-encoded by appendUTF8.
 */
#include "fspath/display.h"

#include <cstdint>

#include "utf8/utf8.h"

namespace fspath {

namespace {

// Windows-1252 for 0x80..0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 0x98
};
constexpr uint32_t kReplacement = 0xFFFD;

void appendUTF8(std::string& out, uint32_t cp) {
  // Writes one to three bytes; code points come from cp1252, at most 0xFFFF since the table is
  // uint16_t, so no four-byte form is needed.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

uint32_t cp1252(unsigned char b) {
  // Bytes outside 0x80..0x9F keep their value as code point: 0xE9 becomes U+00E9, written as C3
  // A9.
  if (b < 0x80 || b >= 0xA0) return b;
  const uint16_t cp = kCp1252High[b - 0x80];
  // An undefined slot yields the replacement character rather than U+0000.
  return cp == 0 ? kReplacement : cp;
}

}  // namespace

std::string DisplayName(std::string_view name) {
  if (IsUTF8(name)) return std::string(name);
  std::string out;
  // Only a hint: one byte can expand to three.
  out.reserve(name.size() * 2);
  for (const char c : name) appendUTF8(out, cp1252(static_cast<unsigned char>(c)));
  return out;
}

bool IsUTF8(std::string_view name) { return utf8::Valid(name); }

}  // namespace fspath
