// Resolutions per second of a 10- and a 64-component path, and create-and-publish of small files
// per second (with their fsyncs), each next to the bare system calls the operation is made of,
// measured in the same run on the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fspath/path.h"
#include "fspath/root.h"
#include "fspath/token.h"
#include "service/ops/fswrite/fswrite.h"
#include "support/temp_tree.h"

namespace {

std::string numbered(char prefix, int64_t n) {
  std::string s(1, prefix);
  s.append(std::to_string(n));
  return s;
}

// A tree with one chain of `depth` folders "c0/c1/..." ending in a file "leaf".
struct DeepTree {
  explicit DeepTree(int depth) {
    std::string dir;
    for (int i = 0; i < depth - 1; ++i) {
      if (i > 0) dir.push_back('/');
      dir.append(numbered('c', i));
      tree.Dir(dir);
    }
    rel = dir + "/leaf";
    tree.File(rel, "x");
    auto opened = fspath::OpenRoot(tree.Path());
    if (!opened) std::abort();
    root = std::move(*opened);
  }
  testsupport::TempTree tree;
  fspath::Root root;
  std::string rel;
};

void BM_Resolve(benchmark::State& state) {
  DeepTree t(static_cast<int>(state.range(0)));
  const std::string token = fspath::EncodeToken(t.rel);
  for (auto _ : state) {
    auto p = t.root.Resolve(token);
    if (!p) state.SkipWithError("resolve failed");
    benchmark::DoNotOptimize(p->FD());
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: one O_PATH|O_NOFOLLOW openat and one fstat per component, nothing else.
void BM_PlainOpenatChain(benchmark::State& state) {
  DeepTree t(static_cast<int>(state.range(0)));
  const std::string rel = t.rel;
  for (auto _ : state) {
    int cur = ::dup(t.root.FD());
    size_t start = 0;
    while (true) {
      const size_t slash = rel.find('/', start);
      const std::string comp = rel.substr(start, slash == std::string::npos ? std::string::npos
                                                                             : slash - start);
      const int next = ::openat(cur, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      ::fstatat(next, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
      ::close(cur);
      cur = next;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    benchmark::DoNotOptimize(cur);
    ::close(cur);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CreateAndPublish(benchmark::State& state) {
  testsupport::TempTree tree;
  tree.Dir("d");
  auto root = fspath::OpenRoot(tree.Path());
  if (!root) std::abort();
  auto dir = root->Resolve(fspath::EncodeToken("d"));
  if (!dir) std::abort();
  const std::string data(1024, 'x');
  int64_t n = 0;
  for (auto _ : state) {
    auto dest = dir->Dest(numbered('f', n++), fspath::Purpose::kNewFile);
    auto got = fswrite::CreateBytes(*dest, data, 0644);
    if (!got) state.SkipWithError("create failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same work by hand: temp file, write, fchmod, fsync, link, unlink, fsync of the folder.
void BM_PlainCreateAndPublish(benchmark::State& state) {
  testsupport::TempTree tree;
  tree.Dir("d");
  const int dir = ::open(tree.Abs("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string data(1024, 'x');
  int64_t n = 0;
  for (auto _ : state) {
    const int f = ::openat(dir, ".tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(f, data.data(), data.size()));
    ::fchmod(f, 0644);
    ::fsync(f);
    ::close(f);
    if (::linkat(dir, ".tmp", dir, numbered('f', n++).c_str(), 0) != 0) {
      state.SkipWithError("linkat failed");
    }
    ::unlinkat(dir, ".tmp", 0);
    const int d = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
  }
  ::close(dir);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Resolve)->Arg(10)->Arg(64)->UseRealTime();
BENCHMARK(BM_PlainOpenatChain)->Arg(10)->Arg(64)->UseRealTime();
BENCHMARK(BM_CreateAndPublish)->UseRealTime();
BENCHMARK(BM_PlainCreateAndPublish)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
