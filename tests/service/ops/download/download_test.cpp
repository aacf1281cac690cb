/*
 * Tests the download handler, which serves a file under a root as a byte response. It resolves the
 * encoded path, plans a status from the range argument, sends a head holding the JSON result
 * before any byte, then streams the chosen bytes and returns the same result with bytes_written
 * filled in. Each run goes through RunHandler into a CaptureSink, which records the head, the
 * bytes, and whether the bytes came by splice into a pipe or by writes into a buffer. The tests
 * cover range statuses, member order, refusals that send no head, a file that shrinks mid-stream,
 * cancellation, and error messages that must not reveal the root path.
 */
#include "service/ops/download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
using testsupport::CaptureSink;

using Outcome = testsupport::HandlerOutcome;

// Defaults to a background context; only the cancellation test passes its own.
Outcome run(ops::Handler& h, std::string_view args, CaptureSink& out,
            const ctx::Context& c = ctx::Context::Background()) {
  return testsupport::RunHandler(h, args, out, c);
}

// Builds the handler's JSON arguments. path carries the relative path as an fspath token, and
// range is added only when given, so the no-range row omits the member instead of sending an empty
// string.
std::string args(std::string_view rel, std::optional<std::string_view> range = std::nullopt) {
  json::object a;
  a["path"] = fspath::EncodeToken(rel);
  if (range) a["range"] = *range;
  return json::serialize(a);
}

constexpr std::string_view kTen = "0123456789";

struct Case {
  std::string_view name;
  std::optional<std::string_view> range;
  int status;
  std::string_view contentRange;
  std::string_view bytes;
};
constexpr Case kRanges[] = {
    {"no range", std::nullopt, 200, "", kTen},
    {"first byte", "bytes=0-0", 206, "bytes 0-0/10", "0"},
    {"open end", "bytes=5-", 206, "bytes 5-9/10", "56789"},
    {"suffix", "bytes=-3", 206, "bytes 7-9/10", "789"},
    {"suffix past start", "bytes=-30", 206, "bytes 0-9/10", kTen},
    {"end past size", "bytes=3-100", 206, "bytes 3-9/10", "3456789"},
    {"end of twenty nines", "bytes=0-99999999999999999999", 206, "bytes 0-9/10", kTen},
    {"start at size", "bytes=10-", 416, "bytes */10", ""},
    {"empty suffix", "bytes=-0", 416, "bytes */10", ""},
    {"several", "bytes=0-1,4-5", 416, "bytes */10", ""},
    {"trailing comma", "bytes=0-1,", 206, "bytes 0-1/10", "01"},
    {"unit in capitals", "BYTES=0-1", 206, "bytes 0-1/10", "01"},
    {"other unit", "items=0-1", 200, "", kTen},
    {"garbage", "bytes=abc", 200, "", kTen},
    {"reversed", "bytes=5-2", 200, "", kTen},
    {"start of twenty nines", "bytes=99999999999999999999-", 200, "", kTen},
};

TEST(DownloadTest, ServesTheWholeFileOrOneRange) {
  testsupport::TempTree tree;
  tree.File("ten.bin", kTen);
  auto h = download::New(tree.Path());
  // Every row runs on both kinds of sink, because the handler splices into a pipe and copies into
  // a buffer, and the result must not depend on which path was taken.
  for (auto channel : {CaptureSink::Channel::kBuffer, CaptureSink::Channel::kPipe}) {
    for (const Case& c : kRanges) {
      SCOPED_TRACE(std::string(c.name) +
                   (channel == CaptureSink::Channel::kPipe ? " (pipe)" : " (buffer)"));
      CaptureSink out(channel);
      const Outcome o = run(*h, args("ten.bin", c.range), out);
      ASSERT_TRUE(o.ok) << o.text;
      EXPECT_EQ(o.v.at("status").as_int64(), c.status);
      EXPECT_EQ(o.v.at("content_range").as_string(), c.contentRange);
      EXPECT_EQ(o.v.at("content_length").as_int64(), static_cast<int64_t>(c.bytes.size()));
      EXPECT_EQ(o.v.at("bytes_written").as_int64(), static_cast<int64_t>(c.bytes.size()));
      EXPECT_EQ(o.v.at("size").as_int64(), 10);
      EXPECT_EQ(out.Bytes(), c.bytes);
      ASSERT_TRUE(out.Head().has_value());
      EXPECT_EQ(out.Head()->ContentType, "application/octet-stream");
      EXPECT_EQ(out.Head()->ContentLength, static_cast<int64_t>(c.bytes.size()));
      // The head carries the same result, before any byte was written.
      json::value head = json::parse(out.Head()->Result);
      EXPECT_EQ(head.at("bytes_written").as_int64(), 0);
      // bytes_written is the only member allowed to differ between the head and the final result.
      // Copying the final count into the head must make the two objects equal.
      head.as_object()["bytes_written"] = o.v.at("bytes_written");
      EXPECT_EQ(head, o.v);
    }
  }
}

