// download of a 1 GiB page-cached file, the handler run in this process with its bytes spliced
// into a pipe that another thread splices on into /dev/null (as the daemon's relay would into
// the socket), beside its floor in the same run: cat FILE | cat | cat > /dev/null. The figure
// through the daemon's socket is in bench/e2e.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fspath/token.h"
#include "service/ops/download/download.h"
#include "service/payload/payload.h"

namespace {

constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr int kPipeBytes = 1 << 20;

const std::string& benchRoot() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* root = new std::string([] {
    char tmpl[] = "/tmp/ovk-bench-dl.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const std::string r = tmpl;
    const int fd = ::open((r + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<char> chunk(1 << 20);
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>(k * 7);
    for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(chunk.size())) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        std::abort();
    }
    ::close(fd);
    std::atexit([] {
      ::unlink((*root + "/big.bin").c_str());
      ::rmdir(root->c_str());
    });
    return r;
  }());
  return *root;
}

// The worker's descriptor 4 and the daemon's relay, in one process: bytes are spliced into a
// pipe and a thread moves them on into /dev/null.
class PipeToNull final : public payload::Starter {
 public:
  PipeToNull() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    readFD_ = fds[0];
    writeFD_ = fds[1];
    drain_ = std::thread([this] {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      while (::splice(readFD_, nullptr, null, nullptr, kPipeBytes, SPLICE_F_MOVE) > 0) {
      }
      ::close(null);
    });
  }
  ~PipeToNull() override {
    ::close(writeFD_);
    drain_.join();
    ::close(readFD_);
  }
  error::Result<void> StartPayload(const payload::Head&) override {
    started_ = true;
    return error::Ok();
  }
  error::Result<size_t> Write(std::string_view d) override {
    if (::write(writeFD_, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
      return error::Error::Plain("short write");
    }
    return d.size();
  }
  int Fd() const override { return started_ ? writeFD_ : -1; }
  std::string TypeName() const override { return "PipeToNull"; }

 private:
  int readFD_ = -1;
  int writeFD_ = -1;
  bool started_ = false;
  std::thread drain_;
};

void BM_CatChain(benchmark::State& state) {
  const std::string cmd = "cat '" + benchRoot() + "/big.bin' | cat | cat > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat chain failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_DownloadInProcess(benchmark::State& state) {
  auto h = download::New(benchRoot());
  const std::string args = "{\"path\":\"" + fspath::EncodeToken("big.bin") + "\"}";
  payload::EmptyReader in;
  for (auto _ : state) {
    PipeToNull out;
    auto r = h->Run(ctx::Context::Background(), args, in, out);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_CatChain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DownloadInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
