/*
 * Tests the listing handlers made by NewList, NewDirs and NewStat, along with their internal scan
 * helpers, against real folders built in a TempTree. Each test makes a handler over the tree's
 * path and runs it through run(), which sends JSON arguments and inspects the JSON reply:
 * "entries", "page" and "path" for listings, or "entry" and "path" for stat. The path argument is
 * an encoded token built by tok/listArgs, never a raw path. Some tests call the internals
 * (ReadNames, StatAll, CompareNatural) directly so that the cap, skip and ordering rules can be
 * checked with exact numbers.
 */
#include "service/ops/listing/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "fspath/token.h"
#include "service/ops/listing/internal/folder.h"
#include "support/handler_run.h"
#include "support/temp_tree.h"

namespace {

namespace json = boost::json;
using listing::internal::Folder;

using Outcome = testsupport::HandlerOutcome;

// A listing never answers with bytes: any use of the byte channel is a failure.
class NoBytes final : public payload::Starter {
 public:
  // Records a test failure and also returns an error, so a handler that tried to start a byte
  // response would fail as well.
  error::Result<void> StartPayload(const payload::Head&) override {
    ADD_FAILURE() << "a listing declared a byte response";
    return error::Error::Plain("unexpected head");
  }
  error::Result<size_t> Write(std::string_view) override {
    ADD_FAILURE() << "a listing wrote bytes";
    return error::Error::Plain("unexpected bytes");
  }
  std::string TypeName() const override { return "NoBytes"; }
};

// A fresh NoBytes sink per call keeps each run's byte-channel check separate. The Outcome fields
// used below are ok, code, message, text and the parsed reply v.
Outcome run(ops::Handler& h, std::string_view args) {
  NoBytes out;
  return testsupport::RunHandler(h, args, out);
}

// Replies carry tokens, so tests also use this helper to compare returned "token" fields against
// the expected relative path.
std::string tok(std::string_view rel) { return fspath::EncodeToken(rel); }

// a + b, appended rather than with operator+ on a literal, which trips GCC 12's false positive
// -Wrestrict at -O3.
std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

// extra must already be formatted JSON members. For example, listArgs("d", "\"sort\":\"size\"")
// yields {"path":"<token of d>","sort":"size"}, and an empty extra adds no comma.
std::string listArgs(std::string_view rel, std::string_view extra = "") {
  std::string a = cat("{\"path\":\"", tok(rel));
  a += '"';
  if (!extra.empty()) {
    a += ',';
    a += extra;
  }
  return a + "}";
}

// Keeps the reply's order, so comparing the vector checks the sort and not just the set of names.
std::vector<std::string> displays(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.at("entries").as_array()) out.emplace_back(e.at("display").as_string());
  return out;
}

// Returns the first entry whose display matches, or nullptr when none does; most callers assert
// non-null before dereferencing.
const json::object* entryNamed(const json::value& v, std::string_view display) {
  for (const auto& e : v.at("entries").as_array()) {
    if (e.at("display").as_string() == display) return &e.as_object();
  }
  return nullptr;
}

