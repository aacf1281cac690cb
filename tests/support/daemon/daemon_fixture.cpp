/*
 * Runs the file manager daemon as a child process in a throwaway /tmp folder for end-to-end tests,
 * and talks HTTP to it over its Unix socket. Daemon::Start builds the folders, the key file and a
 * JSON config, forks the daemon with stderr going to a log file, then waits until the socket
 * exists and the log says it is listening. Mint signs capabilities with the same key file the
 * daemon reads. Call chains Mint and CallOp, and every request goes through Request and
 * HttpExchange on a fresh connection. The destructor stops the daemon and deletes the folder.
 */
#include "tests/support/daemon/daemon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "capability/capability.h"
#include "jsonw/jsonw.h"

namespace testsupport {
namespace {

namespace http = boost::beast::http;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int connectTo(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is cut to fit sun_path, leaving the last byte of the zeroed struct as the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool writeAll(int s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void removeTree(const std::string& path) {
  // Test folders only; the daemon's homes may hold files owned by test accounts.
  const std::string cmd = "rm -rf '" + path + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

}  // namespace

std::string BuiltExecutable(std::string_view relative) {
  return std::string(OVK_BUILD_DIR) + "/" + std::string(relative);
}

// Any connect, send or header failure returns resp untouched, and its complete flag is set only
// from the parser.
HttpResponse HttpExchange(const std::string& socketPath, std::string_view rawRequest) {
  HttpResponse resp;
  const int s = connectTo(socketPath);
  if (s < 0) return resp;
  if (!writeAll(s, rawRequest)) {
    ::close(s);
    return resp;
  }
  http::response_parser<http::string_body> parser;
  // With no body limit and eager parsing, bodies of any size are read in full and parsed as they
  // arrive.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(true);
  std::string pending;
  char buf[65536];
  boost::system::error_code ec;
  bool eof = false;
  while (!parser.is_done()) {
    // New bytes are read only when nothing is pending or the parser asked for more; otherwise the
    // leftover bytes are fed to the parser first.
    if (pending.empty() || ec == http::error::need_more) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
    ec = {};
    const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    // Bytes the parser consumed are dropped; the rest stay for the next put.
    pending.erase(0, used);
    if (ec && ec != http::error::need_more) break;
  }
  // put_eof finishes a body that is delimited by the connection closing. A short body keeps what
  // arrived, and complete reports whether the message actually ended.
  if (eof && !parser.is_done() && parser.is_header_done()) {
    // The connection ended inside the body: keep what arrived.
    parser.put_eof(ec);
  }
  ::close(s);
  if (!parser.is_header_done()) return resp;
  const auto& msg = parser.get();
  resp.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    // Header names are lowercased so tests can look them up in one spelling; a repeated name keeps
    // its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    resp.headers[name] = std::string(field.value());
  }
  resp.body = msg.body();
  resp.complete = parser.is_done();
  return resp;
}

std::unique_ptr<Daemon> Daemon::Start(const DaemonOptions& opts, std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root";
    return nullptr;
  }
  // The hermetic runner sets this variable; without it the test accounts are absent, so Start
  // returns null with a reason the caller can skip on.
  if (::getenv("OVK_HERMETIC") == nullptr) {
    *why = "needs the hermetic test accounts (run under tests/support/hermetic)";
    return nullptr;
  }
  std::unique_ptr<Daemon> d(new Daemon());
  char tmpl[] = "/tmp/ovk-e2e.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  d->dir_ = tmpl;
  ::chmod(d->dir_.c_str(), 0755);
  d->socket_ = d->dir_ + "/fm.sock";
  d->key_ = d->dir_ + "/key";
  d->homes_ = d->dir_ + "/homes";
  d->cache_ = d->dir_ + "/cache";
  d->logPath_ = d->dir_ + "/daemon.log";
  // The cache root is 0711, so others can pass through it but cannot list it.
  if (::mkdir(d->homes_.c_str(), 0755) != 0 || ::mkdir(d->cache_.c_str(), 0711) != 0) {
    *why = "cannot create the daemon's folders";
    return nullptr;
  }
  {
    std::ofstream(d->key_) << "e2e-test-key-material-0123456789abcdefghijklmnop\n";
    ::chmod(d->key_.c_str(), 0600);
  }
  const std::string conf = d->dir_ + "/fm.conf";
  // The socket mode is fixed at 0660, and the only allowed home prefix is the homes folder, which
  // is where MakeHome creates each account's home.
  std::ofstream(conf) << "{\"socket_path\":\"" << d->socket_ << "\",\"socket_group\":\""
                      << opts.socketGroup << "\",\"socket_mode\":\"0660\","
                      << "\"worker_timeout_seconds\":" << opts.workerTimeoutSeconds
                      << ",\"cache_root\":\"" << d->cache_ << "\",\"capability_key_path\":\""
                      << d->key_ << "\",\"log_level\":\"" << opts.logLevel
                      << "\",\"allowed_home_prefixes\":[\"" << d->homes_ << "\"]}";

  const std::string exe = opts.daemonPath.empty()
                              ? BuiltExecutable("src/cmd/ovk-filemanagerd/ovk-filemanagerd")
                              : opts.daemonPath;
  // The log file is opened before the fork so the child inherits it. dup2 makes fd 2 without
  // close-on-exec, so the daemon's stderr survives execl.
  const int logFD = ::open(d->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logFD, 2);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::execl(exe.c_str(), exe.c_str(), "-config", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(logFD);
  d->pid_ = pid;
  // The loop polls up to 500 times, 10 ms apart, which is about five seconds. Once the socket
  // appears, each WaitForLog call can add up to three seconds of its own.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat(d->socket_.c_str(), &st) == 0 && d->WaitForLog("file manager daemon listening")) {
      return d;
    }
    int status = 0;
    // WNOHANG checks without blocking. A reaped child means the daemon died at start, and clearing
    // pid_ keeps Stop from signalling a pid that has already been reaped.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      d->pid_ = -1;
      *why = "the daemon exited at start: " + d->Log();
      // Not an environment the test can skip in: the daemon itself is broken.
      ADD_FAILURE() << *why;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = "the daemon did not start listening: " + d->Log();
  ADD_FAILURE() << *why;
  return nullptr;
}

Daemon::~Daemon() {
  Stop();
  if (!dir_.empty()) removeTree(dir_);
}

int Daemon::Stop() {
  // Returns -1 when nothing is running or waitpid fails. Otherwise it returns the exit code, or
  // 128 plus the signal number, for example 143 when the daemon dies from SIGTERM.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (got < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Daemon::MakeHome(const std::string& account, uid_t uid, gid_t gid) {
  const std::string home = homes_ + "/" + account;
  // A failure shows up as the worker's own refusal to enter the home.
  if (::mkdir(home.c_str(), 0711) != 0 && errno != EEXIST) return home;
  if (::chown(home.c_str(), uid, gid) != 0) return home;
  ::chmod(home.c_str(), 0711);
  return home;
}

std::string Daemon::Mint(const std::string& account, int64_t uid, int64_t gid,
                         const std::string& home, std::vector<std::string> ops,
                         const std::string& operatorName, int64_t ttlSeconds) const {
  // Uses the key file the daemon was configured with. If loading or building the minter fails,
  // Mint returns an empty string.
  auto material = capability::LoadSaltFile(key_);
  if (!material) return {};
  auto minter = capability::NewMinter(material->View());
  if (!minter) return {};
  struct utsname uts {};
  ::uname(&uts);
  capability::Capability c;
  c.Version = 1;
  c.ID = "e2e";
  // The host field is set to this machine's node name, because the daemon runs on the same host.
  c.Host = uts.nodename;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  c.IssuedAt = now;
  c.ExpiresAt = now + std::chrono::seconds(ttlSeconds);
  c.Subject = account;
  c.UID = uid;
  c.GID = gid;
  c.Root = home;
  // Ops are sorted and deduplicated, so {"stat","delete","stat"} becomes {"delete","stat"}.
  std::sort(ops.begin(), ops.end());
  ops.erase(std::unique(ops.begin(), ops.end()), ops.end());
  c.Ops = std::move(ops);
  c.Operator = operatorName;
  return minter->Mint(c);
}

HttpResponse Daemon::CallOp(const std::string& op, const std::string& capability,
                            const std::string& argsJSON, std::string_view payload) const {
  // The body is a JSON object with op, capability and optional args, followed right after the
  // closing brace by the raw payload bytes.
  std::string body = "{\"op\":";
  jsonw::AppendString(body, op);
  body += ",\"capability\":";
  jsonw::AppendString(body, capability);
  if (!argsJSON.empty()) body += ",\"args\":" + argsJSON;
  body += "}";
  body.append(payload);
  return Request("POST", "/v1/op", body);
}

HttpResponse Daemon::Call(const std::string& account, int64_t uid, int64_t gid,
                          const std::string& home, const std::string& op,
                          const std::string& argsJSON, std::string_view payload) const {
  // The minted capability permits only this one op and uses Mint's default operator and lifetime.
  return CallOp(op, Mint(account, uid, gid, home, {op}), argsJSON, payload);
}

HttpResponse Daemon::Request(const std::string& method, const std::string& target,
                             std::string_view body) const {
  // Connection: close makes the daemon end the connection after replying, which HttpExchange needs
  // when a body has no length.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // A POST always sends Content-Length, even zero, so an empty POST body is still framed.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw.append(body);
  return HttpExchange(socket_, raw);
}

std::string Daemon::Log() const { return readFile(logPath_); }

std::vector<std::string> Daemon::LogLines(std::string_view msg) const {
  std::vector<std::string> out;
  // A line counts only when the msg value is followed by a comma or a closing brace, so a message
  // that merely begins with msg is not matched.
  std::string needle = "\"msg\":";
  jsonw::AppendString(needle, msg);
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle + ",") != std::string::npos || line.find(needle + "}") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

bool Daemon::WaitForLog(std::string_view msg) const {
  // Polls up to 300 times, 10 ms apart (about three seconds), rereading the whole log on each try.
  for (int i = 0; i < 300; ++i) {
    if (!LogLines(msg).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testsupport
