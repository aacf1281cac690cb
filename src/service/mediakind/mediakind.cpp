/*
 * Classifies a file's leading bytes into a preview kind. Classify tests in a fixed order: the
 * image allow-list, then the video allow-list through VideoContentType, then the binary signature
 * table and a byte-statistics check. Whatever survives all of these is text. The order matters
 * because allow-listed media also carry binary bytes and would otherwise come out as none.
 */
#include "service/mediakind/mediakind.h"

#include <algorithm>
#include <array>

namespace mediakind {
namespace {

using namespace std::string_view_literals;

bool hasAt(std::string_view s, size_t offset, std::string_view want) {
  // The size check runs before substr, so an offset beyond a short sample gives false instead of
  // throwing.
  return s.size() >= offset + want.size() && s.substr(offset, want.size()) == want;
}

bool isAllowListedImage(std::string_view s) {
  return s.starts_with("\x89PNG\r\n\x1a\n"sv) || s.starts_with("\xff\xd8\xff"sv) ||
         s.starts_with("GIF87a"sv) || s.starts_with("GIF89a"sv) ||
         (hasAt(s, 0, "RIFF"sv) && hasAt(s, 8, "WEBP"sv));
}

bool hasFtypBox(std::string_view s) { return s.size() >= 12 && hasAt(s, 4, "ftyp"sv); }

bool isMP4(std::string_view s) {
  static constexpr std::array kBrands = {"isom"sv, "iso2"sv, "iso4"sv, "iso5"sv, "iso6"sv, "mp41"sv,
                                         "mp42"sv, "avc1"sv, "mmp4"sv, "M4V "sv, "dash"sv};
  if (!hasFtypBox(s)) return false;
  // hasFtypBox guarantees at least twelve bytes, so the four-byte major brand at offset 8 is
  // always present.
  const std::string_view major = s.substr(8, 4);
  return std::find(kBrands.begin(), kBrands.end(), major) != kBrands.end();
}

constexpr std::string_view kEBMLMagic = "\x1a\x45\xdf\xa3"sv;

// Only the fixed encoding a muxer writes for DocType "webm" is recognised: the element id
// 42 82, a one-byte size of 4 (0x84) and the four letters, with the id inside the first 64 bytes.
bool isWebM(std::string_view s) {
  if (!s.starts_with(kEBMLMagic)) return false;
  // Only the first 64 bytes are searched for the id. The size byte and letters after it are read
  // from the full sample, so they may run past that window.
  const std::string_view head = s.substr(0, std::min<size_t>(s.size(), 64));
  for (size_t i = kEBMLMagic.size(); i + 2 <= head.size(); ++i) {
    if (hasAt(head, i, "\x42\x82"sv) && hasAt(s, i + 2, "\x84webm"sv)) return true;
  }
  return false;
}

bool hasPrefixSignature(std::string_view s) {
  // Any sample starting with one of these prefixes is classed as none, even when its remaining
  // bytes look like text.
  static constexpr std::array kSignatures = {
      "%PDF-"sv,
      "fLaC"sv,
      "PK\x03\x04"sv,
      "PK\x05\x06"sv,
      "PK\x07\x08"sv,
      "\x1f\x8b"sv,
      "\xfd\x37zXZ\x00"sv,
      "7z\xbc\xaf\x27\x1c"sv,
      "Rar!"sv,
      "!<arch>"sv,
      "\x7f\x45LF"sv,
      "\xca\xfe\xba\xbe"sv,
      "\xfe\xed\xfa\xce"sv,
      "\xfe\xed\xfa\xcf"sv,
      "\xce\xfa\xed\xfe"sv,
      "\xcf\xfa\xed\xfe"sv,
      "\xd0\xcf\x11\xe0"sv,
      "SQLite format 3\x00"sv,
      "MThd"sv,
      "FLV"sv,
      "\x30\x26\xb2\x75"sv,
      "\x00\x61sm"sv,
      "\xed\xab\xee\xdb"sv,
      "II*\x00"sv,
      "MM\x00*"sv,
      "\x00\x00\x01\x00"sv,
      "\x00\x00\x02\x00"sv,
      "wOFF"sv,
      "wOF2"sv,
      "OTTO"sv,
      "ttcf"sv,
  };
  return std::any_of(kSignatures.begin(), kSignatures.end(),
                     [&](std::string_view sig) { return s.starts_with(sig); });
}

bool isRIFF(std::string_view s) { return s.starts_with("RIFF"sv); }
bool isOgg(std::string_view s) { return s.size() >= 5 && s.starts_with("OggS\x00"sv); }
bool isID3(std::string_view s) {
  return s.size() >= 5 && s.starts_with("ID3"sv) && static_cast<unsigned char>(s[3]) < 6;
}
bool isBzip2(std::string_view s) {
  return s.size() >= 4 && s.starts_with("BZh"sv) && s[3] >= '1' && s[3] <= '9';
}
bool isBMP(std::string_view s) {
  if (!s.starts_with("BM"sv)) return false;
  // This looks for a zero byte among bytes 2 to 9. A sample of exactly "BM" leaves an empty window
  // and is not treated as BMP.
  const std::string_view reserved = s.substr(2, std::min<size_t>(s.size(), 10) - 2);
  return reserved.find('\0') != std::string_view::npos;
}

bool hasBinarySignature(std::string_view s) {
  // These checks are broader than the allow-lists, so a RIFF, EBML or ftyp header that failed the
  // image or video checks lands here and becomes none.
  return hasPrefixSignature(s) || isRIFF(s) || s.starts_with(kEBMLMagic) || hasFtypBox(s) ||
         isOgg(s) || isID3(s) || isBzip2(s) || isBMP(s);
}

// Backspace, tab, line feed, vertical tab, form feed, carriage return and escape turn up in real
// text (terminal logs included); every other control byte counts against it.
bool isOrdinaryControl(unsigned char c) { return (c >= 0x08 && c <= 0x0d) || c == 0x1b; }

bool looksBinary(std::string_view s) {
  if (s.empty()) return false;
  size_t odd = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A single zero byte marks the sample binary at once.
    if (c == 0) return true;
    if ((c < 0x20 && !isOrdinaryControl(c)) || c == 0x7f) ++odd;
  }
  // A sample is binary when more than 2% of its bytes are unexpected controls. In a 1024-byte
  // sample, 20 such bytes keep it text (2000 is not above 2048) and 21 make it binary.
  return odd * 100 > s.size() * 2;
}

}  // namespace

std::string_view Name(Kind kind) {
  switch (kind) {
    case Kind::kImage:
      return "image";
    case Kind::kVideo:
      return "video";
    case Kind::kText:
      return "text";
    case Kind::kNone:
      break;
  }
  return "none";
}

Kind Classify(std::string_view sample) {
  if (isAllowListedImage(sample)) return Kind::kImage;
  if (VideoContentType(sample)) return Kind::kVideo;
  // An empty sample passes both tests and is classed as text.
  if (hasBinarySignature(sample) || looksBinary(sample)) return Kind::kNone;
  return Kind::kText;
}

std::optional<std::string_view> VideoContentType(std::string_view sample) {
  if (isMP4(sample)) return "video/mp4"sv;
  if (isWebM(sample)) return "video/webm"sv;
  return std::nullopt;
}

}  // namespace mediakind
