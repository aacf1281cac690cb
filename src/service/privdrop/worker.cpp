/*
 * The worker side of the privilege-drop protocol, plus the line formats that both sides share.
 * RunWorker parses its arguments, installs the umask, refuses root and any uid or gid other than
 * the expected ones, and, when spawned, adopts descriptors 3 and 4 as payload in and out. It then
 * writes one handshake line, reads one request line and hands the request to the op registry
 * through serve. serve writes either the response line or an op-failure record. Each failure ends
 * as one diagnostic line on standard error and a distinct exit status; the encode and decode
 * functions fix the JSON of handshake, request and failure record.
 */
#include "service/privdrop/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>

#include "ctx/ctx.h"
#include "fd/unique_fd.h"
#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "service/payload/payload.h"

namespace privdrop {
namespace {

// Size of each read LineReader issues, which bounds how many bytes past a line can sit unread in
// its buffer.
constexpr size_t kReadBufferBytes = 4096;

// One diagnostic line on standard error; a failure to write it changes nothing.
void diagnose(std::string_view text) {
  // The line is built whole first, so a single write usually carries it.
  std::string line(kDiagnosticPrefix);
  line += ' ';
  line += text;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // An interrupted write is retried; an error or a zero-byte write ends the attempt silently,
    // since there is nowhere left to report it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Resumes after partial writes and retries EINTR; the first other error is returned as a system
// error. With SIGPIPE ignored in RunWorker, a vanished reader surfaces here as EPIPE.
error::Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::Sys(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return error::Ok();
}

// Reads lines through a small buffer, so that nothing past the request line is consumed early.
class LineReader {
 public:
  // Borrows fd; buffered bytes persist between calls, so a second ReadLine continues exactly where
  // the first stopped.
  explicit LineReader(int fd) : fd_(fd) {}

  // One line without its line feed (a carriage return before it dropped); a last line without a
  // line feed counts. Nothing when the input ended before any byte.
  error::Result<std::optional<std::string>> ReadLine(size_t limit) {
    std::string line;
    bool any = false;
    for (;;) {
      // The buffer window [start_, end_) is refilled only once it is drained; a zero-byte read is
      // end of input.
      if (start_ == end_) {
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error::Error::Sys(errno);
        if (n == 0) break;
        start_ = 0;
        end_ = static_cast<size_t>(n);
      }
      // Marks that at least one byte arrived, so input "\n" yields an empty line while input with
      // no bytes yields nothing.
      any = true;
      const char* begin = buf_ + start_;
      const void* nl = ::memchr(begin, '\n', end_ - start_);
      const size_t take =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : end_ - start_;
      // Only bytes before the line feed count against the limit, across refills too. For example,
      // with limit 10, "hello world\n" fails because take is 11.
      if (line.size() + take > limit) return exceeds(limit);
      line.append(begin, take);
      start_ += take;
      if (nl) {
        // Skips the line feed so the next call starts after it.
        ++start_;
        return finish(std::move(line));
      }
    }
    if (!any) return std::optional<std::string>();
    return finish(std::move(line));
  }

 private:
  static error::Error exceeds(size_t limit) {
    return error::Error::Plain("message exceeds " + std::to_string(limit) + " bytes");
  }
  static std::optional<std::string> finish(std::string line) {
    // At most one carriage return is stripped: "a\r\r" becomes "a\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int fd_;
  char buf_[kReadBufferBytes];
  size_t start_ = 0;
  size_t end_ = 0;
};

// Payload in on descriptor 3.
class FdReader final : public payload::Reader {
 public:
  // Does not own fd; the UniqueFd in RunWorker closes it. A zero result from Read means the
  // payload ended.
  explicit FdReader(int fd) : fd_(fd) {}
  error::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error::Error::Sys(errno).Wrap("reading the request payload");
      return static_cast<size_t>(n);
    }
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// F_GETFD fails when the descriptor is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Accepts only digits of the base, with no sign or spaces. The overflow test is v*base+digit <=
// max rearranged as v <= (max-digit)/base, so it never overflows itself. For base 10 and max 255,
// "256" reaches v=25 with digit 6; (255-6)/10 is 24, so it is out of range. Scanning continues
// after overflow, so a later bad character still reports a syntax error.
error::Result<uint64_t> parseUnsigned(std::string_view text, int base, uint64_t max) {
  auto syntax = [&] {
    return error::Error::Plain("parsing " + error::Quote(text) + ": invalid syntax");
  };
  if (text.empty()) return syntax();
  uint64_t v = 0;
  bool overflow = false;
  for (const char c : text) {
    // Characters below '0' give a negative digit and are rejected; in base 8, '8' and '9' fail
    // too.
    const int digit = c - '0';
    if (digit < 0 || digit >= base) return syntax();
    if (v > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (overflow)
    return error::Error::Plain("parsing " + error::Quote(text) + ": value out of range");
  return v;
}

error::Result<int32_t> parseOctal32(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The asymmetric limits match int32: "-20000000000" (2^31 in octal) gives INT32_MIN, while
  // "+20000000000" is out of range.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  auto v = parseUnsigned(digits, 8, limit);
  if (!v) {
    // Report the whole argument, sign included.
    const bool range = v.error().Text().ends_with("value out of range");
    return error::Error::Plain("parsing " + error::Quote(text) +
                               (range ? ": value out of range" : ": invalid syntax"));
  }
  // Negation is done in 64 bits, so 2^31 does not overflow before narrowing.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*v)) : static_cast<int32_t>(*v);
}

// Returns whatever follows the prefix, possibly empty; "--umask=" therefore fails later as invalid
// syntax.
std::optional<std::string_view> valueOf(std::string_view arg, std::string_view prefix) {
  if (!arg.starts_with(prefix)) return std::nullopt;
  return arg.substr(prefix.size());
}

// The first call only asks for the count. The second may return fewer entries, so the result is
// cut to what it actually filled.
error::Result<std::vector<uint32_t>> supplementaryGroups() {
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return error::Error::Sys(errno);
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = n == 0 ? 0 : ::getgroups(n, groups.data());
  if (got < 0) return error::Error::Sys(errno);
  return std::vector<uint32_t>(groups.begin(), groups.begin() + got);
}

// Returns an empty string when getcwd fails, which the handshake then reports as its cwd.
std::string currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

std::string idText(uint32_t id) { return std::to_string(id); }

// Runs the request and writes its response; the payload descriptors are closed before anything
// is written, which is what tells the daemon's relays that the byte streams are complete.
int serve(const ops::Registry& registry, const Request& req, payload::Reader& in,
          payload::PipeSink& sink, fd::UniqueFd& payloadIn, fd::UniqueFd& payloadOut,
          int stdoutFD) {
  // The op runs under a background context; the worker never cancels it itself.
  auto result = registry.Handle(ctx::Context::Background(), req, in, sink);
  // Both descriptors are closed whether the op succeeded or failed, before any output line.
  payloadIn.Reset();
  payloadOut.Reset();
  if (!result) {
    diagnose("op failed: " + result.error().Text());
    // Best effort: without the record the daemon still fails the request on the exit status.
    (void)writeAll(stdoutFD, EncodeOpFailure(result.error()) + "\n");
    return kExitOpFailed;
  }
  std::string line = std::move(*result);
  line += '\n';
  if (auto w = writeAll(stdoutFD, line); !w) {
    diagnose("cannot write response: " + w.error().Text());
    return kExitProtocol;
  }
  return kExitOK;
}

}  // namespace

// Flags may come in any order, and a repeated flag keeps its last value. Any unrecognised argument
// fails at once; the required-flag checks come only after the whole list.
error::Result<WorkerArgs> parseWorkerArgs(std::span<const std::string> args) {
  WorkerArgs out;
  bool worker = false;
  bool haveUID = false;
  bool haveGID = false;
  bool haveUmask = false;
  for (const std::string& arg : args) {
    if (arg == "--worker") {
      worker = true;
    } else if (arg == "--spawned") {
      out.Spawned = true;
    } else if (auto uid = valueOf(arg, "--expect-uid=")) {
      auto v = parseUnsigned(*uid, 10, std::numeric_limits<uint32_t>::max());
      if (!v) return std::move(v.error()).Wrap("bad --expect-uid");
      out.ExpectUID = static_cast<uint32_t>(*v);
      haveUID = true;
    } else if (auto gid = valueOf(arg, "--expect-gid=")) {
      auto v = parseUnsigned(*gid, 10, std::numeric_limits<uint32_t>::max());
      if (!v) return std::move(v.error()).Wrap("bad --expect-gid");
      out.ExpectGID = static_cast<uint32_t>(*v);
      haveGID = true;
    } else if (auto mask = valueOf(arg, "--umask=")) {
      auto v = parseOctal32(*mask);
      if (!v) return std::move(v.error()).Wrap("bad --umask");
      out.Umask = *v;
      haveUmask = true;
    } else {
      return error::Error::Plain("unknown worker argument " + error::Quote(arg));
    }
  }
  if (!worker) return error::Error::Plain("missing --worker");
  if (!haveUID || !haveGID) {
    return error::Error::Plain("--expect-uid and --expect-gid are both required");
  }
  // parseOctal32 accepts a sign, so a negative umask such as "-1" is rejected here as missing.
  if (!haveUmask || out.Umask < 0) return error::Error::Plain("--umask is required");
  return out;
}

// registry may be null. That case is checked only after the handshake and request are exchanged,
// so the daemon still sees a protocol failure rather than a silent exit.
int RunWorker(std::span<const std::string> args, int stdinFD, int stdoutFD,
              const ops::Registry* registry) {
  // A daemon that went away must show as a write error with its exit status, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);

  auto parsed = parseWorkerArgs(args);
  if (!parsed) {
    diagnose(parsed.error().Text());
    return kExitBadArguments;
  }
  const WorkerArgs& wa = *parsed;
  // Only permission bits are installed, and the handshake reports this masked value: an argument
  // of 01022 becomes 022.
  const auto installedMask = static_cast<mode_t>(wa.Umask) & 0777;
  ::umask(installedMask);

  const uid_t uid = ::getuid();
  const uid_t euid = ::geteuid();
  const gid_t gid = ::getgid();
  const gid_t egid = ::getegid();
  // Real and effective ids are both checked, so a setuid-style split cannot pass.
  if (uid == 0 || euid == 0 || gid == 0 || egid == 0) {
    diagnose("refusing to serve a request with root credentials (uid=" + idText(uid) +
             " euid=" + idText(euid) + " gid=" + idText(gid) + " egid=" + idText(egid) + ")");
    return kExitIdentity;
  }
  if (wa.ExpectUID != uid || wa.ExpectUID != euid) {
    diagnose("identity mismatch, expected uid " + idText(wa.ExpectUID) +
             " but running as uid=" + idText(uid) + " euid=" + idText(euid));
    return kExitIdentity;
  }
  if (wa.ExpectGID != gid || wa.ExpectGID != egid) {
    diagnose("identity mismatch, expected gid " + idText(wa.ExpectGID) +
             " but running as gid=" + idText(gid) + " egid=" + idText(egid));
    return kExitIdentity;
  }
  // Unreadable groups are treated as an identity failure, as is group 0 below.
  auto groups = supplementaryGroups();
  if (!groups) {
    diagnose("cannot read supplementary groups: " + groups.error().Text());
    return kExitIdentity;
  }
  for (const uint32_t g : *groups) {
    if (g == 0) {
      diagnose("refusing, supplementary group 0 is still attached");
      return kExitIdentity;
    }
  }
  // With no_new_privs set, later execve calls cannot gain privileges through setuid bits or file
  // capabilities. It is set only for a spawned worker.
  if (wa.Spawned && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    diagnose("PR_SET_NO_NEW_PRIVS failed: " + error::ErrnoText(errno));
    return kExitIdentity;
  }
  const std::string cwd = currentDir();

  fd::UniqueFd payloadIn;
  fd::UniqueFd payloadOut;
  std::optional<FdReader> fdIn;
  payload::EmptyReader emptyIn;
  if (wa.Spawned) {
    if (!isOpen(3) || !isOpen(4)) {
      diagnose("payload descriptors 3/4 are missing");
      return kExitIdentity;
    }
    // Ownership of 3 and 4 moves into UniqueFd, so they close on every return path and explicitly
    // in serve.
    payloadIn.Reset(3);
    payloadOut.Reset(4);
    fdIn.emplace(payloadIn.Get());
  } else {
    // Started by hand: no payload comes in, and a byte response goes nowhere.
    payloadOut.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!payloadOut) {
      diagnose("cannot open /dev/null for the byte response: " + error::ErrnoText(errno));
      return kExitIdentity;
    }
  }
  // Payload comes from descriptor 3 when spawned, and is otherwise an empty stream.
  payload::Reader& in = fdIn ? static_cast<payload::Reader&>(*fdIn) : emptyIn;
  payload::PipeSink sink(payloadOut.Get());

  // The handshake goes out before the request is read; the daemon checks it before sending
  // anything.
  Handshake hs;
  hs.PID = ::getpid();
  hs.UID = uid;
  hs.EUID = euid;
  hs.GID = gid;
  hs.EGID = egid;
  hs.Groups = std::move(*groups);
  hs.Umask = installedMask;
  hs.Cwd = cwd;
  if (auto w = writeAll(stdoutFD, EncodeHandshake(hs) + "\n"); !w) {
    diagnose("cannot write handshake: " + w.error().Text());
    return kExitProtocol;
  }

  LineReader reader(stdinFD);
  auto line = reader.ReadLine(kMaxRequestBytes);
  if (!line) {
    // The payload descriptors are closed before the diagnostic is written.
    payloadIn.Reset();
    payloadOut.Reset();
    diagnose("cannot read request: " + line.error().Text());
    return kExitProtocol;
  }
  if (!*line) return kExitOK;  // the daemon had nothing for us; the descriptors close on exit
  auto req = DecodeRequest(**line);
  if (!req) {
    diagnose("unparseable request: " + req.error().Text());
    return kExitProtocol;
  }
  if (registry == nullptr) {
    diagnose("no handler configured");
    return kExitProtocol;
  }
  return serve(*registry, *req, in, sink, payloadIn, payloadOut, stdoutFD);
}

// Key names must stay in step with kKeys and the fields in DecodeHandshake.
std::string EncodeHandshake(const Handshake& h) {
  jsonw::Writer w;
  w.BeginObject()
      .MemberInt("pid", h.PID)
      .MemberUint("uid", h.UID)
      .MemberUint("euid", h.EUID)
      .MemberUint("gid", h.GID)
      .MemberUint("egid", h.EGID)
      .Key("groups")
      .BeginArray();
  for (const uint32_t g : h.Groups) w.Uint(g);
  w.EndArray().MemberInt("umask", h.Umask).Member("cwd", h.Cwd).EndObject();
  return std::move(w).Take();
}

error::Result<Handshake> DecodeHandshake(std::string_view line) {
  auto v = jsonr::ParseOne(line);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_object()) {
    return error::Error::Plain("json: cannot unmarshal " + std::string(jsonr::TypeWord(*v)) +
                               " into a handshake");
  }
  static constexpr std::string_view kKeys[] = {"pid",  "uid",    "euid",  "gid",
                                               "egid", "groups", "umask", "cwd"};
  // Only the handshake's own keys are decoded; a newer worker may send more.
  boost::json::object known;
  for (const auto& kv : v->get_object()) {
    for (std::string_view k : kKeys) {
      if (kv.key() == k) known[kv.key()] = kv.value();
    }
  }
  Handshake h;
  jsonr::Fields f;
  f.Int("pid", &h.PID)
      .Uint32("uid", &h.UID)
      .Uint32("euid", &h.EUID)
      .Uint32("gid", &h.GID)
      .Uint32("egid", &h.EGID)
      .Custom(
          "groups",
          [&h](const boost::json::value& g) -> std::string {
            if (!g.is_array()) {
              return "json: cannot unmarshal " + std::string(jsonr::TypeWord(g)) +
                     " into field groups of type []uint32";
            }
            for (const auto& e : g.get_array()) {
              // boost::json holds non-negative integers that fit as int64, so both representations
              // are accepted within 0..4294967295. Negative numbers, larger numbers and doubles
              // such as 1.0 are rejected.
              if (e.is_int64() && e.get_int64() >= 0 &&
                  e.get_int64() <= std::numeric_limits<uint32_t>::max()) {
                h.Groups.push_back(static_cast<uint32_t>(e.get_int64()));
              } else if (e.is_uint64() && e.get_uint64() <= std::numeric_limits<uint32_t>::max()) {
                h.Groups.push_back(static_cast<uint32_t>(e.get_uint64()));
              } else {
                return "json: a group in groups is not an unsigned 32-bit id";
              }
            }
            return {};
          })
      .Int("umask", &h.Umask)
      .String("cwd", &h.Cwd);
  if (auto d = f.Decode(boost::json::value(std::move(known))); !d) {
    return std::unexpected(std::move(d.error()));
  }
  return h;
}

// A missing or null op leaves Op at its default, and any other keys are ignored. args of any JSON
// type is kept as re-serialised text rather than a parsed value.
error::Result<Request> DecodeRequest(std::string_view line) {
  auto v = jsonr::ParseOne(line);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_object()) {
    return error::Error::Plain("json: cannot unmarshal " + std::string(jsonr::TypeWord(*v)) +
                               " into a request");
  }
  Request req;
  const auto& obj = v->get_object();
  if (const auto* op = obj.if_contains("op"); op != nullptr && !op->is_null()) {
    if (!op->is_string()) {
      return error::Error::Plain("json: cannot unmarshal " + std::string(jsonr::TypeWord(*op)) +
                                 " into field op of type string");
    }
    req.Op = std::string(op->get_string());
  }
  if (const auto* args = obj.if_contains("args"); args != nullptr) {
    req.Args = boost::json::serialize(*args);
  }
  return req;
}

// The record is the prefix followed by JSON. code and message come from the first coded error and
// are empty strings when there is none; text is the whole chain's text.
std::string EncodeOpFailure(const error::Error& err) {
  const error::Error* coded = err.FirstCoded();
  jsonw::Writer w;
  w.BeginObject()
      .Member("code", coded ? std::string_view(coded->Code()) : std::string_view())
      .Member("message", coded ? std::string_view(coded->Message()) : std::string_view())
      .Member("text", err.Text())
      .EndObject();
  return std::string(kOpFailurePrefix) + std::move(w).Take();
}

error::Result<OpFailure> DecodeOpFailure(std::string_view line) {
  // The prefix must open the line exactly; anything else is not treated as a failure record.
  if (!line.starts_with(kOpFailurePrefix)) {
    return error::Error::Plain("not an op failure record");
  }
  auto v = jsonr::ParseOne(line.substr(kOpFailurePrefix.size()));
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_object()) return error::Error::Plain("an op failure record must be a JSON object");
  OpFailure f;
  jsonr::Fields fields;
  fields.String("code", &f.Code).String("message", &f.Message).String("text", &f.Text);
  if (auto d = fields.Decode(*v); !d) return std::unexpected(std::move(d.error()));
  return f;
}

// Three cases. With no code, the result is a plain error with the text, or a fixed sentence when
// the text is empty too. With a code and no text, it is a coded error only. With both, the text is
// attached to the coded error. Each case carries the same kind.
error::Error OpFailure::ToError() const {
  if (Code.empty()) {
    std::string text =
        Text.empty() ? "the worker reported a failed op without a description" : Text;
    return error::Error::Plain(std::move(text)).WithKind("privdrop.op_failed");
  }
  if (Text.empty()) return error::Error::Coded(Code, Message).WithKind("privdrop.op_failed");
  return error::Error::Coded(Code, Message).WithText(Text).WithKind("privdrop.op_failed");
}

}  // namespace privdrop
