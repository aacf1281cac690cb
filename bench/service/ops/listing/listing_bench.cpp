// list of a folder of 100000 files, sorted by name with folders first (so every entry is
// stat'ed), beside its floors in the same run: `ls -l` of the same folder into /dev/null, and a
// plain loop of getdents64 + fstatat + sort. The handler runs in this process here; the end-to-end
// figure through the daemon's socket is in bench/e2e.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fspath/token.h"
#include "service/ops/listing/listing.h"
#include "service/payload/stream.h"

// Passed to posix_spawnp, so ls runs with this process's environment.
extern char** environ;

namespace {

constexpr int kFiles = 100000;

// The folder, built once per run under /tmp and removed at exit.
const std::string& benchRoot() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* root = new std::string([] {
    // mkdtemp makes a directory with a unique name. If it fails, the process aborts, since no
    // benchmark can run without the folder.
    char tmpl[] = "/tmp/ovk-bench-list.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const std::string r = tmpl;
    ::chmod(r.c_str(), 0755);
    const std::string dir = r + "/many";
    ::mkdir(dir.c_str(), 0755);
    // Each file is created relative to this descriptor, so the folder's path is not looked up
    // again for each of the 100000 files.
    const int dirFD = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int k = 0; k < kFiles; ++k) {
      const std::string name = "file-" + std::to_string(k) + ".txt";
      const int fd = ::openat(dirFD, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    ::close(dirFD);
    // Registered inside the initializer, so it runs only once the folder exists. It calls
    // benchRoot() again and gets the pointer that is already set.
    std::atexit([] {
      const std::string cmd = "rm -rf '" + benchRoot() + "'";
      if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "cleanup of %s failed\n", benchRoot().c_str());
    });
    return r;
  }());
  return *root;
}

// Fails on any payload head or byte, so a list that streamed bytes instead of returning its result
// would stop the benchmark.
class NoBytes final : public payload::Starter {
 public:
  error::Result<void> StartPayload(const payload::Head&) override {
    return error::Error::Plain("unexpected head");
  }
  error::Result<size_t> Write(std::string_view) override {
    return error::Error::Plain("unexpected bytes");
  }
  std::string TypeName() const override { return "NoBytes"; }
};

void BM_ListInProcess(benchmark::State& state) {
  auto h = listing::NewList(benchRoot());
  const std::string args = "{\"path\":\"" + fspath::EncodeToken("many") +
                           "\",\"sort\":\"name\",\"dirs_first\":true,\"count\":true}";
  payload::EmptyReader in;
  NoBytes out;
  for (auto _ : state) {
    // One handler and the same arguments serve every iteration.
    auto r = h->Run(ctx::Context::Background(), args, in, out);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
}

void BM_LsL(benchmark::State& state) {
  const std::string dir = benchRoot() + "/many";
  for (auto _ : state) {
    // Standard output of ls goes to /dev/null, so ls still formats every line but nothing reaches
    // a terminal.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"ls", "-l", dir.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ls", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot run ls");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// The floor reads entries in 128 KiB batches with raw getdents64, runs fstatat on each without
// following symlinks, and sorts the names.
void BM_GetdentsStatSortLoop(benchmark::State& state) {
  const std::string dir = benchRoot() + "/many";
  std::vector<char> buf(128 * 1024);
  for (auto _ : state) {
    const int dirFD = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    for (long n; (n = ::syscall(SYS_getdents64, dirFD, buf.data(), buf.size())) > 0;) {
      for (long pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + pos);
        // The offset moves forward before the "." and ".." skip, so `continue` cannot loop on the
        // same record.
        pos += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        struct stat st {};
        ::fstatat(dirFD, d->d_name, &st, AT_SYMLINK_NOFOLLOW);
        names.emplace_back(d->d_name);
        stats.push_back(st);
      }
    }
    // Only the names are sorted, with no folders-first ordering; the stats stay in the order they
    // were read.
    std::sort(names.begin(), names.end());
    ::close(dirFD);
    benchmark::DoNotOptimize(names.data());
  }
}

// Timed by wall clock, so time spent in the spawned ls processes counts too.
BENCHMARK(BM_LsL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GetdentsStatSortLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ListInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
