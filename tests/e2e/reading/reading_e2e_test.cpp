// list, dirs, stat, download, preview and preview-video end to end: a real daemon, a worker
// started as the account, and HTTP over the daemon's socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "fspath/token.h"
#include "jsonw/jsonw.h"
#include "tests/support/daemon/daemon_fixture.h"

namespace {

namespace json = boost::json;
using namespace std::string_literals;

// Uid and gid of the account that every call runs as, and the default owner of the files the tests
// write, so a worker running as this account can read them.
constexpr uid_t kAlice = 60001;

// Creates or truncates path with data, then sets owner and mode; a failing step records a fatal
// failure and returns from the helper.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644,
               uid_t owner = kAlice) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fchown(fd, owner, owner), 0);
  // open's mode is reduced by the umask, so fchmod after fchown sets exactly the bits asked for,
  // such as 0600.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

// pathArgs("data.bin", "\"range\":\"bytes=0-1\"") gives {"path":<token of
// data.bin>,"range":"bytes=0-1"}; extra must already be JSON object members.
std::string pathArgs(std::string_view rel, std::string_view extra = "") {
  std::string a = "{\"path\":";
  jsonw::AppendString(a, fspath::EncodeToken(rel));
  if (!extra.empty()) {
    a += ',';
    a += extra;
  }
  a += '}';
  return a;
}

struct ReadingE2ETest : ::testing::Test {
  // Each test gets a fresh daemon and a home for fmalice; when Start fails, the test is skipped
  // with the reason Start gave instead of failing.
  void SetUp() override {
    std::string why;
    daemon = testsupport::Daemon::Start({}, &why);
    if (!daemon) GTEST_SKIP() << why;
    home = daemon->MakeHome("fmalice", kAlice, kAlice);
  }

  testsupport::HttpResponse call(const std::string& op, const std::string& args) const {
    return daemon->Call("fmalice", kAlice, kAlice, home, op, args);
  }
  json::value envelope(const testsupport::HttpResponse& r) const {
    // Only the first 16 characters are compared, exactly "application/json", so a parameter after
    // the type still passes.
    EXPECT_EQ(r.Header("content-type").substr(0, 16), "application/json") << r.body;
    return json::parse(r.body);
  }

  std::unique_ptr<testsupport::Daemon> daemon;
  std::string home;
};

TEST_F(ReadingE2ETest, ListShowsTheHomeAsTheAccountSeesIt) {
  ASSERT_EQ(::mkdir((home + "/.trash").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/docs").c_str(), 0755), 0);
  writeFile(home + "/b.txt", "bb");
  writeFile(home + "/a10.txt", "a");
  writeFile(home + "/a9.txt", "a");
  // etc-link leads outside the home by an absolute path; docs-link leads to a folder inside it.
  ASSERT_EQ(::symlink("/etc", (home + "/etc-link").c_str()), 0);
  ASSERT_EQ(::symlink("docs", (home + "/docs-link").c_str()), 0);

  const auto r = call("list", "{\"count\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value v = envelope(r);
  ASSERT_TRUE(v.at("ok").as_bool()) << r.body;
  std::vector<std::string> names;
  for (const auto& e : v.at("data").at("entries").as_array()) {
    names.emplace_back(e.at("display").as_string());
    if (e.at("display").as_string() == "etc-link") {
      EXPECT_FALSE(e.at("traversable").as_bool());
      EXPECT_TRUE(e.at("link_target").is_null());  // described, never followed out
    }
  }
  // Folders come first, then names in numeric-aware order (a9 before a10); docs-link sorts among
  // the files even though it leads to a folder, and .trash is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "a9.txt", "a10.txt", "b.txt", "docs-link",
                                             "etc-link"}));
  // Seven entries were read from disk: the six listed plus .trash.
  EXPECT_EQ(v.at("data").at("page").at("scanned").as_int64(), 7);  // .trash included

  const auto dirs = call("dirs", "{}");
  const json::value dv = envelope(dirs);
  ASSERT_TRUE(dv.at("ok").as_bool()) << dirs.body;
  EXPECT_EQ(dv.at("data").at("entries").as_array().size(), 2u);  // docs and docs-link

  // A link whose target lies outside the home is refused with 403 rather than followed.
  const auto escaped = call("stat", pathArgs("etc-link"));
  EXPECT_EQ(escaped.status, 403);
  EXPECT_EQ(envelope(escaped).at("error").at("code").as_string(), "FM_E_SYMLINK");
  const auto bad = call("list", "{\"offset\":-1}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(envelope(bad).at("error").at("message").as_string(),
            "The page offset must not be negative.");
}

