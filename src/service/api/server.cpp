#include "service/api/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "etcdb/etcdb.h"
#include "fd/unique_fd.h"
#include "service/api/internal/api.h"
#include "service/api/internal/http.h"

namespace api {

namespace http = boost::beast::http;

constexpr std::chrono::milliseconds kHeaderTimeout{10000};
constexpr std::chrono::milliseconds kIdleTimeout{60000};
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxConnBufferBytes = kMaxHeaderBytes + 64 * 1024;
// Of a body that no handler read, this much is read and dropped to keep the connection;
// beyond it the connection closes instead.
constexpr size_t kMaxDiscardBytes = 256 * 1024;

// A live connection as shutdown sees it.
struct ConnSlot {
  int fd;            // borrowed from the connection's thread
  bool idle = true;  // guarded by State::mu
};

struct Server::State {
  Env env;
  std::string socketPath;
  fd::UniqueFd listener;
  fd::UniqueFd wake;  // an eventfd that wakes the accept loop when shutdown begins
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  int diagFD = STDERR_FILENO;

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;                     // guarded by mu
  size_t connections = 0;                   // guarded by mu: connection threads alive
  std::unordered_set<ConnSlot*> slots;      // guarded by mu
  std::optional<error::Error> removeError;  // guarded by mu
};

namespace {

using State = Server::State;

// The HTTP layer's own diagnostics: plain text lines on standard error, one write each.
void diag(const State& st, std::string_view text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line =
      logging::FormatTime(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  line += " http: ";
  line += text;
  line += '\n';
  // Nowhere left to report a failing diagnostic.
  [[maybe_unused]] const ssize_t n = ::write(st.diagFD, line.data(), line.size());
}

std::string peerText(const Conn& conn) {
  const auto& p = conn.Peer();
  if (!p) return "a peer without credentials";
  return "peer pid=" + std::to_string(p->pid) + " uid=" + std::to_string(p->uid) +
         " gid=" + std::to_string(p->gid);
}

// Answers a request the HTTP layer cannot hand to a handler; the connection closes after it.
void sendPlain(Conn& conn, int status, std::string_view reason) {
  const std::string body = std::to_string(status) + " " + std::string(reason);
  const std::string msg = "HTTP/1.1 " + body +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  conn.MarkResponseStarted();
  // The connection is closed right after; a peer that cannot take the answer loses nothing else.
  (void)conn.SendAll(msg);
}

// Reads until the parser has a whole request header. False when the connection should close
// (time-out, shutdown, the peer left, or a bad header that was answered).
bool readHeader(const State& st, Conn& conn, Parser& parser, Clock::time_point deadline) {
  for (;;) {
    const auto in = conn.Buffered();
    boost::beast::error_code ec;
    const size_t used =
        in.empty() ? 0 : parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    conn.Consume(used);
    if (!in.empty() && !ec && parser.is_header_done()) return true;
    if (in.empty() || ec == http::error::need_more || (!ec && used == 0)) {
      const auto got = conn.Fill(deadline - Clock::now(), kMaxConnBufferBytes);
      if (got == Conn::Read::Timeout) {
        diag(st, "request header from " + peerText(conn) + " not complete within " +
                     std::to_string(st.headerTimeout.count()) + "ms; closing the connection");
      }
      if (got != Conn::Read::Data) return false;
      continue;
    }
    if (ec == http::error::header_limit) {
      diag(st, "request header from " + peerText(conn) + " exceeds " +
                   std::to_string(kMaxHeaderBytes) + " bytes");
      sendPlain(conn, 431, "Request Header Fields Too Large");
      return false;
    }
    if (ec) {
      diag(st, "malformed request from " + peerText(conn) + ": " + ec.message());
      sendPlain(conn, 400, "Bad Request");
      return false;
    }
  }
}

// Between requests a connection is idle, and shutdown may close it; once its request header is
// complete it is active and shutdown waits for it. False when shutdown has begun.
bool markActive(State& st, ConnSlot& slot) {
  std::lock_guard lock(st.mu);
  if (st.stopping.load()) return false;
  slot.idle = false;
  return true;
}

void markIdle(State& st, ConnSlot& slot) {
  std::lock_guard lock(st.mu);
  slot.idle = true;
}

// Serves the requests of one connection in turn until it closes, times out, or the server
// shuts down between requests.
void serveRequests(State& st, ConnSlot& slot, Conn& conn, Clock::time_point accepted) {
  bool first = true;
  for (;;) {
    if (conn.Buffered().empty()) {
      // A new connection has the header time-out to start talking; a kept-alive one may idle.
      const auto wait =
          first ? accepted + st.headerTimeout - Clock::now() : Clock::duration(st.idleTimeout);
      const auto got = conn.Fill(wait, kMaxConnBufferBytes);
      if (got == Conn::Read::Timeout && first) {
        diag(st, "no request from " + peerText(conn) + " within " +
                     std::to_string(st.headerTimeout.count()) + "ms; closing the connection");
      }
      if (got != Conn::Read::Data) return;
    }
    const auto deadline = (first ? accepted : Clock::now()) + st.headerTimeout;
    first = false;

    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // op payloads are streamed, whatever their size
    parser.eager(false);
    if (!readHeader(st, conn, parser, deadline)) return;
    parser.eager(true);
    if (!markActive(st, slot)) return;

    auto path = TargetPath(parser.Target());
    if (!path) {
      diag(st, "malformed request from " + peerText(conn) + ": unusable request target");
      sendPlain(conn, 400, "Bad Request");
      return;
    }
    const std::string& method = parser.Method();
    BodyReader body(conn, parser, parser.Version() >= 11 && parser.ExpectContinue());
    Response resp(conn, method == "HEAD");
    if (!parser.keep_alive() || st.stopping.load()) resp.CloseAfter();
    Request req{method, std::move(*path), &conn, &body, nullptr};
    withRequestContext(st.env, resp, req);

    if (resp.WillClose() || body.Broken() || st.stopping.load()) return;
    if (!body.Done()) {
      // A client still waiting for "100 Continue" may or may not send its body: only closing
      // keeps the next request's framing certain.
      if (body.ContinueOwed()) return;
      if (!body.Discard(kMaxDiscardBytes)) return;
    }
    markIdle(st, slot);
    if (st.stopping.load()) return;
  }
}

void serveConn(std::shared_ptr<State> st, fd::UniqueFd sock, std::optional<PeerCred> peer,
               Clock::time_point accepted) {
  {
    Conn conn(std::move(sock), peer);
    ConnSlot slot{conn.Fd()};
    {
      std::lock_guard lock(st->mu);
      st->slots.insert(&slot);
      // Shutdown may have begun between accept and here: nothing was read, so just close.
      if (st->stopping.load()) ::shutdown(conn.Fd(), SHUT_RD);
    }
    // One connection's failure must not end the daemon: library exceptions stop here.
    try {
      serveRequests(*st, slot, conn, accepted);
    } catch (const std::exception& e) {
      diag(*st, "connection of " + peerText(conn) + " failed: " + e.what());
    } catch (...) {
      diag(*st, "connection of " + peerText(conn) + " failed");
    }
    std::lock_guard lock(st->mu);
    st->slots.erase(&slot);
  }  // the socket is closed before the server hears that the connection is gone
  std::lock_guard lock(st->mu);
  --st->connections;
  st->cv.notify_all();
}

std::optional<PeerCred> peerCredentials(int sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

bool temporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
         err == EPERM;
}

error::Result<void> acceptLoop(const std::shared_ptr<State>& st) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    pollfd fds[2] = {{st->listener.Get(), POLLIN, 0}, {st->wake.Get(), POLLIN, 0}};
    const int timeoutMs = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) return error::Error::Sys(errno).Wrap("api: accept: poll");
    if (st->stopping.load() || (fds[1].revents & POLLIN) != 0) return error::Ok();
    if (ready <= 0 && backoff.count() == 0) continue;
    const int c = ::accept4(st->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (!temporaryAcceptError(err)) return error::Error::Sys(err).Wrap("api: accept");
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      diag(*st, "accept error: " + error::ErrnoText(err) + "; retrying in " +
                    std::to_string(backoff.count()) + "ms");
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    const auto accepted = Clock::now();
    fd::UniqueFd conn(c);
    const auto peer = peerCredentials(conn.Get());
    {
      std::lock_guard lock(st->mu);
      ++st->connections;
    }
    try {
      std::thread(serveConn, st, std::move(conn), peer, accepted).detach();
    } catch (const std::system_error& e) {
      // The thread's copy of the socket was destroyed with it, which closed the connection.
      diag(*st, std::string("cannot start a connection thread: ") + e.what());
      std::lock_guard lock(st->mu);
      --st->connections;
      st->cv.notify_all();
    }
  }
}

// Stops accepting: wakes the accept loop, closes the idle connections and the listener, and
// removes the socket file. Safe to call more than once.
void beginStop(State& st) {
  {
    std::lock_guard lock(st.mu);
    st.stopping.store(true);
    // An idle connection's thread waits in read(2): ending the reading side wakes it with an
    // end of stream, and it closes the connection. Active ones finish their request first.
    for (ConnSlot* slot : st.slots) {
      if (slot->idle) ::shutdown(slot->fd, SHUT_RD);
    }
  }
  const uint64_t one = 1;
  // A failed write leaves the counter as it was; stopping is set, so pollers that wake for any
  // reason still stop, and the accept loop below is checked under the lock.
  [[maybe_unused]] const ssize_t n = ::write(st.wake.Get(), &one, sizeof one);
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return !st.serving; });
  if (!st.listener) return;
  st.listener.Reset();
  if (::unlink(st.socketPath.c_str()) != 0 && errno != ENOENT) {
    st.removeError = error::Error::Sys(errno).Wrap("remove " + st.socketPath);
  }
}

