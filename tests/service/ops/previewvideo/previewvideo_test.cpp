/*
 * Tests the video preview op, which streams a file's bytes through a payload sink together with a
 * JSON result describing the HTTP response. Files are built from small byte prefixes: kMP4 with a
 * body, and ebml() with a chosen document type and optional padding. Each case runs through both
 * capture channels, and the test checks the bytes, the declared head and the exact result JSON.
 * Other tests cover files that must get no video preview, argument errors, and a file that shrinks
 * while it is being copied.
 */
#include "service/ops/previewvideo/previewvideo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "fspath/token.h"
#include "support/capture_sink.h"
#include "support/handler_run.h"
#include "support/temp_tree.h"

namespace {

namespace json = boost::json;
using namespace std::string_literals;
using testsupport::CaptureSink;

using Outcome = testsupport::HandlerOutcome;

Outcome run(const std::string& root, std::string_view args, CaptureSink& out) {
  return testsupport::RunHandler(*previewvideo::New(root), args, out);
}

// The range key is only added when a range is given, so whole-file requests carry the path alone.
std::string args(std::string_view rel, std::optional<std::string_view> range = std::nullopt) {
  json::object a;
  a["path"] = fspath::EncodeToken(rel);
  if (range) a["range"] = *range;
  return json::serialize(a);
}

// The 2000-byte tail gives range requests room, so a suffix range and a two-byte probe return
// different bytes.
const std::string kMP4 =
    "\x00\x00\x00\x18"
    "ftypisom\x00\x00\x02\x00"s +
    std::string(2000, 'm');
// The pad bytes go between the header and the DocType element, so a pad of 60 moves the DocType id
// to offset 69 (5 + 60 + 4).
std::string ebml(std::string_view docType, size_t pad = 0) {
  return "\x1a\x45\xdf\xa3\x9f"s + std::string(pad, '\xec') + "\x42\x86\x81\x01"s +
         std::string(docType) + std::string(100, 'w');
}

TEST(PreviewVideoTest, StreamsAllowListedVideoInlineWithRanges) {
  testsupport::TempTree tree;
  tree.File("clip.mp4", kMP4).File("clip.webm", ebml("\x42\x82\x84webm"s));
  tree.Symlink("link.mp4", "clip.mp4");
  const std::string size = std::to_string(kMP4.size());
  struct Case {
    std::string_view name, rel;
    std::optional<std::string_view> range;
    int status;
    std::string contentRange;
    std::string bytes;
    std::string_view type;
  };
  const std::string sizeRange = "bytes=" + size + "-";
  const Case kCases[] = {
      {"whole mp4", "clip.mp4", std::nullopt, 200, "", kMP4, "video/mp4"},
      {"first probe", "clip.mp4", "bytes=0-1", 206, "bytes 0-1/" + size, kMP4.substr(0, 2),
       "video/mp4"},
      {"at the end", "clip.mp4", sizeRange, 416, "bytes */" + size, "", "video/mp4"},
      {"webm", "clip.webm", std::nullopt, 200, "", ebml("\x42\x82\x84webm"s), "video/webm"},
      {"through a link", "link.mp4", "bytes=-10", 206,
       "bytes " + std::to_string(kMP4.size() - 10) + "-" + std::to_string(kMP4.size() - 1) + "/" +
           size,
       kMP4.substr(kMP4.size() - 10), "video/mp4"},
  };
  // Every case runs over both the in-memory and the pipe capture channel, which must give
  // identical results.
  for (auto channel : {CaptureSink::Channel::kBuffer, CaptureSink::Channel::kPipe}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      CaptureSink out(channel);
      const Outcome o = run(tree.Path(), args(c.rel, c.range), out);
      ASSERT_TRUE(o.ok) << o.text;
      EXPECT_EQ(out.Bytes(), c.bytes);
      ASSERT_TRUE(out.Head().has_value());
      EXPECT_EQ(out.Head()->ContentType, c.type);
      EXPECT_EQ(out.Head()->ContentLength, static_cast<int64_t>(c.bytes.size()));
      // The size is taken from the real target file, because the result reports the file's size
      // rather than the link's own size.
      const std::string fileSize =
          std::to_string(tree.Lstat(c.rel == "clip.webm" ? "clip.webm" : "clip.mp4").st_size);
      EXPECT_EQ(json::serialize(o.v),
                "{\"status\":" + std::to_string(c.status) + ",\"content_type\":\"" +
                    std::string(c.type) +
                    "\",\"disposition\":\"inline\",\"nosniff\":true,\"sandbox\":\"sandbox\","
                    "\"cache_control\":\"private, no-store\",\"accept_ranges\":\"bytes\","
                    "\"size\":" +
                    fileSize + ",\"content_length\":" + std::to_string(c.bytes.size()) +
                    ",\"content_range\":\"" + c.contentRange +
                    "\",\"bytes_written\":" + std::to_string(c.bytes.size()) +
                    ",\"is_link\":" + (c.rel == "link.mp4" ? "true" : "false") + "}");
    }
  }
}

