// A load client for the socket API's request path: C clients, each on one kept-alive connection
// to a Unix socket, send GET /v1/healthz back to back until N requests are done between them.
// Prints requests per second and the p50/p99 latency of one request. Any HTTP/1.1 server with
// Content-Length answers will do, which is how the daemon is compared with a reference server.
//
//   healthz_bench --socket=/tmp/x/fm.sock --requests=200000 --concurrency=8 [--label=daemon]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Warmup requests are shared out among the clients and are neither timed nor counted.
struct Flags {
  std::string socket;
  long requests = 100000;
  int concurrency = 4;
  long warmup = 2000;
  std::string label = "server";
};

// Accepts only "name=value": "--socket" alone or "--sockets=x" returns false, and parseFlags then
// reports it as unknown. "--socket=" is accepted, with an empty value.
bool flagValue(std::string_view arg, std::string_view name, std::string* out) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  *out = std::string(arg.substr(name.size() + 1));
  return true;
}

bool parseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view a = argv[i];
    if (flagValue(a, "--socket", &v)) {
      f->socket = v;
    } else if (flagValue(a, "--requests", &v)) {
      // atol gives 0 for text that is not a number, and the check at the end rejects 0.
      f->requests = std::atol(v.c_str());
    } else if (flagValue(a, "--concurrency", &v)) {
      f->concurrency = std::atoi(v.c_str());
    } else if (flagValue(a, "--warmup", &v)) {
      f->warmup = std::atol(v.c_str());
    } else if (flagValue(a, "--label", &v)) {
      f->label = v;
    } else {
      std::fprintf(stderr, "healthz_bench: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  // Only the socket, the request count and the concurrency are checked; any warmup value is taken
  // as given.
  return !f->socket.empty() && f->requests > 0 && f->concurrency > 0;
}

int connectTo(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room in sun_path for its terminating NUL, which the memcpy below copies.
  if (s < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// One connection: sends a request and reads exactly one response (status 200 required).
class Conn {
 public:
  // buf_ outlives each round trip, so bytes read past one response are kept for the next.
  explicit Conn(const std::string& path) : fd_(connectTo(path)) { buf_.reserve(1 << 16); }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // Sends one request, reads until the blank line that ends the headers, requires status 200, then
  // reads Content-Length more bytes and erases just that response. For example, with headerEnd 38
  // and a 2-byte body, 44 bytes are erased.
  bool RoundTrip() {
    static constexpr std::string_view kRequest =
        "GET /v1/healthz HTTP/1.1\r\nHost: bench\r\nUser-Agent: healthz_bench\r\n\r\n";
    if (::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size())) {
      return false;
    }
    size_t headerEnd;
    while ((headerEnd = std::string_view(buf_).find("\r\n\r\n")) == std::string_view::npos) {
      if (!fill()) return false;
    }
    const std::string_view head(buf_.data(), headerEnd);
    if (!head.starts_with("HTTP/1.1 200 ")) return false;
    const size_t cl = findContentLength(head);
    if (cl == std::string_view::npos) return false;
    const size_t total = headerEnd + 4 + cl;
    while (buf_.size() < total) {
      if (!fill()) return false;
    }
    buf_.erase(0, total);
    return true;
  }

 private:
  // Checks each header line after the status line, ignoring case. A line must have at least one
  // character after the colon. strtoul skips the spaces before the number. With no such header the
  // round trip fails.
  static size_t findContentLength(std::string_view head) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
      pos += 2;
      const std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        return std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
    }
    return std::string_view::npos;
  }

  // EOF and read errors both return false, and the round trip then fails.
  bool fill() {
    char tmp[16384];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!parseFlags(argc, argv, &f)) {
    std::fprintf(stderr,
                 "usage: healthz_bench --socket=PATH [--requests=N] [--concurrency=C] "
                 "[--warmup=W] [--label=NAME]\n");
    return 2;
  }
  // Each thread has its own latency vector, so nothing is locked in the timed loop; the vectors
  // are merged after the join.
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(f.concurrency));
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < f.concurrency; ++t) {
    threads.emplace_back([&, t] {
      Conn c(f.socket);
      // Integer division: 2000 warmups over 8 clients gives 250 each, and any remainder is
      // dropped.
      const long warm = f.warmup / f.concurrency;
      for (long i = 0; c.Ok() && i < warm; ++i) {
        if (!c.RoundTrip()) break;
      }
      // Every thread checks in, even one whose connection failed, so the main thread's wait always
      // ends.
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(static_cast<size_t>(f.requests / f.concurrency + 16));
      if (!c.Ok()) {
        failed = true;
        return;
      }
      // The shared counter hands out request numbers one at a time, so exactly f.requests round
      // trips are timed in all, however the clients split them.
      while (next.fetch_add(1) < f.requests) {
        const auto t0 = Clock::now();
        if (!c.RoundTrip()) {
          failed = true;
          return;
        }
        mine.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
      }
    });
  }
  while (ready.load() < f.concurrency) std::this_thread::yield();
  // Timing starts only after every client has connected and warmed up.
  const auto start = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A single failed request throws away the whole run.
  if (failed) {
    std::fprintf(stderr, "healthz_bench: %s: a request failed (is the server up?)\n",
                 f.label.c_str());
    return 1;
  }
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Takes the sorted sample at index p·n, clamped to the last one, and converts nanoseconds to
  // microseconds. With 200000 samples, p99 is element 198000.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1000.0;
  };
  // The rate is the number of timed requests over the wall time from the start signal to the last
  // join.
  std::printf("%-8s requests=%zu concurrency=%d req/s=%.0f p50_us=%.1f p99_us=%.1f\n",
              f.label.c_str(), all.size(), f.concurrency, all.size() / seconds, pct(0.50),
              pct(0.99));
  return 0;
}
