// A worker executable for the spawner's tests. The first argument chooses a behaviour
// (--mode=NAME); "real" serves through RunWorker with a small registry whose handlers report the
// worker's identity, stream bytes, read the payload, fail, hang or leave a descendant behind. The
// other modes break the protocol on purpose.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "service/ops/errcode.h"
#include "service/ops/ops.h"
#include "service/payload/payload.h"
#include "service/privdrop/worker.h"

// Read by IdentityHandler to report the whole environment the worker was started with.
extern char** environ;

namespace {

// The descriptors open when main started: what the spawner handed over.
std::vector<int> inheritedFds;

// Lists the numeric entries of /proc/self/fd, skipping "." and ".." and the directory's own
// descriptor, which is open only while the listing runs. Returns an empty list if the directory
// cannot be opened.
std::vector<int> openFds() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* de = ::readdir(d)) {
      if (de->d_name[0] == '.') continue;
      const int fd = std::atoi(de->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  return fds;
}

// Loops over partial writes and retries on EINTR; any other error or a zero-byte write ends it
// silently, leaving the rest unwritten.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads in 64 KiB chunks until end of file or a read error and returns everything read so far;
// EINTR is retried.
std::string readAllFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Parses args on every call, so each lookup is independent; empty args count as "{}". A
// non-object, a missing key or a value that is not an int64 all give dflt, e.g. args {"len":70000}
// with key "write" returns dflt.
int64_t intArg(std::string_view args, const char* key, int64_t dflt) {
  auto v = jsonr::ParseOne(args.empty() ? std::string_view("{}") : args);
  if (!v || !v->is_object()) return dflt;
  const auto* f = v->get_object().if_contains(key);
  if (f == nullptr || !f->is_int64()) return dflt;
  return f->get_int64();
}

// Scans /proc/self/status for a line starting with name followed directly by a colon, so a longer
// field name that merely begins with name does not match. Leading spaces and tabs and the trailing
// newline are trimmed; the last matching line wins, and an unreadable file or no match gives an
// empty string.
std::string statusField(const char* name) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return {};
  char line[512];
  std::string out;
  const size_t len = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      std::string_view v(line + len + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
      out = v;
    }
  }
  std::fclose(f);
  return out;
}

// Reports everything a test wants to know about the worker, from inside.
class IdentityHandler final : public ops::Handler {
 public:
  // Writes one JSON object with the real, effective and saved user and group ids, the
  // supplementary groups, umask, no_new_privs, the parent-death signal, process-group leadership,
  // blocked signals, working directory and environment. Under "fds" it reports the descriptors
  // captured at the start of main, not those open now.
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    jsonw::Writer w;
    w.BeginObject()
        .MemberUint("uid", ::getuid())
        .MemberUint("euid", ::geteuid())
        .MemberUint("gid", ::getgid())
        .MemberUint("egid", ::getegid());
    uid_t r, e, s;
    ::getresuid(&r, &e, &s);
    w.MemberUint("suid", s);
    gid_t gr, ge, gs;
    ::getresgid(&gr, &ge, &gs);
    w.MemberUint("sgid", gs);
    w.Key("groups").BeginArray();
    gid_t groups[256];
    // At most 256 groups; on failure getgroups returns -1 and the array stays empty.
    const int n = ::getgroups(256, groups);
    for (int i = 0; i < n; ++i) w.Uint(groups[i]);
    w.EndArray();
    // umask can only be read by setting it, so the old mask is taken with 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    w.MemberUint("umask", mask);
    w.MemberInt("no_new_privs", ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    int deathSig = 0;
    ::prctl(PR_GET_PDEATHSIG, &deathSig, 0, 0, 0);
    w.MemberInt("pdeathsig", deathSig);
    w.MemberBool("group_leader", ::getpgrp() == ::getpid());
    w.Member("sigblk", statusField("SigBlk"));
    char cwd[4096];
    w.Member("cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
    w.Key("env").BeginArray();
    for (char** v = environ; *v != nullptr; ++v) w.String(*v);
    w.EndArray();
    w.Key("fds").BeginArray();
    for (const int fd : inheritedFds) w.Int(fd);
    w.EndArray();
    w.EndObject();
    return std::move(w).Take();
  }
};

// A byte response: {"len": declared, "write": bytes actually written, "die": crash after them}.
class BytesHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view args, payload::Reader&,
                                 payload::Starter& out) override {
    // len defaults to 10 and write defaults to len, so the declared ContentLength and the bytes
    // actually written differ only when write is given. With {"len":10,"write":4,"die":1} the head
    // declares 10 bytes, "abcd" is written, and the process exits with status 9 before any result
    // is returned.
    const int64_t len = intArg(args, "len", 10);
    const int64_t write = intArg(args, "write", len);
    payload::Head head;
    head.ContentType = "application/octet-stream";
    head.ContentLength = len;
    head.Result = "{\"status\":200}";
    if (auto s = payload::Start(&out, head); !s) return std::unexpected(std::move(s.error()));
    std::string chunk;
    // Fills the chunk with the repeating sequence 'a' to 'z'.
    for (int64_t i = 0; i < write; ++i) chunk.push_back(static_cast<char>('a' + i % 26));
    if (auto w = out.Write(chunk); !w) return std::unexpected(std::move(w.error()));
    if (intArg(args, "die", 0) != 0) ::_exit(9);
    return "{\"bytes\":" + std::to_string(write) + "}";
  }
};

