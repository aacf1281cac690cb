/*
 * Tests mediakind::Classify, which sorts a sample of a file's leading bytes into a Kind, and
 * VideoContentType, which names a video MIME type only for allow-listed MP4 brands and WebM.
 * Samples come from the mp4 and ebml builders, hand-written rows and a list of fixed signatures.
 * Each signature is padded with text, so a missed match would fall back to kText and fail. Rows
 * probe the edges: truncated signatures, text that starts like a signature, the offset limit for
 * the WebM DocType and how many odd control bytes text may hold.
 */
#include "service/mediakind/mediakind.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using mediakind::Kind;
using namespace std::string_literals;

// Puts the brand under test right after "ftyp", between the same fixed bytes in every row, so that
// only the brand varies. A brand of other than four bytes shifts what follows, which is why "M4V"
// is refused while "M4V " is accepted.
std::string mp4(std::string_view brand) {
  return "\x00\x00\x00\x20"s + "ftyp" + std::string(brand) + "\x00\x00\x02\x00"s + "isomiso2mp41";
}

// An EBML header as muxers write it: version elements, then DocType at offset 21.
std::string ebml(std::string_view docTypeElement, size_t padBefore = 0) {
  // padBefore inserts filler right after the leading five bytes, moving the DocType element later
  // by that many bytes. The offset-62 and offset-63 rows pad by 62 - 21 and 63 - 21.
  return "\x1a\x45\xdf\xa3\x9f"s + std::string(padBefore, 'a') +
         "\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08"s +
         std::string(docTypeElement) + "\x42\x87\x81\x04\x42\x85\x81\x02"s;
}
// The DocType element whose content is "webm". The matroska row and the two-byte-size row show
// that only this exact element counts as video.
const std::string kWebMDocType = "\x42\x82\x84webm"s;

// A sample of `n` bytes of text holding `odd` control bytes that real text does not contain.
std::string withOddControls(size_t n, size_t odd) {
  // For the rows used, i * 7 stays below n, so each odd byte lands at a distinct position (0, 7,
  // 14, ...) and the count is exact. The rows put the limit at one odd byte per 50: 20 in 1000 and
  // 1 in 50 pass as text, while 21 in 1000 and 1 in 49 do not.
  std::string s(n, 'a');
  for (size_t i = 0; i < odd; ++i) s[i * 7 % n] = (i % 2 == 0) ? '\x01' : '\x7f';
  return s;
}

struct Case {
  std::string name;
  std::string sample;
  Kind want;
};