// The serialized result fixes the member order. Tab, newline and DEL in the name each become '_'
// in filename. is_link follows the requested name: true through "via", false for the file itself.
TEST(DownloadTest, ResultHasEveryMemberInOrder) {
  testsupport::TempTree tree;
  tree.File("a\tb\nc\x7f.txt", "hey").Symlink("via", "a\tb\nc\x7f.txt");
  auto h = download::New(tree.Path());
  CaptureSink out;
  Outcome o = run(*h, args("via"), out);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(json::serialize(o.v),
            "{\"status\":200,\"content_type\":\"application/octet-stream\",\"disposition\":"
            "\"attachment\",\"nosniff\":true,\"cache_control\":\"private, no-store\","
            "\"accept_ranges\":\"bytes\",\"filename\":\"a_b_c_.txt\",\"size\":3,"
            "\"content_length\":3,\"content_range\":\"\",\"bytes_written\":3,\"is_link\":true}");
  EXPECT_EQ(out.Bytes(), "hey");
  CaptureSink direct;
  o = run(*h, args("a\tb\nc\x7f.txt"), direct);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_FALSE(o.v.at("is_link").as_bool());
}

// Each refusal must carry its code and user message and leave the sink without a head, so no byte
// response starts. A link to an absolute path outside the root is FM_E_SYMLINK, while a dangling
// link is FM_E_NOT_FOUND.
TEST(DownloadTest, RefusesWhatIsNotARegularFile) {
  testsupport::TempTree tree;
  tree.Dir("dir").File("f", "x").Symlink("out", "/etc/passwd").Symlink("dangling", "nope");
  ASSERT_EQ(::mkfifo(tree.Abs("fifo").c_str(), 0644), 0);
  struct ErrCase {
    std::string_view name, args, code, message;
  };
  const std::string dir = args("dir"), fifo = args("fifo"), out = args("out"),
                    dangling = args("dangling");
  const ErrCase kCases[] = {
      {"folder", dir, "FM_E_NOT_FOUND", "That is not a file that can be downloaded."},
      {"fifo", fifo, "FM_E_NOT_FOUND", "That is not a file that can be downloaded."},
      {"link out", out, "FM_E_SYMLINK",
       "That path leads outside your account and cannot be opened."},
      {"dangling", dangling, "FM_E_NOT_FOUND", "That file or folder no longer exists."},
      {"empty args", "", "FM_E_BAD_REQUEST", "That request was not understood."},
      {"null", "null", "FM_E_BAD_REQUEST", "No file was named for download."},
      {"unknown member", "{\"path\":\"Zg\",\"x\":1}", "FM_E_BAD_REQUEST",
       "That request was not understood."},
      {"trailing data", "{\"path\":\"Zg\"} {}", "FM_E_BAD_REQUEST",
       "That request was not understood."},
      {"range not text", "{\"path\":\"Zg\",\"range\":5}", "FM_E_BAD_REQUEST",
       "That request was not understood."},
      {"empty path", "{\"path\":\"\"}", "FM_E_BAD_REQUEST", "No file was named for download."},
      {"bad token", "{\"path\":\"Zg==\"}", "FM_E_BAD_PATH", "That path is not valid."},
  };
  auto h = download::New(tree.Path());
  for (const ErrCase& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    const Outcome o = run(*h, c.args, sink);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    EXPECT_FALSE(sink.Head().has_value()) << "no byte response for a refusal";
  }
}

