/*
 * Tests the preview op through a helper that runs the handler against a temporary tree and returns
 * the parsed JSON outcome. Paths go in as encoded tokens built by args(). Text previews come back
 * as base64, which decodeBase64 turns back into bytes for comparison. The tests cover choosing the
 * kind from file content, non-file targets, truncating text at 256 KiB without cutting a UTF-8
 * character, the image size cap, following symlinks only inside the root, strict arguments, and
 * TrimIncompleteRune on its own.
 */
#include "service/ops/preview/preview.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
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

using Outcome = testsupport::HandlerOutcome;

Outcome run(const std::string& root, std::string_view args,
            const ctx::Context& c = ctx::Context::Background()) {
  testsupport::CaptureSink out;
  // The capture sink records any head the handler starts, which lets the check below confirm that
  // preview only ever returns a JSON result.
  Outcome o = testsupport::RunHandler(*preview::New(root), args, out, c);
  EXPECT_FALSE(out.Head().has_value()) << "preview never answers with bytes";
  return o;
}

// Builds {"path": token}, with the relative path encoded the same way a real client would send it.
std::string args(std::string_view rel) { return "{\"path\":\"" + fspath::EncodeToken(rel) + "\"}"; }

std::string decodeBase64(std::string_view b64) {
  // EVP_DecodeBlock writes three bytes for every four input characters. It counts padding as zero
  // bytes, so the buffer is sized for full groups and trimmed afterwards.
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  // A negative return means malformed input; returning a marker string makes the comparison fail
  // visibly rather than crash.
  if (n < 0) return "<invalid base64>";
  size_t pad = 0;
  if (b64.size() >= 1 && b64[b64.size() - 1] == '=') ++pad;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') ++pad;
  // For example, "aGk=" gives n = 3 and pad = 1, so two bytes are kept; "" gives n = 0 and stays
  // empty.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct KindCase {
  std::string name;
  std::string contents;
  std::string kind;
  // Set only when kind is "none"; the test compares the whole serialized object in that case.
  std::string reason;  // for kind "none"
};

TEST(PreviewTest, KindComesFromContentNotName) {
  const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s;
  const std::string mp4 =
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00"s;
  // Each file's extension points to the wrong kind, so only content sniffing can produce the
  // expected answer. The three ftyp-style files differ only in the bytes after the ftyp tag, and
  // one of them has no preview.
  const std::vector<KindCase> cases = {
      {"photo.txt", png, "image", ""},
      {"notes.png", "just some words\n", "text", ""},
      {"clip.bin", mp4, "video", ""},
      {"clip.m4v",
       "\x00\x00\x00\x18"
       "ftypM4V \x00\x00\x02\x00"s,
       "video", ""},
      {"movie.mov",
       "\x00\x00\x00\x18"
       "ftypqt  \x00\x00\x02\x00"s,
       "none", "No preview is available for this file."},
      {"sound.wav", "RIFF\x24\x00\x00\x00WAVEfmt "s, "none",
       "No preview is available for this file."},
      {"nul.txt", "text with a \x00 inside"s, "none", "No preview is available for this file."},
      {"doc.pdf", "%PDF-1.7\n", "none", "No preview is available for this file."},
  };
  testsupport::TempTree tree;
  // All files are created before any run, so every case is checked against the same populated
  // tree.
  for (const KindCase& c : cases) tree.File(c.name, c.contents);
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(tree.Path(), args(c.name));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.v.at("kind").as_string(), c.kind);
    if (c.kind == "none") {
      EXPECT_EQ(json::serialize(o.v),
                "{\"kind\":\"none\",\"reason\":\"" + c.reason + "\",\"is_link\":false}");
    } else if (c.kind != "text") {
      EXPECT_EQ(json::serialize(o.v), "{\"kind\":\"" + c.kind + "\",\"is_link\":false}");
    }
  }
}

TEST(PreviewTest, NonFilesAreResultsNotErrors) {
  testsupport::TempTree tree;
  // The symlink points at a directory. The expected result says it is a folder and sets is_link,
  // so preview follows the link before classifying the target.
  tree.Dir("folder").Symlink("to-folder", "folder");
  ASSERT_EQ(::mkfifo(tree.Abs("fifo").c_str(), 0644), 0);
  struct Case {
    std::string_view rel, reason;
    bool isLink;
  };
  constexpr Case kCases[] = {
      {"folder", "That is a folder, not a file.", false},
      {"to-folder", "That is a folder, not a file.", true},
      {"fifo", "That is not a file that can be previewed.", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    const Outcome o = run(tree.Path(), args(c.rel));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.v.at("kind").as_string(), "none");
    EXPECT_EQ(o.v.at("reason").as_string(), c.reason);
    EXPECT_EQ(o.v.at("is_link").as_bool(), c.isLink);
  }
}