// Sets mode and group through a descriptor of the file just bound, never by a path that could
// have been swapped in the meantime.
error::Result<fd::UniqueFd> openSocketFile(const std::string& path) {
  fd::UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return error::Error::Sys(errno);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return error::Error::Sys(errno);
  if (!S_ISSOCK(st.st_mode)) return error::Error::Plain(path + " is no longer a socket");
  return file;
}

error::Result<void> chmodSocket(int fileFD, mode_t mode) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fileFD);
  if (::chmod(procPath.c_str(), mode & 07777) != 0) return error::Error::Sys(errno);
  return error::Ok();
}

void setSocketGroup(int fileFD, const std::string& group, logging::Logger& log) {
  auto g = etcdb::LookupGroup(group);
  if (!g) {
    log.Error("socket group not found; the socket stays root-only",
              {{"group", group}, {"err", g.error()}});
    return;
  }
  uint32_t gid = 0;
  if (!etcdb::ParseUint32(g->GID, &gid)) return;  // the peer policy has logged it already
  if (::fchownat(fileFD, "", 0, gid, AT_EMPTY_PATH) != 0) {
    log.Error("cannot set socket group; the socket stays root-only",
              {{"group", group}, {"err", error::Error::Sys(errno)}});
  }
}

std::string octal4(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

error::Result<fd::UniqueFd> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return error::Error::Sys(ENAMETOOLONG).Wrap("bind");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return error::Error::Sys(errno).Wrap("socket");
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return error::Error::Sys(errno).Wrap("bind");
  }
  if (::listen(sock.Get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return error::Error::Sys(err).Wrap("listen");
  }
  return sock;
}

}  // namespace

