/*
 * Tests the fmctl rendering helpers as plain functions. RenderBrowse turns listing and stat JSON
 * into text, HumanSize shortens byte counts, RenderProgress draws a progress line within a width,
 * and Progress writes to a file descriptor only for large totals. The browse tests build their
 * values from one shared listing text and compare the exact output. The fixture pins the time zone
 * to UTC before each test so the modified column does not depend on the machine.
 */
#include "cmd/ovk-fmctl/browse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

namespace json = boost::json;

struct BrowseTest : ::testing::Test {
  // tzset makes the C library reread TZ so later local-time conversions in this process use UTC.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Five entries: a directory, a file, a link with a target, a link whose target is null, and a name
// with control characters. The page says 5 were returned from offset 0 of 12, more remain and 1
// was skipped.
constexpr std::string_view kListing = R"({
  "path": {"token": "ZG9jcw", "display": "/docs", "crumbs": []},
  "entries": [
    {"token": "a", "display": "photos", "utf8": true, "type": "dir", "size": 4096,
     "mtime": 1700000000, "mtime_ns": 0, "perms": "0755", "readable": true, "writable": true,
     "traversable": true, "mime": null, "thumb": false, "link_target": null},
    {"token": "b", "display": "report.pdf", "utf8": true, "type": "file", "size": 1536,
     "mtime": 1700000060, "mtime_ns": 5, "perms": "0644", "readable": true, "writable": true,
     "traversable": false, "mime": null, "thumb": false, "link_target": null},
    {"token": "c", "display": "latest", "utf8": true, "type": "link", "size": 10,
     "mtime": 1700000120, "mtime_ns": 0, "perms": "0777", "readable": true, "writable": true,
     "traversable": false, "mime": null, "thumb": false, "link_target": "report.pdf"},
    {"token": "d", "display": "etc", "utf8": true, "type": "link", "size": 4,
     "mtime": 1700000120, "mtime_ns": 0, "perms": "0777", "readable": true, "writable": true,
     "traversable": false, "mime": null, "thumb": false, "link_target": null},
    {"token": "e", "display": "evil\u001b]0;owned\u0007\u0085.txt", "utf8": true, "type": "file",
     "size": 0, "mtime": 1700000000, "mtime_ns": 0, "perms": "0600", "readable": true,
     "writable": true, "traversable": false, "mime": null, "thumb": false, "link_target": null}
  ],
  "page": {"offset": 0, "limit": 5, "returned": 5, "more": true, "total": 12,
           "truncated": false, "scanned": 12, "skipped": 1, "sort": "name", "desc": false,
           "dirs_first": true}
})";

TEST_F(BrowseTest, ListingIsATableWithControlCharactersEscaped) {
  // The footer follows from page: offset 0 with 5 returned gives entries 1-5, the next offset is 0
  // + 5 = 5, and skipped 1 becomes the last clause. A directory shows - for its size, 1536 bytes
  // show as 1.5K, a null link target prints as outside or missing, and each control character
  // prints as a backslash-x escape.
  auto got = fmctl::RenderBrowse("list", json::parse(kListing));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got,
            "/docs\n"
            "TYPE  PERMS  SIZE  MODIFIED          NAME\n"
            "dir   0755      -  2023-11-14 22:13  photos/\n"
            "file  0644   1.5K  2023-11-14 22:14  report.pdf\n"
            "link  0777     10  2023-11-14 22:15  latest -> report.pdf\n"
            "link  0777      4  2023-11-14 22:15  etc -> (outside or missing)\n"
            "file  0600      0  2023-11-14 22:13  evil\\x1b]0;owned\\x07\\x85.txt\n"
            "entries 1-5 of 12; more from offset 5; 1 could not be read\n");
}