TEST(PreviewTest, TextIsReturnedUpTo256KiBWithoutCuttingACharacter) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::string contents;
    size_t wantBytes;
    bool truncated;
    bool utf8;
  };
  // 262144 bytes is the 256 KiB cap. A three-byte character that would cross the cap is dropped
  // whole: 262143 + 3 loses all three bytes, while 262141 + 3 ends exactly at 262144 and is kept.
  const std::vector<Case> cases = {
      {"empty", "", 0, false, true},
      {"exactly the limit", std::string(262144, 'a'), 262144, false, true},
      {"one byte over", std::string(262145, 'a'), 262144, true, true},
      {"cut after one byte of a 3-byte character", std::string(262143, 'a') + euro + "tail", 262143,
       true, true},
      {"cut after two bytes of a 3-byte character", std::string(262142, 'a') + euro + "tail",
       262142, true, true},
      {"character ends at the limit", std::string(262141, 'a') + euro + "tail", 262144, true, true},
      {"latin-1 text", "caf\xe9 cr\xe8me\n", 11, false, false},
  };
  testsupport::TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.File(c.name, c.contents);
    const Outcome o = run(tree.Path(), args(c.name));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.v.at("kind").as_string(), "text");
    const auto& t = o.v.at("text");
    const std::string got = decodeBase64(t.at("content_b64").as_string());
    EXPECT_EQ(got.size(), c.wantBytes);
    EXPECT_EQ(got, c.contents.substr(0, c.wantBytes));
    // "size" is always the full file length, even when the content was cut.
    EXPECT_EQ(t.at("size").as_int64(), static_cast<int64_t>(c.contents.size()));
    EXPECT_EQ(t.at("truncated").as_bool(), c.truncated);
    EXPECT_EQ(t.at("utf8_valid").as_bool(), c.utf8);
  }
  // Reruns the empty file to pin down the exact key order and values of a text result.
  const Outcome empty = run(tree.Path(), args("empty"));
  EXPECT_EQ(json::serialize(empty.v),
            "{\"kind\":\"text\",\"text\":{\"content_b64\":\"\",\"size\":0,\"truncated\":false,"
            "\"utf8_valid\":true},\"is_link\":false}");
}

TEST(PreviewTest, ImagesAbove64MiBHaveNoPreview) {
  testsupport::TempTree tree;
  const std::string jpeg = "\xff\xd8\xff\xe0\x00\x10JFIF"s;
  tree.File("at-limit.jpg", jpeg).File("over.jpg", jpeg);
  // Sparse files: the size is what matters, not the blocks.
  ASSERT_EQ(::truncate(tree.Abs("at-limit.jpg").c_str(), 64 << 20), 0);
  ASSERT_EQ(::truncate(tree.Abs("over.jpg").c_str(), (64 << 20) + 1), 0);
  Outcome o = run(tree.Path(), args("at-limit.jpg"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.v.at("kind").as_string(), "image");
  o = run(tree.Path(), args("over.jpg"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.v.at("kind").as_string(), "none");
  EXPECT_EQ(o.v.at("reason").as_string(), "That image is too large to preview.");
}

TEST(PreviewTest, ALinkIsFollowedInsideTheAccountOnly) {
  testsupport::TempTree tree;
  // "out" points to an absolute path outside the tree root, while "link" stays inside it.
  tree.File("notes.txt", "hello").Symlink("link", "notes.txt").Symlink("out", "/etc/hostname");
  Outcome o = run(tree.Path(), args("link"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_TRUE(o.v.at("is_link").as_bool());
  EXPECT_EQ(decodeBase64(o.v.at("text").at("content_b64").as_string()), "hello");
  o = run(tree.Path(), args("out"));
  // A link that leaves the root is an error with its own code, not a "none" result.
  EXPECT_EQ(o.code, "FM_E_SYMLINK");
}

TEST(PreviewTest, ArgumentsAreStrict) {
  testsupport::TempTree tree;
  struct Case {
    std::string_view args, message;
  };
  // Malformed input, unknown keys, trailing data and wrong types all share the generic sentence;
  // only a request that parses but names no path gets the specific one.
  constexpr Case kCases[] = {
      {"", "That request was not understood."},
      {"{\"path\":\"Zg\",\"range\":\"bytes=0-1\"}", "That request was not understood."},
      {"{\"path\":\"Zg\"}{}", "That request was not understood."},
      {"{\"path\":1}", "That request was not understood."},
      {"{}", "No file was named for preview."},
      {"null", "No file was named for preview."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    const Outcome o = run(tree.Path(), c.args);
    EXPECT_EQ(o.code, "FM_E_BAD_REQUEST");
    EXPECT_EQ(o.message, c.message);
  }
  const ctx::Context cancelled = ctx::Context::Background().WithCancel();
  cancelled.Cancel();
  // The root does not exist, so getting the cancellation text shows the context is checked first.
  const Outcome o = run("/nonexistent", args("x"), cancelled);
  EXPECT_EQ(o.text, "context canceled");  // before the root is touched
}

TEST(PreviewTest, TrimIncompleteRuneLooksAtTheLastFourBytesOnly) {
  struct Case {
    std::string in;
    size_t want;
  };
  // A lone lead byte or a partial sequence at the end is dropped. Bytes that cannot start a
  // character, or a tail with no lead byte among the last four bytes, are left alone.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"ab\xc3", 2},             // lead of 2, alone
      {"ab\xc3\xa9", 4},         // complete
      {"a\xe2\x82", 1},          // 2 of 3
      {"a\xf0\x9f\x98", 1},      // 3 of 4
      {"\xf0\x9f\x98\x80", 4},   // complete 4-byte
      {"a\x80\x80\x80\x80", 5},  // no lead byte in reach
      {"a\xff", 2},              // not a lead byte: nothing dropped
      {"\xe2\x82\xac\x82", 4},   // stray continuation after a complete character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preview::TrimIncompleteRune(c.in).size(), c.want)
        << json::serialize(json::string(c.in));
  }
}

}  // namespace