error::Result<void> PeerPolicy::Check(int32_t pid, uint32_t uid, uint32_t gid) const {
  if (AllowUIDs.empty() && AllowGIDs.empty()) {
    return error::Error::Plain("api: peer policy is empty; denying every connection");
  }
  if (std::find(AllowUIDs.begin(), AllowUIDs.end(), uid) != AllowUIDs.end()) return error::Ok();
  if (std::find(AllowGIDs.begin(), AllowGIDs.end(), gid) != AllowGIDs.end()) return error::Ok();
  return error::Error::Plain("api: peer uid=" + std::to_string(uid) +
                             " gid=" + std::to_string(gid) + " pid=" + std::to_string(pid) +
                             " is not permitted to use the file manager daemon");
}

PeerPolicy PeerPolicyForGroup(std::string_view group, const std::shared_ptr<logging::Logger>& log) {
  logging::Logger& l = log ? *log : *logging::Default();
  PeerPolicy policy;
  policy.AllowUIDs = {0};
  auto g = etcdb::LookupGroup(group);
  if (!g) {
    l.Error("socket group not found; the daemon will accept root peers only",
            {{"group", group}, {"err", g.error()}});
    return policy;
  }
  uint32_t gid = 0;
  if (!etcdb::ParseUint32(g->GID, &gid)) {
    l.Error("socket group has an unparseable gid; the daemon will accept root peers only",
            {{"group", group}, {"gid", g->GID}});
    return policy;
  }
  policy.AllowGIDs = {gid};
  return policy;
}