TEST_F(BrowseTest, EmptyPagesAndStat) {
  // The listing is emptied and its page reset with total null, so the whole result is the path
  // line and "no entries".
  json::value empty = json::parse(kListing);
  empty.at("entries").as_array().clear();
  empty.at("page").as_object()["returned"] = 0;
  empty.at("page").as_object()["more"] = false;
  empty.at("page").as_object()["total"] = nullptr;
  empty.at("page").as_object()["skipped"] = 0;
  auto got = fmctl::RenderBrowse("dirs", empty);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "/docs\nno entries\n");

  // A stat result is a path plus one entry, here the report.pdf entry from the listing. Its size
  // line gives both 1.5K and the exact byte count.
  json::object stat;
  stat["path"] = json::parse(R"({"token":"","display":"/docs/report.pdf","crumbs":[]})");
  stat["entry"] = json::parse(kListing).at("entries").at(1);
  got = fmctl::RenderBrowse("stat", stat);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got,
            "path      /docs/report.pdf\n"
            "name      report.pdf\n"
            "type      file\n"
            "size      1.5K (1536 bytes)\n"
            "modified  2023-11-14 22:14\n"
            "perms     0644\n");
}

TEST_F(BrowseTest, RefusesWhatIsNotAListing) {
  // Null, an array, an empty object, and listings whose entries are not full entry objects must
  // all be rejected rather than rendered.
  for (std::string_view bad : {"null", "[]", "{}", R"({"path":{},"entries":[1],"page":{}})",
                               R"({"path":{},"entries":[{}],"page":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fmctl::RenderBrowse("list", json::parse(bad)));
  }
  EXPECT_FALSE(fmctl::RenderBrowse("stat", json::parse("{}")));
}

TEST(HumanSizeTest, WritesSizesTheWayLsDoes) {
  struct Case {
    uint64_t bytes;
    std::string_view want;
  };
  // Sizes under 1024 stay exact. Above that, one decimal is shown in the largest unit that keeps
  // the value at least 1. For example, 1048575 is 1023.999K, which rounds to 1024.0K and stays in
  // K, and 2^64-1 divided by 2^60 rounds to 16.0E.
  constexpr Case kCases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1536, "1.5K"},
      {1048575, "1024.0K"},
      {1048576, "1.0M"},
      {uint64_t{1} << 30, "1.0G"},
      {uint64_t{5} << 40, "5.0T"},
      {~uint64_t{0}, "16.0E"},
  };
  for (const Case& c : kCases) EXPECT_EQ(fmctl::HumanSize(c.bytes), c.want) << c.bytes;
}

TEST(ProgressTest, RendersABarThatFitsTheWidth) {
  using std::chrono::duration;
  // A 100 MiB total. Half of it after one second gives 50.0M/s and leaves 50M to go, an ETA of one
  // second shown as 0:01. At 100% the ETA is dropped, and at width 24 the text leaves no room for
  // a bar.
  const uint64_t total = uint64_t{100} << 20;
  std::string line = fmctl::RenderProgress(total / 2, total, duration<double>(1.0), 80);
  EXPECT_EQ(line.substr(0, 6), " 50% [");
  EXPECT_NE(line.find("50.0M / 100.0M  50.0M/s  ETA 0:01"), std::string::npos) << line;
  EXPECT_LE(line.size(), 80u);
  line = fmctl::RenderProgress(total, total, duration<double>(2.0), 80);
  EXPECT_EQ(line.substr(0, 5), "100% ");
  EXPECT_EQ(line.find("ETA"), std::string::npos);
  line = fmctl::RenderProgress(0, total, duration<double>(0), 24);
  EXPECT_EQ(line.find('['), std::string::npos);  // no room for a bar
  EXPECT_LE(line.size(), 24u);
}

TEST(ProgressTest, DrawsOnlyForLargeDownloads) {
  // One total just below kProgressMinBytes and one exactly at it; only the second may draw
  // anything.
  for (const uint64_t total : {fmctl::kProgressMinBytes - 1, fmctl::kProgressMinBytes}) {
    int fds[2];
    // Non-blocking, so reading an empty pipe returns at once instead of hanging when nothing was
    // drawn.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    {
      // The inner scope ends before the read, so the Progress object is destroyed first.
      fmctl::Progress p(fds[1], total, /*enabled=*/true);
      p.Add(total);
      p.Finish(true);
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    const std::string drawn = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    if (total < fmctl::kProgressMinBytes) {
      EXPECT_EQ(drawn, "");
    } else {
      // A finished draw must show 100% and end its line with a newline.
      EXPECT_NE(drawn.find("100%"), std::string::npos) << drawn;
      EXPECT_EQ(drawn.back(), '\n');
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