// Sets atime and mtime to the same instant. AT_SYMLINK_NOFOLLOW stamps a link itself. A failed
// ASSERT here returns only from this helper, not from the calling test.
void setMtime(const testsupport::TempTree& t, std::string_view rel, time_t sec, long nsec) {
  const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.Abs(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// The cases show that ASCII letters compare case-insensitively ("a" equals "A") and that digit
// runs compare by numeric value ignoring leading zeros ("007" equals "7"). A 23-digit run still
// orders below a 24-digit one. After an equal run, the shorter name comes first: "File10" against
// "file010a" ties on 10, then "" is below "a". "Z" folds to 'z', which is above '_'.
TEST(ListingCompareNaturalTest, OrdersDigitRunsByValue) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  constexpr Case kCases[] = {
      {"file2", "File10", -1}, {"File10", "file010a", -1},
      {"a", "A", 0},           {"007", "7", 0},
      {"x9", "x10", -1},       {"a1b", "a01c", -1},
      {"abc", "abcd", -1},     {"", "", 0},
      {"", "a", -1},           {"0", "00", 0},
      {"a0", "a", 1},          {"Z", "_", 1},  // z > _
      {"\xff", "a", 1},        {"99999999999999999999999", "100000000000000000000000", -1},
      {"v1.10", "v1.9", 1},    {"img 2", "img 10", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(cat(cat(c.a, " vs "), c.b));
    const int got = listing::CompareNatural(c.a, c.b);
    // CompareNatural may return any magnitude, so only the sign is compared. The reversed call
    // must give the opposite sign.
    EXPECT_EQ((got > 0) - (got < 0), c.want);
    const int back = listing::CompareNatural(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want);
  }
}

// All three handlers share the same argument rules. Accepted inputs include no body, null, {}, an
// empty sort and trailing data. The offset rule is reported before the limit rule, which is
// reported before the sort rule. Wrong types, unknown keys, non-objects and broken JSON all get
// the one generic sentence.
TEST(ListingArgsTest, EveryArgumentRuleHasItsSentence) {
  struct Case {
    std::string_view args;
    std::string_view message;  // empty: accepted
  };
  constexpr std::string_view kInvalid = "Those listing options are not valid.";
  constexpr Case kCases[] = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {"{} {\"bogus\":1}", ""},  // listing tolerates data after the value
      {"{\"sort\":\"\"}", ""},
      {"{\"offset\":-1}", "The page offset must not be negative."},
      {"{\"limit\":-1}", "The page size must not be negative."},
      {"{\"sort\":\"type\"}", "That is not a sort order this listing supports."},
      {"{\"sort\":\"Name\"}", "That is not a sort order this listing supports."},
      {"{\"offset\":-1,\"limit\":-1,\"sort\":\"x\"}", "The page offset must not be negative."},
      {"{\"limit\":-1,\"sort\":\"x\"}", "The page size must not be negative."},
      {"{\"bogus\":1}", kInvalid},
      {"{\"offset\":\"1\"}", kInvalid},
      {"{\"offset\":1.5}", kInvalid},
      {"{\"desc\":1}", kInvalid},
      {"{\"dirs_first\":\"yes\"}", kInvalid},
      {"[]", kInvalid},
      {"{", kInvalid},
  };
  testsupport::TempTree tree;
  for (auto* make : {&listing::NewList, &listing::NewDirs, &listing::NewStat}) {
    auto h = make(tree.Path());
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.args);
      const Outcome o = run(*h, c.args);
      if (c.message.empty()) {
        EXPECT_TRUE(o.ok) << o.text;
        continue;
      }
      EXPECT_EQ(o.code, "FM_E_BAD_REQUEST");
      EXPECT_EQ(o.message, c.message);
    }
  }
}

// The root path does not exist, yet a negative limit still gets its own message, so validation
// runs first. Valid arguments then reach the root and fail there.
TEST(ListingArgsTest, ArgumentsAreCheckedBeforeTheRootIsOpened) {
  auto h = listing::NewList("/nonexistent/ovk-root");
  const Outcome bad = run(*h, "{\"limit\":-1}");
  EXPECT_EQ(bad.message, "The page size must not be negative.");
  const Outcome good = run(*h, "{}");
  EXPECT_EQ(good.code, "FM_E_INTERNAL");  // the root error carries no code of its own
}

// sub/
// |-- Adir/, zdir/
// |-- A, a, b, file2, File10, file010a
// `-- lnk -> zdir   (a link to a folder is a "link", not a "dir")
struct ListingOrderTest : ::testing::Test {
  void SetUp() override {
    tree.Dir("sub").Dir("sub/zdir").Dir("sub/Adir");
    for (auto n : {"file2", "File10", "file010a", "a", "A", "b"}) tree.File(cat("sub/", n), "x");
    // The link's relative target stays inside sub, yet the entry sorts with the files, after them,
    // because its type is "link".
    tree.Symlink("sub/lnk", "zdir");
  }
  testsupport::TempTree tree;
};