TEST_F(ReadingE2ETest, DownloadSendsTheFileWholeOrOneRange) {
  // One MiB, 1048576 bytes, of varying content, so a range taken from the wrong offset would not
  // match.
  std::string data(1 << 20, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u) >> 13);
  writeFile(home + "/data.bin", data);
  struct Case {
    std::string_view name, range;
    int status;
    std::string body, contentRange;
  };
  // The figures follow from the size 1048576: bytes=-5 is the last five bytes, 1048571-1048575,
  // and a start equal to the size cannot be served, so that case gives 416 with an empty body.
  const Case kCases[] = {
      {"whole", "", 200, data, ""},
      {"range", "bytes=100-199", 206, data.substr(100, 100), "bytes 100-199/1048576"},
      {"suffix", "bytes=-5", 206, data.substr(data.size() - 5), "bytes 1048571-1048575/1048576"},
      {"unsatisfiable", "bytes=1048576-", 416, "", "bytes */1048576"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string extra;
    if (!c.range.empty()) extra = "\"range\":\"" + std::string(c.range) + "\"";
    const auto r = call("download", pathArgs("data.bin", extra));
    // The HTTP status is 200 in every case; the status of the operation, 206 or 416, travels in
    // x-fm-op-result.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_TRUE(r.body == c.body);
    const json::value result = json::parse(r.Header("x-fm-op-result"));
    EXPECT_EQ(result.at("status").as_int64(), c.status);
    EXPECT_EQ(result.at("content_range").as_string(), c.contentRange);
    EXPECT_EQ(result.at("filename").as_string(), "data.bin");
    EXPECT_EQ(result.at("bytes_written").as_int64(), 0);  // the head is declared before the bytes
  }
}

TEST_F(ReadingE2ETest, TheWorkerReadsAsTheAccountNotAsRoot) {
  // Owned by uid 0 with mode 0600, so a process running as the account cannot open it.
  writeFile(home + "/secret", "root only", 0600, 0);
  const auto r = call("download", pathArgs("secret"));
  EXPECT_EQ(r.status, 500);
  const json::value v = envelope(r);
  EXPECT_EQ(v.at("error").at("code").as_string(), "FM_E_IO");
  EXPECT_EQ(v.at("error").at("message").as_string(), "That file could not be opened.");
  ASSERT_EQ(::mkdir((home + "/docs").c_str(), 0755), 0);
  const auto folder = call("download", pathArgs("docs"));
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(envelope(folder).at("error").at("message").as_string(),
            "That is not a file that can be downloaded.");
}

