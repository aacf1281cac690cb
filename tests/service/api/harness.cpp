/*
 * Supports API tests that run a real api::Server in-process on a Unix socket inside a temporary
 * directory. ServerHarness builds the server options, with a log file, a fake capability verifier
 * and an optional fake runner. It runs Serve on its own thread and stops it with a deadline.
 * Client speaks raw HTTP/1.1 over the socket, keeping a read buffer so it can parse one response
 * at a time, and Request and OpBody build the request text. LogCapture reads the JSON-lines log
 * back, and ExchangeAs sends one request from a forked child that runs under other credentials.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace apitest {
namespace {

// Lowercases ASCII letters only; used to compare header names without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns an empty string if the file cannot be opened. A read error ends the read and keeps what
// was read so far.
std::string readFile(const std::string& path) {
  std::string out;
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Returns an empty UniqueFd if any step fails. The path must be shorter than sun_path so that its
// terminating NUL also fits.
fd::UniqueFd connectUnix(const std::string& path) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!s || path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return s;
}

}  // namespace

// mkdtemp creates the directory with mode 0700. It is widened to 0755 so that ExchangeAs children
// running under other credentials can reach the socket inside it.
TempDir::TempDir() {
  char tmpl[] = "/tmp/ovkapi.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload means cleanup failures are ignored instead of thrown.
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture(const std::string& dir) : path_(dir + "/log.jsonl") {
  // The file is opened for append, and the logger writes JSON lines to this descriptor at Debug
  // level.
  fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  logger_ = std::make_shared<logging::Logger>(fd_.Get(), logging::Level::Debug);
}

std::string LogCapture::Text() const { return readFile(path_); }

// Re-reads the whole file on each call. Lines that do not parse or are not objects are skipped,
// and this includes a last line the server is still writing.
std::vector<boost::json::object> LogCapture::Records() const {
  std::vector<boost::json::object> out;
  const std::string text = Text();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    boost::system::error_code ec;
    auto v = boost::json::parse(std::string_view(text).substr(pos, end - pos), ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
    pos = end + 1;
  }
  return out;
}

// Returns the first record whose msg field is a string equal to msg.
std::optional<boost::json::object> LogCapture::Find(std::string_view msg) const {
  for (auto& r : Records()) {
    if (r.contains("msg") && r.at("msg").is_string() && r.at("msg").get_string() == msg) return r;
  }
  return std::nullopt;
}

// The server logs from its own thread, so this re-reads the file every 5 ms until msg appears or
// the deadline passes.
std::optional<boost::json::object> LogCapture::WaitFind(std::string_view msg, int timeoutMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto r = Find(msg)) return r;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Keys are returned in the object's own order.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The name is matched without regard to case, and the first matching header wins.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return std::nullopt;
}

// A body that does not parse, or is not an object, gives an empty object.
boost::json::object HttpResponse::Json() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// If connecting fails, fd_ is empty, and later Send and Read calls fail.
Client::Client(const std::string& socketPath) : fd_(connectUnix(socketPath)) {}

// Partial sends are repeated until everything is sent, and EINTR is retried. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
bool Client::Send(std::string_view raw) {
  while (!raw.empty()) {
    const ssize_t n = ::send(fd_.Get(), raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits once and reads once. A timeout or poll failure returns false without setting eof_, while a
// read of zero or an error sets eof_ for good.
bool Client::fill(int timeoutMs) {
  if (eof_) return false;
  pollfd p{fd_.Get(), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

// Reads more only until one full response is in buf_, so any bytes after it stay buffered for the
// next call.
std::optional<HttpResponse> Client::Read(bool headRequest, int timeoutMs) {
  for (;;) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeoutMs)) return std::nullopt;
    }
    HttpResponse r;
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // The status line needs at least the 9-byte "HTTP/1.1 " prefix plus a 3-digit code.
    if (statusLine.size() < 12 || statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      // Lines with no colon are skipped, and leading spaces are trimmed from each value.
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    // 1xx responses are counted in interim_ and skipped, and the loop goes on to parse the next
    // head from the buffer.
    if (r.status >= 100 && r.status < 200) {
      ++interim_;
      continue;
    }
    // A response to HEAD has no body, even when it sends Content-Length.
    if (headRequest) return r;
    const auto length = r.Header("Content-Length");
    if (length) {
      const size_t want = std::stoull(*length);
      // Stops once enough bytes arrive or a fill fails. A short body is returned anyway with
      // truncated set.
      while (buf_.size() < want && fill(timeoutMs)) {
      }
      const size_t take = std::min(want, buf_.size());
      r.body = buf_.substr(0, take);
      buf_.erase(0, take);
      r.truncated = take < want;
    } else {
      // With no Content-Length, the body is everything read until the peer closes or a read times
      // out.
      while (fill(timeoutMs)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }
}

// Returns true once the peer has closed, and false at the deadline. Each fill waits at most the
// time that is left.
bool Client::WaitClosed(int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    fill(static_cast<int>(left));
  }
  return true;
}

// Content-Length is added for any body and for every POST, so an empty POST says 0. Each line in
// extraHeaders must end in \r\n, since the blank line follows directly.
std::string Request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extraHeaders) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: fm\r\n";
  r += extraHeaders;
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// op and capability are inserted between quotes as written, and args must already be JSON. The
// payload is appended after the closing brace, outside the JSON object.
std::string OpBody(std::string_view op, std::string_view capability, std::string_view args,
                   std::string_view payload) {
  std::string b =
      "{\"op\":\"" + std::string(op) + "\",\"capability\":\"" + std::string(capability) + "\"";
  if (!args.empty()) b += ",\"args\":" + std::string(args);
  b += "}";
  b += payload;
  return b;
}

// Only the capabilities good and operator pass. The grant allows exactly the op being checked, and
// only operator also sets Operator.
error::Result<ops::Grant> FakeVerifier::VerifyCapability(const ctx::Context&,
                                                         std::string_view capability,
                                                         std::string_view op) const {
  if (capability != "good" && capability != "operator") {
    return error::Error::Plain("capability: signature");
  }
  ops::Grant g;
  g.Account = "fmalice";
  g.HomeRoot = "/home/fmalice";
  g.Ops = {std::string(op)};
  if (capability == "operator") g.Operator = "support-7";
  return g;
}

// Reads until Read returns 0. Any error is returned at once, and the bytes read so far are
// dropped.
error::Result<std::string> ReadAll(payload::Reader& in) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return std::move(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

ServerHarness::ServerHarness(FakeRunner::Fn fn, std::function<void(api::Options&)> tweak)
    : socketPath_(dir_.Path() + "/fm.sock"),
      log_(std::make_unique<LogCapture>(dir_.Path())),
      diagPath_(dir_.Path() + "/diag.txt") {
  // Opened before the server is built, because its descriptor goes into DiagnosticsFdForTest.
  diag_.Reset(::open(diagPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // If fn is empty, runner_ stays null and the server gets a null Runner.
  if (fn) runner_ = std::make_unique<FakeRunner>(std::move(fn));
  api::Options o;
  o.SocketPath = socketPath_;
  o.SocketMode = 0660;
  o.Version = "2026.08.34";
  o.Peer.AllowUIDs = {0};
  o.Peer.AllowGIDs = {60100};
  o.Logger = log_->Logger();
  o.Capability = std::make_shared<FakeVerifier>();
  o.Runner = runner_.get();
  o.DiagnosticsFdForTest = diag_.Get();
  // tweak runs after all the defaults are set, so it can override any of them.
  if (tweak) tweak(o);
  auto s = api::Server::New(std::move(o));
  // A constructor cannot return the error, so it is printed and the process aborts.
  if (!s) {
    std::fprintf(stderr, "api::Server::New: %s\n", s.error().Text().c_str());
    std::abort();
  }
  server_ = std::move(*s);
  // The thread captures this, so the harness must stay in place while Serve runs.
  serveThread_ = std::thread([this] { serveResult_.emplace(server_->Serve()); });
}

// Shutdown is called before the join, so Serve has returned and serveResult_ is set when it is
// read. If there is no Serve result, it reports Ok.
std::pair<error::Result<void>, error::Result<void>> ServerHarness::Stop(int graceMs) {
  auto deadline = ctx::Context::Background().WithTimeout(std::chrono::milliseconds(graceMs));
  auto shut = server_->Shutdown(deadline);
  if (serveThread_.joinable()) serveThread_.join();
  stopped_ = true;
  return {std::move(shut), serveResult_ ? std::move(*serveResult_) : error::Ok()};
}

// Stops the server if the test did not; the results are dropped.
ServerHarness::~ServerHarness() {
  if (!stopped_) {
    auto results = Stop();
    (void)results;  // the test checked what it needed; teardown only releases
  }
}

std::string ServerHarness::Diagnostics() const { return readFile(diagPath_); }

// Skips names that start with a dot, which at least includes the . and .. entries. Returns 0 if
// /proc cannot be opened.
size_t OpenFdCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Failures in the parent or the child come back as text starting with "child:" instead of as an
// HTTP response, so callers compare the returned text.
std::string ExchangeAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                       const std::string& socketPath, const std::string& request) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "child: pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "child: fork";
  // The child sets its groups and gid first, because once setresuid gives up root those calls
  // would be refused.
  if (pid == 0) {
    // The child only makes system calls: the parent's other threads may hold locks.
    ::close(p[0]);
    // Reports errno through the pipe and exits without running destructors or atexit handlers.
    auto fail = [&](const char* what) {
      char msg[128];
      const int len = std::snprintf(msg, sizeof msg, "child: %s: errno %d", what, errno);
      [[maybe_unused]] ssize_t w = ::write(p[1], msg, static_cast<size_t>(len));
      ::_exit(1);
    };
    if (::setgroups(groups.size(), groups.data()) != 0) fail("setgroups");
    if (::setresgid(gid, gid, gid) != 0) fail("setresgid");
    if (::setresuid(uid, uid, uid) != 0) fail("setresuid");
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    // The whole request goes in one send, and a short send counts as failure.
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      fail("send");
    }
    char buf[4096];
    // Copies the server's response into the pipe until the server closes the connection.
    for (;;) {
      const ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(p[1], buf, static_cast<size_t>(n)) != n) fail("write");
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // The parent closed its write end, so this read ends when the child exits and its end of the
  // pipe closes.
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace apitest