// Signatures count only when whole and exact: a cut-short PNG header, "GIF88a", "BZh0" and "OggS"
// followed by text all stay kText. A RIFF sample is an image only when "WEBP" follows.
std::vector<Case> classifyCases() {
  std::vector<Case> cases = {
      {"empty", "", Kind::kText},
      {"plain text", "hello, world\n", Kind::kText},
      {"utf-8 text", "gr\xc3\xbc\xc3\x9f dich\n", Kind::kText},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s, Kind::kImage},
      {"png signature cut short", "\x89PNG\r\n" + std::string(100, 'a'), Kind::kText},
      {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, Kind::kImage},
      {"gif87a", "GIF87a\x01\x00", Kind::kImage},
      {"gif89a", "GIF89a\x01\x00", Kind::kImage},
      {"gif other version", "GIF88a is not a GIF", Kind::kText},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, Kind::kImage},
      {"webp cut before WEBP", "RIFF\x24\x00\x00\x00WEB"s, Kind::kNone},
      {"wav", "RIFF\x24\x00\x00\x00WAVEfmt "s, Kind::kNone},
      {"riff alone", "RIFF", Kind::kNone},
      {"mp4 isom", mp4("isom"), Kind::kVideo},
      {"mp4 M4V with its space", mp4("M4V "), Kind::kVideo},
      {"quicktime", mp4("qt  "), Kind::kNone},
      {"heic", mp4("heic"), Kind::kNone},
      {"ftyp box of 11 bytes", "abcdftypiso", Kind::kText},
      {"ftyp box of 12 bytes, other brand", "abcdftypxxxx", Kind::kNone},
      {"webm", ebml(kWebMDocType), Kind::kVideo},
      {"matroska", ebml("\x42\x82\x88matroska"s), Kind::kNone},
      {"webm with a two-byte size", ebml("\x42\x82\x40\x04webm"s), Kind::kNone},
      // The DocType id starting at offset 62 still lies in the first 64 bytes; at 63 it does not.
      {"webm doctype id at offset 62", ebml(kWebMDocType, 62 - 21), Kind::kVideo},
      {"webm doctype id at offset 63", ebml(kWebMDocType, 63 - 21), Kind::kNone},
      {"ogg", "OggS\x00\x02"s, Kind::kNone},
      {"ogg-like text", "OggS is a word", Kind::kText},
      {"id3 v2.4", "ID3\x04" + std::string(200, 'a'), Kind::kNone},
      {"id3 with version 6", "ID3\x06" + std::string(200, 'a'), Kind::kText},
      {"bzip2", "BZh91AY&SY", Kind::kNone},
      {"bzh0 is text", "BZh0 is not bzip2", Kind::kText},
      {"bmp-like text", "BMW drivers", Kind::kText},
      {"one NUL", "text\x00more"s, Kind::kNone},
      {"ordinary controls", std::string(500, '\t') + "\b\v\f\r\n\x1b[0m", Kind::kText},
      {"20 odd controls in 1000 bytes", withOddControls(1000, 20), Kind::kText},
      {"21 odd controls in 1000 bytes", withOddControls(1000, 21), Kind::kNone},
      {"one DEL in 50 bytes", withOddControls(50, 1), Kind::kText},
      {"one DEL in 49 bytes", withOddControls(49, 1), Kind::kNone},
  };
  // Every fixed signature, followed by text so that only the signature can decide.
  const std::vector<std::string> signatures = {
      "%PDF-",
      "fLaC",
      "PK\x03\x04",
      "PK\x05\x06",
      "PK\x07\x08",
      "\x1f\x8b",
      "\xfd\x37zXZ\x00"s,
      "7z\xbc\xaf\x27\x1c",
      "Rar!",
      "!<arch>",
      "\x7f\x45LF",
      "\xca\xfe\xba\xbe",
      "\xfe\xed\xfa\xce",
      "\xfe\xed\xfa\xcf",
      "\xce\xfa\xed\xfe",
      "\xcf\xfa\xed\xfe",
      "\xd0\xcf\x11\xe0",
      "SQLite format 3\x00"s,
      "MThd",
      "FLV",
      "\x30\x26\xb2\x75",
      "\x00\x61sm"s,
      "\xed\xab\xee\xdb",
      "II*\x00"s,
      "MM\x00*"s,
      "\x00\x00\x01\x00"s,
      "\x00\x00\x02\x00"s,
      "wOFF",
      "wOF2",
      "OTTO",
      "ttcf",
  };
  for (const std::string& sig : signatures) {
    // The signature bytes are also appended to the row name, so SCOPED_TRACE shows which one
    // failed.
    cases.push_back({"signature " + sig, sig + std::string(200, 'x'), Kind::kNone});
  }
  return cases;
}

TEST(MediaKindTest, ClassifiesByContent) {
  for (const Case& c : classifyCases()) {
    SCOPED_TRACE(c.name);
    // Both sides go through Name, so a mismatch prints kind names rather than enum values.
    EXPECT_EQ(mediakind::Name(mediakind::Classify(c.sample)), mediakind::Name(c.want));
  }
}

TEST(MediaKindTest, VideoContentTypeNamesOnlyAllowListedContainers) {
  // Brands are matched exactly, including the trailing space in "M4V "; the refused list below
  // shows that case differs too ("ISOM").
  for (std::string_view brand :
       {"isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "mmp4", "M4V ", "dash"}) {
    SCOPED_TRACE(brand);
    // value_or("-") turns a missing type into a string that can never equal "video/mp4", so the
    // failure output shows the absence.
    EXPECT_EQ(mediakind::VideoContentType(mp4(brand)).value_or("-"), "video/mp4");
  }
  EXPECT_EQ(mediakind::VideoContentType(ebml(kWebMDocType)).value_or("-"), "video/webm");
  // QuickTime, Matroska, RIFF, plain text and empty samples all give no video type at all.
  for (const std::string& other :
       {mp4("qt  "), mp4("M4V"), mp4("ISOM"), ebml("\x42\x82\x88matroska"s), "RIFF\0\0\0\0AVI "s,
        "plain text"s, ""s}) {
    EXPECT_FALSE(mediakind::VideoContentType(other).has_value());
  }
}

}  // namespace
