// The op round trip through the daemon's socket, as the panel sees it: C concurrent clients send
// N requests of one op (POST /v1/op, each client on its own keep-alive connection) and report p50,
// p99 and operations per second; in the same run, the floor: starting and reaping the daemon's
// static executable N times the way the spawner does (privdrop::Spawn as the account).
//
// Against a running daemon, with a capability minted for the op, set in the environment:
//   OVK_BENCH_SOCKET (the socket), OVK_BENCH_CAPABILITY (ovk-fmctl mint ...), OVK_BENCH_OP (stat),
//   OVK_BENCH_ARGS ({"path":""}), OVK_BENCH_CLIENTS (C, 1), OVK_BENCH_REQUESTS (N, 1000)
// and run it as root under tests/support/hermetic (the floor starts processes as an account).
// The floor starts OVK_BENCH_FLOOR_EXE (default: the build's ovk-filemanagerd) with -version, as
// uid/gid OVK_BENCH_FLOOR_UID (default 60001, fmalice of the hermetic accounts).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/service/privdrop/spawn_floor.h"
#include "jsonw/jsonw.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Local = asio::local::stream_protocol;

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

int envInt(const char* name, int fallback) {
  const std::string v = envOr(name, "");
  return v.empty() ? fallback : std::atoi(v.c_str());
}

std::mutex samplesMu;
std::vector<double> allSamples;

void report(benchmark::State& state, std::vector<double> local) {
  {
    std::lock_guard lock(samplesMu);
    allSamples.insert(allSamples.end(), local.begin(), local.end());
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(local.size()), benchmark::Counter::kIsRate);
  std::sort(local.begin(), local.end());
  if (local.empty()) return;
  auto at = [&](double q) {
    return local[static_cast<size_t>(q * static_cast<double>(local.size() - 1))];
  };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

// One client: a keep-alive connection, reopened when the daemon closes it.
class Client {
 public:
  explicit Client(std::string socketPath) : path_(std::move(socketPath)) {}

  // One request; the HTTP status, or an error text.
  std::optional<int> Call(const std::string& body, std::string* why) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      boost::system::error_code ec;
      if (!socket_.is_open()) {
        socket_.connect(Local::endpoint(path_), ec);
        if (ec) {
          *why = "connect: " + ec.message();
          return std::nullopt;
        }
      }
      http::request<http::string_body> req{http::verb::post, "/v1/op", 11};
      req.set(http::field::host, "localhost");
      req.set(http::field::content_type, "application/json");
      req.keep_alive(true);
      req.body() = body;
      req.prepare_payload();
      http::write(socket_, req, ec);
      if (!ec) {
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res, ec);
        if (!ec) {
          if (!res.keep_alive()) socket_.close(ec);
          return static_cast<int>(res.result_int());
        }
      }
      *why = ec.message();
      socket_.close(ec);  // a stale keep-alive connection: retry once on a fresh one
      buffer_.clear();
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  asio::io_context io_;
  Local::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

std::string headBody() {
  jsonw::Writer w;
  w.BeginObject()
      .Member("op", envOr("OVK_BENCH_OP", "stat"))
      .Member("capability", envOr("OVK_BENCH_CAPABILITY", ""));
  const std::string args = envOr("OVK_BENCH_ARGS", "{\"path\":\"\"}");
  w.Key("args");
  if (!w.Raw(args)) std::abort();
  w.EndObject();
  return std::move(w).Take();
}

void BM_OpRoundTrip(benchmark::State& state) {
  const std::string socketPath = envOr("OVK_BENCH_SOCKET", "");
  if (socketPath.empty() || envOr("OVK_BENCH_CAPABILITY", "").empty()) {
    state.SkipWithError("set OVK_BENCH_SOCKET and OVK_BENCH_CAPABILITY");
    return;
  }
  const std::string body = headBody();
  Client client(socketPath);
  std::vector<double> samples;
  std::string why;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto status = client.Call(body, &why);
    if (!status || *status != 200) {
      state.SkipWithError(status ? ("HTTP status " + std::to_string(*status)).c_str()
                                 : why.c_str());
      break;
    }
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, std::move(samples));
}

void BM_SpawnFloor(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the floor needs root (run under tests/support/hermetic)");
    return;
  }
  const auto uid = static_cast<uint32_t>(envInt("OVK_BENCH_FLOOR_UID", 60001));
  const benchfloor::SpawnFloor floor(
      envOr("OVK_BENCH_FLOOR_EXE", OVK_BUILD_DIR "/src/cmd/ovk-filemanagerd/ovk-filemanagerd"),
      {"-version"}, uid, uid, "/");
  std::vector<double> samples;
  std::string why;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!floor.Once(&why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int clients = std::max(1, envInt("OVK_BENCH_CLIENTS", 1));
  const int requests = std::max(clients, envInt("OVK_BENCH_REQUESTS", 1000));
  benchmark::RegisterBenchmark("BM_SpawnFloor", BM_SpawnFloor)
      ->Iterations(requests)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_OpRoundTrip", BM_OpRoundTrip)
      ->Threads(clients)
      ->Iterations(requests / clients)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
