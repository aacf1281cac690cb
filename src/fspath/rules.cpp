/*
 * Provides Base64URL coding for tokens and the byte rules for relative paths and new names.
 * Encoding packs three bytes into four alphabet characters, writes two or three characters for a
 * 1- or 2-byte tail, and never pads. Decoding is loose and accepts any leftover bits.
 * decodeCanonicalToken then re-encodes to reject other spellings before checking the decoded
 * path's components. firstBrokenRule checks the name rules in a fixed order and returns the first
 * one broken.
 */
#include "fspath/internal/rules.h"

#include <array>
#include <cstdint>

namespace fspath::internal {

namespace {

// 64 characters; a character's index is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time as the inverse of kAlphabet; -1 marks bytes outside it, including "=", so
// padded tokens fail.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

// Decodes without judging canonical form; the caller compares a fresh encoding with the input.
bool decodeLoose(std::string_view in, std::string& out) {
  // A length of 4k+1 leaves one character, only 6 bits, which is too few for a byte. Lengths 4k+2
  // and 4k+3 yield one and two trailing bytes.
  if (in.size() % 4 == 1) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    // Old bits shift out of the 32-bit accumulator harmlessly. For "QQ", Q is 16: after two
    // characters acc holds 12 bits, one byte (acc >> 4) & 0xFF = 0x41 is taken, and 4 unused bits
    // remain.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool isReservedComponent(std::string_view c) { return c.empty() || c == "." || c == ".."; }

bool endsWithDotOrSpace(std::string_view name) {
  return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

bool hasControlByte(std::string_view name) {
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

// "A" (0x41) gives "QQ": 0x410000 >> 18 is 16 and (0x410000 >> 12) & 63 is 16. Empty input gives
// the empty root token.
std::string encodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // Only 0, 1 or 2 bytes can remain after the loop.
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool decodeCanonicalToken(std::string_view token, std::string& rel) {
  if (!decodeLoose(token, rel)) return false;
  // A second spelling of the same bytes (non-zero unused bits) would let two tokens name one
  // entry; only the one the daemon itself issues is accepted.
  if (encodeBase64URL(rel) != token) return false;
  return relBytesValid(rel);
}

// The empty rel is the root. "/a", "a/" and "a//b" each produce an empty component and are
// rejected.
bool relBytesValid(std::string_view rel) {
  if (rel.empty()) return true;
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view comp =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (isReservedComponent(comp)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The order decides which rule is reported: "." ends in a dot but gets N3, and "a/." gets N2.
// Purposes 1 and 2 are Purpose::kUpload and kUploadComponent.
std::optional<BrokenRule> firstBrokenRule(std::string_view name, int purpose) {
  if (name.empty()) return BrokenRule{"N1", "The name cannot be empty."};
  // Counts bytes, so each byte of a multi-byte UTF-8 character counts.
  if (name.size() > 255) return BrokenRule{"N1", "The name is too long (limit 255 bytes)."};
  if (name.find('/') != std::string_view::npos) {
    return BrokenRule{"N2", "The name cannot contain a slash."};
  }
  if (name.find('\0') != std::string_view::npos) {
    return BrokenRule{"N2", "The name cannot contain a null byte."};
  }
  if (name == "." || name == "..") return BrokenRule{"N3", "That name is reserved."};
  // Tab, newline and DEL are rejected; bytes 0x80 and above pass.
  if (hasControlByte(name)) return BrokenRule{"N4", "The name cannot contain control characters."};
  if (endsWithDotOrSpace(name)) {
    return BrokenRule{"N5", "The name cannot end with a dot or a space."};
  }
  // name is non-empty here, so front() is valid.
  if ((purpose == 1 || purpose == 2) && name.front() == '.') {
    return BrokenRule{"N6", "Uploaded files cannot start with a dot."};
  }
  return std::nullopt;
}

}  // namespace fspath::internal