TEST_F(ReadingE2ETest, PreviewsTextAndStreamsVideoWithRanges) {
  // Plain text under a .png name; the preview kind below comes out as text, so the extension does
  // not decide it.
  writeFile(home + "/notes.png", "plain words\n");
  // The s suffix makes the whole concatenated literal a std::string with its zero bytes kept; its
  // length is 4 + 12 + 5000 = 5016.
  const std::string mp4 =
      "\x00\x00\x00\x18"
      "ftypmp42\x00\x00\x00\x00"s +
      std::string(5000, 'v');
  writeFile(home + "/clip.bin", mp4);

  const auto p = call("preview", pathArgs("notes.png"));
  const json::value pv = envelope(p);
  ASSERT_TRUE(pv.at("ok").as_bool()) << p.body;
  EXPECT_EQ(pv.at("data").at("kind").as_string(), "text");
  EXPECT_EQ(pv.at("data").at("text").at("content_b64").as_string(), "cGxhaW4gd29yZHMK");

  // bytes=0-1 asks for two bytes, so the body is the first two of 5016 bytes and the range reads
  // 0-1/5016.
  const auto v = call("preview-video", pathArgs("clip.bin", "\"range\":\"bytes=0-1\""));
  ASSERT_EQ(v.status, 200) << v.body;
  // The type is video/mp4 although the name ends in .bin, so it comes from the leading bytes.
  EXPECT_EQ(v.Header("content-type"), "video/mp4");
  EXPECT_EQ(v.body, mp4.substr(0, 2));
  const json::value result = json::parse(v.Header("x-fm-op-result"));
  EXPECT_EQ(result.at("status").as_int64(), 206);
  EXPECT_EQ(result.at("content_range").as_string(), "bytes 0-1/5016");
  EXPECT_EQ(result.at("sandbox").as_string(), "sandbox");

  const auto none = call("preview-video", pathArgs("notes.png"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(envelope(none).at("error").at("code").as_string(), "FM_E_NO_PREVIEW");
}

// Names are bytes: a Latin-1 name with a tab travels in the header escaped, and the table of the
// listing carries its exact bytes in the token.
TEST_F(ReadingE2ETest, NamesThatAreNotTextTravelSafely) {
  // \xe9 is one Latin-1 byte, not valid UTF-8, and the tab is a control byte inside the name.
  const std::string name = "caf\xe9\tmenu.txt";
  writeFile(home + "/" + name, "menu");
  const auto list = call("list", "{}");
  const json::value lv = envelope(list);
  ASSERT_TRUE(lv.at("ok").as_bool()) << list.body;
  const auto& e = lv.at("data").at("entries").at(0);
  // The display form turns the byte into UTF-8 (C3 A9) and flags the name as not UTF-8.
  EXPECT_EQ(e.at("display").as_string(), "caf\xc3\xa9\tmenu.txt");
  EXPECT_FALSE(e.at("utf8").as_bool());

  // The path is the token taken from the listing, not one built from name, so the token alone has
  // to reach the file by its exact bytes.
  std::string args = "{\"path\":";
  jsonw::AppendString(args, std::string(e.at("token").as_string()));
  args += '}';
  const auto r = call("download", args);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "menu");
  const std::string header = r.Header("x-fm-op-result");
  for (char c : header) {
    EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << int(static_cast<unsigned char>(c));
  }
  EXPECT_NE(header.find("caf\\u00e9_menu.txt"), std::string::npos) << header;
  EXPECT_EQ(json::parse(header).at("filename").as_string(), "caf\xc3\xa9_menu.txt");
}

// Reads from a raw connection until `want` more bytes have arrived (or the end).
size_t readSome(int s, std::string& into, size_t want) {
  char buf[65536];
  size_t got = 0;
  // Stops once at least want bytes have arrived, possibly overshooting by up to one buffer, or
  // when read returns 0 at the end or -1 on error.
  while (got < want) {
    const ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return got;
}

// The file shrinks while it is being sent: the client gets the headers and fewer bytes than
// declared, then the end of the connection; nothing is appended.
TEST_F(ReadingE2ETest, AFileThatShrinksLeavesTheResponseShort) {
  // 256 MiB is 268435456 bytes, far more than the buffers between worker and test can hold at
  // once.
  constexpr off_t kSize = off_t{256} << 20;
  writeFile(home + "/big", "");
  // truncate grows the empty file to kSize without writing any data.
  ASSERT_EQ(::truncate((home + "/big").c_str(), kSize), 0);

  // The raw request needs a capability for download, minted for the same account and home that
  // call uses.
  const std::string cap = daemon->Mint("fmalice", kAlice, kAlice, home, {"download"});
  std::string body = "{\"op\":\"download\",\"capability\":";
  jsonw::AppendString(body, cap);
  body += ",\"args\":" + pathArgs("big") + "}";
  // Written by hand on a raw socket so the test can stop reading after the head and change the
  // file while the body is still being sent.
  const std::string request =
      "POST /v1/op HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most sizeof sun_path - 1 bytes into the zeroed address keeps a terminating zero.
  daemon->SocketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  std::string got;
  // 4 << 20 is 4194304 bytes; readSome may return a little more than that.
  readSome(s, got, 4 << 20);  // the headers and the first few MiB
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // The head declares the full 268435456 bytes before any body byte is sent.
  EXPECT_NE(got.find("Content-Length: " + std::to_string(kSize)), std::string::npos)
      << got.substr(0, headEnd);
  // The worker is at most a few pipe and socket buffers ahead of us: cut the file there.
  ASSERT_EQ(::truncate((home + "/big").c_str(), 8 << 20), 0);
  // Reads until the connection ends; SIZE_MAX is never reached.
  readSome(s, got, SIZE_MAX);
  ::close(s);
  // The body is whatever follows the four bytes of the blank line that ends the head.
  const size_t bodyBytes = got.size() - headEnd - 4;
  EXPECT_LT(bodyBytes, static_cast<size_t>(kSize));
  EXPECT_GE(bodyBytes + headEnd + 4, size_t{4} << 20);  // at least what was read before the cut
  // The daemon must log that the response was abandoned with nothing appended, and its last failed
  // operation must carry FM_E_IO.
  ASSERT_TRUE(daemon->WaitForLog("byte response abandoned mid-transfer; nothing appended"))
      << daemon->Log();
  const auto failed = daemon->LogLines("operation failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.back().find("FM_E_IO"), std::string::npos) << failed.back();
}

}  // namespace