TEST_F(ListingOrderTest, NaturalOrderFoldersFirstAndTieBreaks) {
  struct Case {
    std::string_view name, extra;
    std::vector<std::string> want;
  };
  // Folders come first, then natural order. "A" and "a" tie under CompareNatural, and the raw
  // bytes break the tie ascending ('A' before 'a'), even when desc reverses everything else.
  // Without dirs_first, "Adir" lands after "a" because "a" is its prefix.
  const Case kCases[] = {
      {"default", "", {"Adir", "zdir", "A", "a", "b", "file2", "File10", "file010a", "lnk"}},
      {"desc keeps folders first and ties ascending",
       "\"desc\":true",
       {"zdir", "Adir", "lnk", "file010a", "File10", "file2", "b", "A", "a"}},
      {"no folders first",
       "\"dirs_first\":false",
       {"A", "a", "Adir", "b", "file2", "File10", "file010a", "lnk", "zdir"}},
      {"null dirs_first means the default",
       "\"dirs_first\":null",
       {"Adir", "zdir", "A", "a", "b", "file2", "File10", "file010a", "lnk"}},
  };
  auto h = listing::NewList(tree.Path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(*h, listArgs("sub", c.extra));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(displays(o.v), c.want);
  }
}

TEST(ListingSortTest, SizeAndModificationTimeWithRawTieBreak) {
  testsupport::TempTree tree;
  tree.Dir("d").File("d/s1", "12345").File("d/s2", "0123456789").File("d/s3", "0123456789");
  tree.File("d/S4", "1");
  auto h = listing::NewList(tree.Path());

  // s2 and s3 are 10 bytes, s1 is 5 and S4 is 1. The descending size order gives s2, s3 (the tie
  // broken by name ascending), then s1, then S4.
  Outcome o = run(*h, listArgs("d", "\"sort\":\"size\",\"desc\":true,\"dirs_first\":false"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(displays(o.v), (std::vector<std::string>{"s2", "s3", "s1", "S4"}));
  o = run(*h, listArgs("d", "\"sort\":\"size\""));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(displays(o.v), (std::vector<std::string>{"S4", "s1", "s2", "s3"}));
  EXPECT_EQ(o.v.at("page").at("sort").as_string(), "size");

  // Only these three names contain "m", so the filter leaves them alone in the page.
  tree.File("d/m1", "").File("d/m2", "").File("d/m3", "");
  setMtime(tree, "d/m1", 100, 5);
  setMtime(tree, "d/m2", 100, 3);
  setMtime(tree, "d/m3", 99, 999999999);
  // Nanoseconds decide the order: m3 at 99.999999999 comes before m2 at 100.000000003, which comes
  // before m1 at 100.000000005.
  o = run(*h, listArgs("d", "\"sort\":\"mtime\",\"filter\":\"m\""));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(displays(o.v), (std::vector<std::string>{"m3", "m2", "m1"}));
  EXPECT_EQ(entryNamed(o.v, "m1")->at("mtime").as_int64(), 100);
  EXPECT_EQ(entryNamed(o.v, "m1")->at("mtime_ns").as_int64(), 5);
  EXPECT_EQ(entryNamed(o.v, "m3")->at("mtime_ns").as_int64(), 999999999);
}

// The cases show that "total" is null unless count is true, that "more" is true only when names
// remain past offset+limit, and that an offset at or past the end gives an empty page. An offset
// of INT64_MAX does not wrap. A limit of 0 becomes 500, and 5000 is capped at 1000.
TEST(ListingPageTest, OffsetLimitMoreAndTotal) {
  testsupport::TempTree tree;
  tree.Dir("p");
  for (int k = 1; k <= 5; ++k) tree.File(cat("p/f", std::to_string(k)), "");
  auto h = listing::NewList(tree.Path());
  struct Case {
    std::string_view extra;
    std::vector<std::string> want;
    int64_t limit;
    bool more;
    std::optional<int64_t> total;
  };
  const Case kCases[] = {
      {"\"limit\":2", {"f1", "f2"}, 2, true, std::nullopt},
      {"\"limit\":2,\"offset\":3,\"count\":true", {"f4", "f5"}, 2, false, 5},
      {"\"limit\":2,\"offset\":4", {"f5"}, 2, false, std::nullopt},
      {"\"offset\":5,\"count\":true", {}, 500, false, 5},
      {"\"offset\":9223372036854775807", {}, 500, false, std::nullopt},
      {"\"limit\":0", {"f1", "f2", "f3", "f4", "f5"}, 500, false, std::nullopt},
      {"\"limit\":5000", {"f1", "f2", "f3", "f4", "f5"}, 1000, false, std::nullopt},
      {"\"limit\":4", {"f1", "f2", "f3", "f4"}, 4, true, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.extra);
    const Outcome o = run(*h, listArgs("p", c.extra));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(displays(o.v), c.want);
    const auto& page = o.v.at("page");
    EXPECT_EQ(page.at("limit").as_int64(), c.limit);
    EXPECT_EQ(page.at("returned").as_int64(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(page.at("more").as_bool(), c.more);
    if (c.total) {
      EXPECT_EQ(page.at("total").as_int64(), *c.total);
    } else {
      EXPECT_TRUE(page.at("total").is_null());
    }
    EXPECT_EQ(page.at("scanned").as_int64(), 5);
    EXPECT_FALSE(page.at("truncated").as_bool());
    EXPECT_EQ(page.at("skipped").as_int64(), 0);
    EXPECT_TRUE(o.v.at("entries").is_array());
  }
}

// At the root, .trash and .ovk-uploads are hidden yet still scanned: 5 names are read, 3 are
// shown. The folder "sub" comes first, then ".hidden" sorts before "visible".
TEST(ListingHiddenTest, AccountFoldersAreHiddenOnlyAtTheRoot) {
  testsupport::TempTree tree;
  tree.Dir(".trash").Dir(".ovk-uploads").File("visible", "").Dir("sub");
  tree.Dir("sub/.trash").Dir("sub/.ovk-uploads").File(".hidden", "");
  auto h = listing::NewList(tree.Path());
  Outcome o = run(*h, "{}");
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(displays(o.v), (std::vector<std::string>{"sub", ".hidden", "visible"}));
  EXPECT_EQ(o.v.at("page").at("scanned").as_int64(), 5);
  o = run(*h, listArgs("sub"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(displays(o.v), (std::vector<std::string>{".ovk-uploads", ".trash"}));
  // The account root reached through a link is still the account root.
  tree.Symlink("sub/home", "..");
  o = run(*listing::NewDirs(tree.Path()), listArgs("sub/home"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(displays(o.v), (std::vector<std::string>{"sub"}));
}

// Case folding covers ASCII only. The two non-ASCII prefixes differ in one byte and each filter
// matches only its own name, while "CRIT" matches both through their ASCII tails. "total" counts
// only matches, and "scanned" stays 5.
TEST(ListingFilterTest, ASCIICaseInsensitiveOnRawBytes) {
  testsupport::TempTree tree;
  tree.Dir("f");
  for (auto n : {"readme.txt", "ReadMe", "other",
                 "\xc3\x89"
                 "crit",
                 "\xc3\xa9"
                 "crit"}) {
    tree.File(cat("f/", n), "");
  }
  auto h = listing::NewList(tree.Path());
  struct Case {
    std::string_view filter;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"READ", {"ReadMe", "readme.txt"}},
      {"\xc3\x89",
       {"\xc3\x89"
        "crit"}},
      {"\xc3\xa9",
       {"\xc3\xa9"
        "crit"}},
      {"CRIT",
       {"\xc3\x89"
        "crit",
        "\xc3\xa9"
        "crit"}},
      {"nothing", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.filter);
    std::string extra = "\"count\":true,\"filter\":";
    // Serializing through boost::json puts the raw filter bytes into a properly quoted JSON
    // string.
    extra += json::serialize(json::value(json::string(c.filter)));
    const Outcome o = run(*h, listArgs("f", extra));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(displays(o.v), c.want);
    EXPECT_EQ(o.v.at("page").at("total").as_int64(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(o.v.at("page").at("scanned").as_int64(), 5);
  }
}

// l/
// |-- d/, f.txt, caf\xe9 (a file whose name is Latin-1)
// |-- todir -> d, tofile -> f.txt, lat -> caf\xe9, back -> ../l/f.txt
// `-- dangling -> nope, outabs -> /etc, outrel -> ../../.., loop -> loop
struct ListingLinkTest : ::testing::Test {
  void SetUp() override {
    tree.Dir("l").Dir("l/d").File("l/f.txt", "hello").File("l/caf\xe9", "");
    tree.Symlink("l/todir", "d").Symlink("l/tofile", "f.txt").Symlink("l/lat", "caf\xe9");
    tree.Symlink("l/back", "../l/f.txt").Symlink("l/dangling", "nope");
    tree.Symlink("l/outabs", "/etc").Symlink("l/outrel", "../../..").Symlink("l/loop", "loop");
  }
  testsupport::TempTree tree;
};

// Each link is typed "link". Its size is the lstat size, the length of the target text. It is
// traversable only when it resolves to a folder inside the root. Targets that stay inside are
// shown as text: lat's non-UTF-8 target comes back as UTF-8, and back's "../l/f.txt" comes back
// verbatim. Dangling, escaping and looping targets give null.
TEST_F(ListingLinkTest, LinksAreDescribedNeverFollowedOut) {
  struct Case {
    std::string_view name;
    bool traversable;
    std::optional<std::string_view> target;
  };
  constexpr Case kCases[] = {
      {"todir", true, "d"},
      {"tofile", false, "f.txt"},
      {"lat", false, "caf\xc3\xa9"},
      {"back", false, "../l/f.txt"},
      {"dangling", false, std::nullopt},
      {"outabs", false, std::nullopt},
      {"outrel", false, std::nullopt},
      {"loop", false, std::nullopt},
  };
  const Outcome o = run(*listing::NewList(tree.Path()), listArgs("l"));
  ASSERT_TRUE(o.ok) << o.text;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const json::object* e = entryNamed(o.v, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->at("type").as_string(), "link");
    EXPECT_EQ(e->at("size").as_int64(), tree.Lstat(cat("l/", c.name)).st_size);
    EXPECT_EQ(e->at("traversable").as_bool(), c.traversable);
    if (c.target) {
      EXPECT_EQ(e->at("link_target").as_string(), *c.target);
    } else {
      EXPECT_TRUE(e->at("link_target").is_null());
    }
    EXPECT_EQ(e->at("token").as_string(), tok(cat("l/", c.name)));
  }
}

// l holds 11 names: 1 folder, 2 files and 8 links. The two files are dropped at once, so the total
// is 1 + 8 = 9, while the page keeps only d and todir.
TEST_F(ListingLinkTest, DirsKeepsFoldersAndLinksThatLeadToFolders) {
  const Outcome o = run(*listing::NewDirs(tree.Path()), listArgs("l", "\"count\":true"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(displays(o.v), (std::vector<std::string>{"d", "todir"}));
  // Links are candidates until the page is built: the total counts every one of them.
  EXPECT_EQ(o.v.at("page").at("total").as_int64(), 9);
}

// Stat reports the link, not what it points to. For bad targets, the error codes separate missing
// from escaping or looping.
TEST_F(ListingLinkTest, StatDescribesTheEntryItself) {
  auto h = listing::NewStat(tree.Path());
  Outcome o = run(*h, listArgs("l/tofile"));
  ASSERT_TRUE(o.ok) << o.text;
  const auto& e = o.v.at("entry");
  EXPECT_EQ(e.at("type").as_string(), "link");
  EXPECT_EQ(e.at("size").as_int64(), 5);  // the length of "f.txt", not of the file
  EXPECT_EQ(e.at("link_target").as_string(), "f.txt");
  EXPECT_EQ(e.at("token").as_string(), tok("l/tofile"));
  EXPECT_EQ(o.v.at("path").at("token").as_string(), tok("l/tofile"));

  o = run(*h, listArgs("l/d"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.v.at("entry").at("type").as_string(), "dir");

  struct Case {
    std::string_view rel, code, message;
  };
  constexpr Case kErrors[] = {
      {"l/dangling", "FM_E_NOT_FOUND", "That file or folder no longer exists."},
      {"l/outabs", "FM_E_SYMLINK", "That path leads outside your account and cannot be opened."},
      {"l/loop", "FM_E_SYMLINK", "That path follows too many symbolic links."},
  };
  for (const Case& c : kErrors) {
    SCOPED_TRACE(c.rel);
    o = run(*h, listArgs(c.rel));
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    // The error message must not reveal the server-side root path.
    EXPECT_EQ(o.message.find(tree.Path()), std::string::npos);
  }
}

// The key order is fixed, and perms is four octal digits including setuid (4755). In these cases
// readable and writable follow the owner bits. Files are never traversable, and neither is a 0300
// folder. The thumb flag follows the extension case-insensitively and only for files: ".png"
// counts, while "pics.jpg" (a folder), "a.jpeg." and "noext" do not. A FIFO is typed "other".
TEST(ListingEntryTest, FieldsMatchTheFilesystem) {
  testsupport::TempTree tree;
  tree.Dir("e").File("e/x.JPG", "12345678", 04755).Dir("e/pics.jpg", 0300);
  tree.File("e/.png", "", 0600).File("e/noext", "", 0200).File("e/a.jpeg.", "", 0444);
  ASSERT_EQ(::mkfifo(tree.Abs("e/fifo").c_str(), 0640), 0);
  const Outcome o = run(*listing::NewList(tree.Path()), listArgs("e"));
  ASSERT_TRUE(o.ok) << o.text;
  struct Case {
    std::string_view name, type, perms;
    bool readable, writable, traversable, thumb;
  };
  constexpr Case kCases[] = {
      {"x.JPG", "file", "4755", true, true, false, true},
      {"pics.jpg", "dir", "0300", false, true, false, false},
      {".png", "file", "0600", true, true, false, true},
      {"noext", "file", "0200", false, true, false, false},
      {"a.jpeg.", "file", "0444", true, false, false, false},
      {"fifo", "other", "0640", true, true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const json::object* e = entryNamed(o.v, c.name);
    ASSERT_NE(e, nullptr);
    const struct stat st = tree.Lstat(cat("e/", c.name));
    std::vector<std::string> keys;
    for (const auto& kv : *e) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "display", "utf8", "type", "size", "mtime",
                                              "mtime_ns", "perms", "readable", "writable",
                                              "traversable", "mime", "thumb", "link_target"}));
    EXPECT_EQ(e->at("type").as_string(), c.type);
    EXPECT_EQ(e->at("perms").as_string(), c.perms);
    EXPECT_EQ(e->at("size").as_int64(), st.st_size);
    EXPECT_EQ(e->at("mtime").as_int64(), st.st_mtim.tv_sec);
    EXPECT_EQ(e->at("mtime_ns").as_int64(), st.st_mtim.tv_nsec);
    EXPECT_EQ(e->at("readable").as_bool(), c.readable);
    EXPECT_EQ(e->at("writable").as_bool(), c.writable);
    EXPECT_EQ(e->at("traversable").as_bool(), c.traversable);
    EXPECT_EQ(e->at("thumb").as_bool(), c.thumb);
    EXPECT_TRUE(e->at("mime").is_null());
    EXPECT_TRUE(e->at("utf8").as_bool());
  }
  // A folder the owner may read and enter is traversable.
  tree.Dir("e/open", 0500);
  const Outcome again = run(*listing::NewList(tree.Path()), listArgs("e", "\"filter\":\"open\""));
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(entryNamed(again.v, "open")->at("traversable").as_bool());
}

// The display and the path are turned into UTF-8 and utf8 is false. The token still decodes to the
// exact original bytes, so later requests reach the same file.
TEST(ListingEntryTest, NonUTF8NamesKeepTheirBytesInTokens) {
  testsupport::TempTree tree;
  tree.Dir("caf\xe9").File("caf\xe9/r\xe9sum\xe9.txt", "");
  const Outcome o = run(*listing::NewList(tree.Path()), listArgs("caf\xe9"));
  ASSERT_TRUE(o.ok) << o.text;
  const json::object* e = entryNamed(o.v, "r\xc3\xa9sum\xc3\xa9.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->at("utf8").as_bool());
  auto decoded = fspath::DecodeToken(e->at("token").as_string());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "caf\xe9/r\xe9sum\xe9.txt");
  const auto& path = o.v.at("path");
  EXPECT_EQ(path.at("display").as_string(), "/caf\xc3\xa9");
  EXPECT_EQ(json::serialize(path.at("crumbs")),
            cat("[{\"token\":\"\",\"display\":\"/\"},{\"token\":\"", tok("caf\xe9")) +
                "\",\"display\":\"caf\xc3\xa9\"}]");
}

// Crumbs follow the path as requested, through the link lb, not the resolved a/b. Each crumb's
// token is the prefix up to that component, and the root crumb has an empty token and "/".
TEST(ListingPathInfoTest, CrumbsNameEveryComponentAsRequested) {
  testsupport::TempTree tree;
  tree.Dir("a").Dir("a/b").Dir("a/b/c").Symlink("a/lb", "b");
  const Outcome o = run(*listing::NewList(tree.Path()), listArgs("a/lb/c"));
  ASSERT_TRUE(o.ok) << o.text;
  const auto& path = o.v.at("path");
  EXPECT_EQ(path.at("token").as_string(), tok("a/lb/c"));
  EXPECT_EQ(path.at("display").as_string(), "/a/lb/c");
  const auto& crumbs = path.at("crumbs").as_array();
  ASSERT_EQ(crumbs.size(), 4u);
  const std::string_view rels[] = {"", "a", "a/lb", "a/lb/c"};
  const std::string_view names[] = {"/", "a", "lb", "c"};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(crumbs[k].at("token").as_string(), tok(rels[k]));
    EXPECT_EQ(crumbs[k].at("display").as_string(), names[k]);
  }
  // With no path argument, stat describes the account root itself.
  const Outcome root = run(*listing::NewStat(tree.Path()), "{}");
  ASSERT_TRUE(root.ok) << root.text;
  EXPECT_EQ(json::serialize(root.v.at("path")),
            "{\"token\":\"\",\"display\":\"/\",\"crumbs\":[{\"token\":\"\",\"display\":\"/\"}]}");
  const auto& e = root.v.at("entry");
  const struct stat st = tree.Lstat("");
  EXPECT_EQ(e.at("token").as_string(), "");
  EXPECT_EQ(e.at("display").as_string(), "/");
  EXPECT_EQ(e.at("type").as_string(), "dir");
  EXPECT_EQ(e.at("mtime").as_int64(), st.st_mtim.tv_sec);
  EXPECT_EQ(e.at("perms").as_string(), "0755");
  EXPECT_TRUE(e.at("traversable").as_bool());
  EXPECT_TRUE(e.at("link_target").is_null());
}

// A file passed to list gives NOT_FOUND with its own sentence. A token that does not decode gives
// BAD_PATH, and a missing name gives the generic not-found sentence.
TEST(ListingErrorTest, ListOfAFileOrABadTokenIsRefused) {
  testsupport::TempTree tree;
  tree.File("f", "x");
  auto h = listing::NewList(tree.Path());
  Outcome o = run(*h, listArgs("f"));
  EXPECT_EQ(o.code, "FM_E_NOT_FOUND");
  EXPECT_EQ(o.message, "That is not a folder.");
  o = run(*h, "{\"path\":\"YS9i=\"}");
  EXPECT_EQ(o.code, "FM_E_BAD_PATH");
  o = run(*h, listArgs("missing"));
  EXPECT_EQ(o.code, "FM_E_NOT_FOUND");
  EXPECT_EQ(o.message, "That file or folder no longer exists.");
}

TEST(ListingDepthTest, EntriesTooDeepToNameAreLeftOut) {
  testsupport::TempTree tree;
  std::string rel = "d";
  tree.Dir(rel);
  // The loop adds 63 more levels, so rel has 64 components.
  for (int k = 2; k <= 64; ++k) {
    rel += "/d";
    tree.Dir(rel);
  }
  tree.File(rel + "/leaf", "");
  auto h = listing::NewList(tree.Path());
  // The leaf would need a 65th component, so it is counted in "total" (1) but never returned.
  const Outcome deepest = run(*h, listArgs(rel, "\"count\":true"));  // 64 components
  ASSERT_TRUE(deepest.ok) << deepest.text;
  EXPECT_TRUE(deepest.v.at("entries").as_array().empty());
  EXPECT_EQ(deepest.v.at("page").at("total").as_int64(), 1);
  EXPECT_EQ(deepest.v.at("page").at("returned").as_int64(), 0);
  // Dropping "/d" gives the 63-component parent, whose child d (64 components) can still be named
  // and is listed.
  const Outcome above = run(*h, listArgs(rel.substr(0, rel.size() - 2)));
  ASSERT_TRUE(above.ok) << above.text;
  EXPECT_EQ(displays(above.v), (std::vector<std::string>{"d"}));
}

// A folder the account may read but not search: its names can be read, their metadata cannot.
TEST(ListingSkippedTest, UnreadableMetadataIsCountedNotListed) {
  if (!testsupport::HaveTestAccounts()) GTEST_SKIP() << "needs root and the test accounts";
  testsupport::TempTree tree;
  tree.Dir("locked").File("locked/a", "").File("locked/b", "").File("locked/c", "");
  // Mode 0444 lets the names be read but not searched, so every per-name stat fails.
  ASSERT_EQ(::chmod(tree.Abs("locked").c_str(), 0444), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Results go back through the pipe as one line of JSON (or error text) per request. The lambda
  // returns 0 only when the whole buffer was written.
  const int status = testsupport::RunAs(60001, 60001, [&] {
    ::close(fds[0]);
    std::string out;
    for (std::string_view extra :
         {"\"count\":true", "\"dirs_first\":false,\"limit\":2,\"count\":true"}) {
      const Outcome o = run(*listing::NewList(tree.Path()), listArgs("locked", extra));
      out += o.ok ? json::serialize(o.v.at("page")) : o.text;
      out += "\n";
    }
    return ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
  });
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_EQ(status, 0);
  const size_t lf = got.find('\n');
  ASSERT_NE(lf, std::string::npos) << got;
  // With count true and the default folders-first order, all three names are stat'ed and all fail:
  // skipped is 3, total is 0.
  const json::value all = json::parse(got.substr(0, lf));
  EXPECT_EQ(all.at("skipped").as_int64(), 3);
  EXPECT_EQ(all.at("total").as_int64(), 0);
  EXPECT_EQ(all.at("returned").as_int64(), 0);
  // Without dirs_first, name order needs no metadata, so all 3 names count toward total, and only
  // the 2 on the page fail their stat.
  const json::value page = json::parse(got.substr(lf + 1));
  EXPECT_EQ(page.at("skipped").as_int64(), 2);  // only the page was stat'ed
  EXPECT_EQ(page.at("total").as_int64(), 3);
  EXPECT_EQ(page.at("returned").as_int64(), 0);
  EXPECT_TRUE(page.at("more").as_bool());
}

// It returns the error number directly instead of -1, as StatAll's stat callback is used here.
// "gone" and "denied" fail, "dir" is a folder and anything else is a regular file.
int fakeStat(int, const char* name, struct stat* st) {
  const std::string_view n(name);
  if (n == "gone") return ENOENT;
  if (n == "denied") return EACCES;
  *st = {};
  st->st_mode = n == "dir" ? S_IFDIR | 0755 : S_IFREG | 0644;
  return 0;
}

// ENOENT means the name vanished, so it is dropped without counting. EACCES drops the name and
// adds 1 to skipped. The second pass, with dirsOnly on the already filtered folder, keeps only
// "dir".
TEST(ListingScanTest, VanishedNamesAreDroppedSilentlyFailedOnesCounted) {
  testsupport::TempTree tree;
  for (auto n : {"gone", "denied", "file", "dir"}) tree.File(n, "");
  const int dirFD = ::open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFD, 0);
  auto folder = listing::internal::ReadNames(dirFD, {});
  ASSERT_TRUE(folder);
  int64_t skipped = 0;
  listing::internal::StatAll(dirFD, *folder, fakeStat, /*dirsOnly=*/false, skipped);
  std::vector<std::string> kept;
  for (const auto& it : folder->items) kept.emplace_back(folder->Name(it));
  // Directory read order is not fixed, so the names are sorted before comparing.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"dir", "file"}));
  EXPECT_EQ(skipped, 1);

  skipped = 0;
  listing::internal::StatAll(dirFD, *folder, fakeStat, /*dirsOnly=*/true, skipped);
  ASSERT_EQ(folder->items.size(), 1u);
  EXPECT_EQ(folder->Name(folder->items[0]), "dir");
  ::close(dirFD);
}

// With maxNames 3, only 3 of the 5 names are kept, yet scanned counts all 5 and truncated is set.
TEST(ListingScanTest, NamesPastTheCapAreCountedNotKept) {
  testsupport::TempTree tree;
  for (int k = 0; k < 5; ++k) tree.File(cat("n", std::to_string(k)), "");
  const int dirFD = ::open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFD, 0);
  listing::internal::ReadOptions options;
  options.maxNames = 3;
  auto folder = listing::internal::ReadNames(dirFD, options);
  ::close(dirFD);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->items.size(), 3u);
  EXPECT_EQ(folder->scanned, 5);
  EXPECT_TRUE(folder->truncated);
}

}  // namespace