// Reads the whole payload and reports its length and a checksum.
class PayloadHandler final : public ops::Handler {
 public:
  // Reads in 64 KiB chunks until Read returns 0; a read error is returned as the handler's
  // failure. Each byte is folded into sum by xor and then a multiply that wraps modulo 2^64, and
  // the byte count and sum go into the result.
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader& in,
                                 payload::Starter&) override {
    uint64_t count = 0;
    uint64_t sum = 1469598103934665603ULL;
    std::vector<char> buf(65536);
    for (;;) {
      auto n = in.Read(buf);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i)
        sum = (sum ^ static_cast<unsigned char>(buf[i])) * 1099511628211ULL;
      count += *n;
    }
    return "{\"bytes\":" + std::to_string(count) + ",\"sum\":" + std::to_string(sum) + "}";
  }
};

// Always fails with a coded not-found error wrapped in "mutate: delete", with a plain cause
// underneath. worker_test expects the reported text to carry the wrap, code and message but not
// the cause.
class CodedFailureHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    auto cause = error::Error::Plain("mutate: lstat photos/x.jpg: no such file or directory");
    return ops::Coded(ops::kNotFound, "That item does not exist.", std::move(cause))
        .Wrap("mutate: delete");
  }
};

class PlainFailureHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    // A failure with no code, so the op-failure record carries only text.
    return error::Error::Plain("mutate: the disk is on fire");
  }
};

class HangHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    // pause can return after a caught signal, so it loops; only a signal that ends the process
    // stops this handler.
    for (;;) ::pause();
  }
};

class EmptyResultHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    // An empty result; worker_test expects the worker to write "{}" as the result line for it.
    return std::string();
  }
};

// A result line of exactly {"n": N} bytes.
class SizedResultHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view args, payload::Reader&,
                                 payload::Starter&) override {
    // Pads with 'x' until the whole result is n bytes. With the default 16: the 6-byte opening
    // plus the 2-byte tail leave 8 'x'. For n below 8 no padding is added and the result is 8
    // bytes.
    const int64_t n = intArg(args, "n", 16);
    std::string out = "{\"p\":\"";
    const std::string tail = "\"}";
    while (static_cast<int64_t>(out.size() + tail.size()) < n) out.push_back('x');
    return out + tail;
  }
};

// Ignores its payload entirely.
class IgnorePayloadHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    // Returns without touching the reader, leaving the whole payload unread.
    return std::string("{\"ok\":true}");
  }
};

// Leaves a descendant that holds every inherited descriptor and never exits on its own.
class DescendantHandler final : public ops::Handler {
 public:
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    // The forked child keeps every descriptor the worker has and pauses forever; the parent
    // reports the child's pid. If fork fails, -1 is reported and no descendant exists.
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    return "{\"descendant\":" + std::to_string(child) + "}";
  }
};

// Maps the service's op names to test behaviours, e.g. "delete" always fails with a code and "zip"
// hangs. A registration that Register rejects aborts the process.
ops::Registry testRegistry() {
  ops::Registry r;
  auto must = [&r](std::string_view op, std::shared_ptr<ops::Handler> h) {
    if (!r.Register(op, std::move(h))) std::abort();
  };
  must("stat", std::make_shared<IdentityHandler>());
  must("download", std::make_shared<BytesHandler>());
  must("upload", std::make_shared<PayloadHandler>());
  must("delete", std::make_shared<CodedFailureHandler>());
  must("mkdir", std::make_shared<PlainFailureHandler>());
  must("zip", std::make_shared<HangHandler>());
  must("rename", std::make_shared<EmptyResultHandler>());
  must("list", std::make_shared<SizedResultHandler>());
  must("chmod", std::make_shared<IgnorePayloadHandler>());
  must("trash-list", std::make_shared<DescendantHandler>());
  return r;
}

