// The reading ops end to end: a real daemon, a fresh worker per request (its start included) and
// HTTP over the Unix socket, each beside its floor in the same run.
//   list of a folder of 100000 files, sorted by name with folders first (every entry stat'ed),
//   against `ls -l` of the same folder into /dev/null;
//   download of a 1 GiB page-cached file into this process (one read per MiB, the only copy),
//   against cat FILE | cat | cat > /dev/null.
// Peak resident memory of the workers and of the daemon is sampled from /proc while each runs.
// Run as root under tests/support/hermetic.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fspath/token.h"
#include "jsonw/jsonw.h"
#include "tests/support/daemon/daemon_fixture.h"

extern char** environ;

namespace {

constexpr uid_t kAlice = 60001;
constexpr int kFiles = 100000;
constexpr int64_t kFileBytes = int64_t{1} << 30;

struct Setup {
  std::unique_ptr<testsupport::Daemon> daemon;
  std::string home;
  std::string why;
};

// The daemon and the account's files, made once per run and torn down with the daemon.
Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup();
    testsupport::DaemonOptions opts;
    opts.logLevel = "info";
    st->daemon = testsupport::Daemon::Start(opts, &st->why);
    if (!st->daemon) return st;
    st->home = st->daemon->MakeHome("fmalice", kAlice, kAlice);
    const std::string many = st->home + "/many";
    ::mkdir(many.c_str(), 0755);
    const int dirFD = ::open(many.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int k = 0; k < kFiles; ++k) {
      const std::string name = "file-" + std::to_string(k) + ".txt";
      ::close(::openat(dirFD, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    ::close(dirFD);
    const int fd = ::open((st->home + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<char> chunk(1 << 20);
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>(k * 7);
    for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(chunk.size())) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        std::abort();
    }
    ::close(fd);
    std::atexit([] { setup().daemon.reset(); });
    return st;
  }();
  return *s;
}

// A worker once it runs its own image: until execve a fresh child still reports the daemon's
// memory.
bool isWorker(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmdline.find(std::string("--worker\0", 9)) != std::string::npos;
}

int64_t hwmKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream tasks("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                      "/children");
  for (pid_t c; tasks >> c;) out.push_back(c);
  // Workers are started from the request threads: look at every thread's children.
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (auto* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream t(dir + "/" + e->d_name + "/children");
      for (pid_t c; t >> c;) out.push_back(c);
    }
    ::closedir(d);
  }
  return out;
}

// Samples the peak resident size of the daemon's children (the workers) while it lives.
class WorkerPeak {
 public:
  explicit WorkerPeak(pid_t daemon) : daemon_(daemon), thread_([this] { loop(); }) {}
  ~WorkerPeak() {
    stop_ = true;
    thread_.join();
  }
  int64_t KiB() const { return peak_; }

 private:
  void loop() {
    while (!stop_) {
      for (pid_t c : childrenOf(daemon_)) {
        if (isWorker(c)) peak_ = std::max<int64_t>(peak_, hwmKiB(c));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pid_t daemon_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

bool ready(benchmark::State& state) {
  if (setup().daemon) return true;
  state.SkipWithError(("no daemon: " + setup().why).c_str());
  return false;
}

void runQuiet(benchmark::State& state, std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    state.SkipWithError("cannot run the floor command");
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_LsL(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) runQuiet(state, {"ls", "-l", setup().home + "/many"});
}

void BM_ListThroughSocket(benchmark::State& state) {
  if (!ready(state)) return;
  const auto& s = setup();
  std::string args = "{\"path\":";
  jsonw::AppendString(args, fspath::EncodeToken("many"));
  args += ",\"sort\":\"name\",\"dirs_first\":true}";
  WorkerPeak peak(s.daemon->Pid());
  for (auto _ : state) {
    const auto r = s.daemon->Call("fmalice", kAlice, kAlice, s.home, "list", args);
    if (r.status != 200 || r.body.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError(("list failed: " + r.body.substr(0, 200)).c_str());
      break;
    }
  }
  state.counters["worker_peak_KiB"] = static_cast<double>(peak.KiB());
  state.counters["daemon_peak_KiB"] = static_cast<double>(hwmKiB(s.daemon->Pid()));
}

void BM_CatChain(benchmark::State& state) {
  if (!ready(state)) return;
  const std::string cmd = "cat '" + setup().home + "/big.bin' | cat | cat > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat chain failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// One download read straight off the socket in 1 MiB reads and dropped: the client's read is the
// only copy of the bytes.
int64_t downloadOnce(const testsupport::Daemon& d, const std::string& home) {
  const std::string cap = d.Mint("fmalice", kAlice, kAlice, home, {"download"});
  std::string body = "{\"op\":\"download\",\"capability\":";
  jsonw::AppendString(body, cap);
  body += ",\"args\":{\"path\":";
  jsonw::AppendString(body, fspath::EncodeToken("big.bin"));
  body += "}}";
  const std::string request =
      "POST /v1/op HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  d.SocketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(s);
    return -1;
  }
  static std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (ssize_t n; (n = ::read(s, buf.data(), buf.size())) > 0;) total += n;
  ::close(s);
  return total;
}

void BM_DownloadThroughSocket(benchmark::State& state) {
  if (!ready(state)) return;
  const auto& s = setup();
  WorkerPeak peak(s.daemon->Pid());
  for (auto _ : state) {
    const int64_t got = downloadOnce(*s.daemon, s.home);
    if (got < kFileBytes) {
      state.SkipWithError(("download came back short: " + std::to_string(got)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  state.counters["worker_peak_KiB"] = static_cast<double>(peak.KiB());
  state.counters["daemon_peak_KiB"] = static_cast<double>(hwmKiB(s.daemon->Pid()));
}

BENCHMARK(BM_LsL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ListThroughSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CatChain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DownloadThroughSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