// The file shrinks after the head was declared: the response ends short and the op fails.
TEST(DownloadTest, AFileThatShrinksEndsTheResponseShort) {
  struct ShrinkCase {
    std::string_view name;
    CaptureSink::Channel channel;
    size_t size;
    size_t buffer;
  };
  // The test needs more than one chunk, so the first chunk must not cover the file: 20 bytes
  // against a 7-byte buffer, and 3 MiB on the pipe.
  constexpr ShrinkCase kCases[] = {
      {"buffer", CaptureSink::Channel::kBuffer, 20, 7},
      {"pipe", CaptureSink::Channel::kPipe, 3 << 20, 0},
  };
  for (const ShrinkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree tree;
    tree.File("shrinks", std::string(c.size, 'x'));
    CaptureSink out(c.channel);
    size_t truncatedAt = 0;
    // Truncates only after the first chunk, to exactly the bytes seen so far. The head already
    // declared the full size, so ContentLength stays c.size while the sink holds truncatedAt
    // bytes, and the chain reports "wrote truncatedAt of size".
    out.afterChunk = [&](size_t seen) {
      if (truncatedAt == 0) {
        truncatedAt = seen;
        ASSERT_EQ(::truncate(tree.Abs("shrinks").c_str(), static_cast<off_t>(seen)), 0);
      }
    };
    const Outcome o = run(*download::New(tree.Path(), c.buffer), args("shrinks"), out);
    ASSERT_GT(truncatedAt, 0u);
    EXPECT_EQ(o.code, "FM_E_IO");
    EXPECT_EQ(o.message, "That file could not be read completely.");
    EXPECT_EQ(o.text, "FM_E_IO: That file could not be read completely.");
    EXPECT_NE(o.chain.find("download: wrote " + std::to_string(truncatedAt) + " of " +
                           std::to_string(c.size) + " bytes"),
              std::string::npos)
        << o.chain;
    EXPECT_EQ(out.Head()->ContentLength, static_cast<int64_t>(c.size));
    EXPECT_EQ(out.Bytes().size(), truncatedAt);
  }
}

TEST(DownloadTest, SplicesIntoAPipeAndCopiesOtherwise) {
  testsupport::TempTree tree;
  // The 17 extra bytes keep the size off any multiple of the 4096-byte buffer.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // Each byte depends on its index, so a wrong offset or a dropped chunk changes the compared
  // bytes.
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 131) >> 3);
  tree.File("big", data);
  auto h = download::New(tree.Path(), 4096);

  CaptureSink piped(CaptureSink::Channel::kPipe);
  Outcome o = run(*h, args("big", "bytes=5-"), piped);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(piped.Bytes(), data.substr(5));
  EXPECT_EQ(piped.Spliced(), data.size() - 5);  // every byte went through splice
  // Zero writes shows the pipe run never fell back to copying.
  EXPECT_EQ(piped.Writes(), 0u);

  CaptureSink buffered(CaptureSink::Channel::kBuffer);
  o = run(*h, args("big", "bytes=-70000"), buffered);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(buffered.Bytes(), data.substr(data.size() - 70000));
  // Worked example: 70000 bytes in 4096-byte writes rounds up to 18 writes, the last one carrying
  // 70000 - 17 * 4096 = 368 bytes.
  EXPECT_EQ(buffered.Writes(), (70000 + 4095) / 4096u);  // the handler's buffer size
}

TEST(DownloadTest, ACancelledRequestSendsNothing) {
  testsupport::TempTree tree;
  tree.File("f", kTen).File("empty", "");
  const ctx::Context c = ctx::Context::Background().WithCancel();
  // The context is cancelled before the run, so the handler fails with the context's text and
  // sends no byte.
  c.Cancel();
  CaptureSink out;
  Outcome o = run(*download::New(tree.Path()), args("f"), out, c);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "context canceled");
  EXPECT_EQ(out.Bytes(), "");
  // Nothing to stream: a cancelled context does not matter.
  CaptureSink none;
  o = run(*download::New(tree.Path()), args("empty"), none, c);
  EXPECT_TRUE(o.ok) << o.text;
}

// Covers a folder, a link that climbs above the root, a missing name and a path through that link.
// None of the user messages may contain the absolute root.
TEST(DownloadTest, ErrorsNeverNameTheRootPath) {
  testsupport::TempTree tree;
  tree.Dir("d").Symlink("d/up", "../..");
  for (std::string_view rel : {"d", "d/up", "missing", "d/up/x"}) {
    CaptureSink out;
    const Outcome o = run(*download::New(tree.Path()), args(rel), out);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.message.find(tree.Path()), std::string::npos) << o.message;
  }
}

TEST(DownloadPlanTest, MapsRangeOutcomesToStatuses) {
  EXPECT_EQ(download::PlanRange("", 0).status, 200);
  const download::Plan p = download::PlanRange("bytes=2-3", 10);
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.first, 2);
  EXPECT_EQ(p.length, 2);
  EXPECT_EQ(p.contentRange, "bytes 2-3/10");
  EXPECT_EQ(download::PlanRange("bytes=0-0", 0).contentRange, "bytes */0");
}

}  // namespace