// Builds a handshake from this process's own ids. overrideEuid replaces the effective uid with
// euidOverride (rootclaim passes 0). Umask is fixed at 18, the value "--umask=22" parses to, and
// groups and cwd keep their defaults. The newline ends the line.
std::string ownHandshake(uint32_t euidOverride, bool overrideEuid) {
  privdrop::Handshake hs;
  hs.PID = ::getpid();
  hs.UID = ::getuid();
  hs.EUID = overrideEuid ? euidOverride : ::geteuid();
  hs.GID = ::getgid();
  hs.EGID = ::getegid();
  hs.Umask = 18;
  return privdrop::EncodeHandshake(hs) + "\n";
}

// Reads one byte at a time so nothing past the newline is consumed; stops at end of file or error,
// and the newline is dropped.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

// argv[1] must begin with "--mode="; the remaining arguments go unchanged to RunWorker in the
// serving modes. Every other mode deliberately breaks the protocol in one specific way.
int main(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], "--mode=", 7) != 0) {
    std::fputs("test worker: first argument must be --mode=NAME\n", stderr);
    return 64;
  }
  // Taken before the registry or anything else opens a descriptor, so the list shows only what was
  // inherited.
  inheritedFds = openFds();
  const std::string mode = argv[1] + 7;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "real" || mode == "flood") {
    if (mode == "flood") {
      std::string flood = "FLOOD-START";
      // "flood" first writes 1 MiB (1 << 20 bytes) to standard error, starting with FLOOD-START,
      // and then serves like "real".
      flood.resize(1 << 20, 'f');
      writeAll(2, flood);
    }
    const ops::Registry registry = testRegistry();
    // The registry is a local of main and outlives the RunWorker call that serves through it.
    return privdrop::RunWorker(args, 0, 1, &registry);
  }
  if (mode == "nohandshake") {
    // Writes a diagnostic shaped like the worker's identity-mismatch message and exits 3 without
    // sending a handshake.
    writeAll(
        2,
        "ovk-filemanagerd worker: identity mismatch, expected uid 1 but running as uid=2 euid=2\n");
    return 3;
  }
  if (mode == "garbage") {
    // Sends a line that is not a handshake, then drains standard input to end of file before
    // exiting 0.
    writeAll(1, "this is not a handshake\n");
    readAllFd(0);
    return 0;
  }
  if (mode == "hang") {
    // Writes nothing at all and never exits on its own.
    for (;;) ::pause();
  }
  if (mode == "endlessstderr" || mode == "endlessstdout") {
    const std::string chunk(4096, 'z');
    // Writes 4096-byte chunks forever; when writeAll fails it just returns and the loop tries
    // again.
    for (;;) writeAll(mode == "endlessstderr" ? 2 : 1, chunk);
  }
  if (mode == "rootclaim") {
    // Claims euid 0 in the handshake. If any request bytes still arrive, it creates the file named
    // by OVK_TEST_MARK, leaving evidence that a request was sent to a worker claiming root.
    writeAll(1, ownHandshake(0, true));
    const std::string got = readAllFd(0);
    if (!got.empty()) {
      if (const char* mark = std::getenv("OVK_TEST_MARK")) {
        const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
    return 0;
  }
  if (mode == "longhandshake") {
    // 70000 bytes with no newline, so no handshake line ever completes.
    writeAll(1, std::string(70000, 'a'));
    readAllFd(0);
    return 0;
  }
  if (mode == "noresponse") {
    // A valid handshake, then the request is read and the process exits 0 without writing any
    // result line.
    writeAll(1, ownHandshake(0, false));
    readLine(0);
    return 0;
  }
  if (mode == "failbutexit0") {
    writeAll(1, ownHandshake(0, false));
    readLine(0);
    // Reports an op failure on standard output but still exits 0, so the record and the exit
    // status disagree.
    writeAll(1, privdrop::EncodeOpFailure(error::Error::Coded("FM_E_NOT_FOUND", "Gone.")) + "\n");
    return 0;
  }
  if (mode == "exit7") {
    writeAll(1, ownHandshake(0, false));
    readLine(0);
    // A success result line, followed by a diagnostic on standard error and exit status 7.
    writeAll(1, "{\"ok\":true}\n");
    writeAll(2, "ovk-filemanagerd worker: something odd after the response\n");
    return 7;
  }
  if (mode == "segv") {
    writeAll(1, ownHandshake(0, false));
    readLine(0);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    return 0;
  }
  std::fprintf(stderr, "test worker: unknown mode %s\n", mode.c_str());
  return 64;
}