TEST(PreviewVideoTest, EverythingElseHasNoVideoPreview) {
  testsupport::TempTree tree;
  tree.File("movie.mov",
            "\x00\x00\x00\x18"
            "ftypqt  \x00\x00\x02\x00"s);
  tree.File("film.mkv", ebml("\x42\x82\x88matroska"s));
  // The padding pushes the DocType element past the point where a webm file is still recognized,
  // so this file gets no preview even though its document type is webm.
  tree.File("far.webm", ebml("\x42\x82\x84webm"s, 60));  // DocType id at offset 69
  tree.File("avi.mp4",
            "RIFF\x24\x00\x00\x00"
            "AVI LIST"s);
  tree.File("notes.mp4", "plain text");
  tree.File("empty.mp4", "");
  tree.Dir("folder.mp4");
  for (std::string_view rel :
       {"movie.mov", "film.mkv", "far.webm", "avi.mp4", "notes.mp4", "empty.mp4", "folder.mp4"}) {
    SCOPED_TRACE(rel);
    CaptureSink out;
    const Outcome o = run(tree.Path(), args(rel), out);
    // Every refused file, including an empty file and a directory, gets the same code and
    // sentence, and no head is started.
    EXPECT_EQ(o.code, "FM_E_NO_PREVIEW");
    EXPECT_EQ(o.message, "There is no video preview for that file.");
    EXPECT_FALSE(out.Head().has_value());
  }
  CaptureSink out;
  Outcome o = run(tree.Path(), "{}", out);
  EXPECT_EQ(o.message, "No file was named for preview.");
  o = run(tree.Path(), "", out);
  EXPECT_EQ(o.message, "That request was not understood.");
  o = run(tree.Path(), "{\"path\":\"Zg\",\"extra\":true}", out);
  EXPECT_EQ(o.message, "That request was not understood.");
}

TEST(PreviewVideoTest, AShortCopyFailsWithItsOwnSentence) {
  testsupport::TempTree tree;
  tree.File("clip.mp4", kMP4);
  CaptureSink out;
  // After each chunk is written, the file is cut to the bytes already sent, so the next read finds
  // nothing and the copy stops short of the declared length.
  out.afterChunk = [&](size_t seen) {
    ASSERT_EQ(::truncate(tree.Abs("clip.mp4").c_str(), static_cast<off_t>(seen)), 0);
  };
  payload::EmptyReader in;
  // With 100 as New's second argument the copy stops at 100 bytes, which is the count named in the
  // expected error text.
  auto r = previewvideo::New(tree.Path(), 100)
               ->Run(ctx::Context::Background(), args("clip.mp4"), in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "FM_E_IO");
  EXPECT_EQ(r.error().Message(), "That file could not be read.");
  // This family shows its cause in the technical text.
  EXPECT_EQ(r.error().Text(), "FM_E_IO: That file could not be read.: previewvideo: wrote 100 of " +
                                  std::to_string(kMP4.size()) + " bytes");
  // The bytes already sent stay in the sink; the error arrives after the head and the first chunk.
  EXPECT_EQ(out.Bytes(), kMP4.substr(0, 100));
}

}  // namespace