error::Result<std::unique_ptr<Server>> Server::New(Options o) {
  if (o.SocketPath.empty() || o.SocketPath.front() != '/') {
    return error::Error::Plain("api: socket path " + error::Quote(o.SocketPath) +
                               " must be absolute");
  }
  if (o.SocketMode == 0) return error::Error::Plain("api: socket mode is required");
  if ((o.SocketMode & 02) != 0) {
    return error::Error::Plain("api: socket mode " + octal4(o.SocketMode) + " is world-writable");
  }
  if (o.Peer.AllowUIDs.empty() && o.Peer.AllowGIDs.empty()) {
    return error::Error::Plain("api: refusing to start with an empty peer policy");
  }
  if (!o.Logger) o.Logger = logging::Default();
  if (!o.Capability) o.Capability = std::make_shared<ops::DenyAllCapabilities>();
  if (o.MaxRequestBytes < 1) o.MaxRequestBytes = kDefaultMaxRequestBytes;

  struct stat existing {};
  if (::lstat(o.SocketPath.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return error::Error::Plain("api: " + o.SocketPath +
                                 " exists and is not a socket; refusing to remove it");
    }
    if (::unlink(o.SocketPath.c_str()) != 0 && errno != ENOENT) {
      return error::Error::Sys(errno)
          .Wrap("remove " + o.SocketPath)
          .Wrap("api: cannot clear stale socket");
    }
  }

  auto listener = listenUnix(o.SocketPath);
  if (!listener) return std::move(listener.error()).Wrap("api: listen " + o.SocketPath);
  auto file = openSocketFile(o.SocketPath);
  if (file) {
    if (auto c = chmodSocket(file->Get(), o.SocketMode); !c) file = std::move(c.error());
  }
  if (!file) {
    listener->Reset();
    ::unlink(o.SocketPath.c_str());
    return std::move(file.error()).Wrap("api: chmod socket");
  }
  if (!o.SocketGroup.empty()) setSocketGroup(file->Get(), o.SocketGroup, *o.Logger);

  fd::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int err = errno;
    listener->Reset();
    ::unlink(o.SocketPath.c_str());
    return error::Error::Sys(err).Wrap("api: eventfd");
  }

  auto st = std::make_shared<State>();
  st->env = Env{o.Logger, o.Capability, o.Runner, o.Version, o.Peer, o.MaxRequestBytes, ::getpid()};
  st->socketPath = o.SocketPath;
  st->listener = std::move(*listener);
  st->wake = std::move(wake);
  if (o.HeaderTimeoutForTest.count() > 0) st->headerTimeout = o.HeaderTimeoutForTest;
  if (o.IdleTimeoutForTest.count() > 0) st->idleTimeout = o.IdleTimeoutForTest;
  if (o.DiagnosticsFdForTest >= 0) st->diagFD = o.DiagnosticsFdForTest;
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::~Server() { beginStop(*state_); }

error::Result<void> Server::Serve() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping.load()) return error::Ok();
    if (state_->serving) return error::Error::Plain("api: the server is already serving");
    state_->serving = true;
  }
  auto result = acceptLoop(state_);
  std::lock_guard lock(state_->mu);
  state_->serving = false;
  state_->cv.notify_all();
  return result;
}

error::Result<void> Server::Shutdown(const ctx::Context& deadline) {
  State& st = *state_;
  beginStop(st);
  std::unique_lock lock(st.mu);
  while (st.connections > 0) {
    if (deadline.Done()) return deadline.Err();
    auto wait = std::chrono::milliseconds(50);
    const int left = deadline.PollTimeoutMs();
    if (left >= 0 && left < wait.count()) wait = std::chrono::milliseconds(left);
    st.cv.wait_for(lock, wait);
  }
  if (st.removeError) return *st.removeError;
  return error::Ok();
}

const std::string& Server::SocketPath() const { return state_->socketPath; }

}  // namespace api
