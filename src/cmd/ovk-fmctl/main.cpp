// ovk-fmctl: the reference panel-side client of ovk-filemanagerd. It mints capabilities with the
// key file shared with the daemon, runs ops over the daemon's Unix socket and checks its health.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ovk-fmctl/browse.h"
#include "cmd/ovk-fmctl/client.h"
#include "cmd/ovk-fmctl/envelope.h"
#include "cmd/ovk-fmctl/mint.h"
#include "cmd/ovk-fmctl/options.h"
#include "fd/unique_fd.h"
#include "jsonw/jsonw.h"

namespace {

// Exit statuses.
constexpr int kExitOK = 0;
// These statuses divide failures by cause. Status 1 is returned only when a well-formed envelope
// carries "ok": false (printEnvelope, printBrowse). Status 2 covers anything wrong on the command
// line, including an unknown command or a bad --timeout. Status 3 is the default of fail() and
// covers everything else, including an answer that has no "ok".
constexpr int kExitRefused = 1;  // the daemon answered with "ok": false
constexpr int kExitUsage = 2;    // the command line is wrong
constexpr int kExitFailed = 3;   // nothing usable came back: key, socket, transport, output

// When no command is given, this text goes to standard error with status 2. When it is asked for
// with --help, -h or help, it goes to standard output with status 0.
constexpr std::string_view kUsage =
    "usage: ovk-fmctl <command> [options]\n"
    "\n"
    "The reference panel-side client of ovk-filemanagerd.\n"
    "\n"
    "commands:\n"
    "  mint     mint a capability token and print it\n"
    "  call     run one op through the daemon's socket and print its answer\n"
    "  health   ask the daemon whether it is up\n"
    "\n"
    "`ovk-fmctl <command> --help` lists the command's options.\n"
    "\n"
    "exit status: 0 success; 1 the daemon refused or the op failed (\"ok\": false);\n"
    "2 a command-line error; 3 any other failure (key file, socket, transport, output).\n";

// Prefixes the program name and writes one whole line to standard error in a single WriteAll call.
void say(std::string_view line) {
  std::string out = "ovk-fmctl: ";
  out += line;
  out += '\n';
  (void)fmctl::WriteAll(STDERR_FILENO, out);  // nowhere left to report a failure to
}

// Prints the error's text and returns the status. The default is kExitFailed, so every
// command-line fault must pass kExitUsage explicitly.
int fail(const error::Error& e, int status = kExitFailed) {
  say(e.Text());
  return status;
}

// Scans every argument, so a --help anywhere wins over any parse error. It wins even when it sits
// where an option's value would go, as in "call --op --help".
bool wantsHelp(const std::vector<std::string_view>& args) {
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// `specs` is taken by value, so the added help row shows in the text but never reaches the list
// given to Options::Parse. --help is handled by wantsHelp before parsing, not by the parser.
int printHelp(std::string_view synopsis, std::string_view about,
              std::vector<fmctl::OptionSpec> specs) {
  specs.push_back({"help", "", "print this text"});
  std::string text = "usage: ovk-fmctl " + std::string(synopsis) + "\n\n" + std::string(about) +
                     "\n\noptions:\n" + fmctl::OptionsHelp(specs);
  (void)fmctl::WriteAll(STDOUT_FILENO, text);  // as for say()
  return kExitOK;
}

// `a` is a copy, so both inputs stay unchanged; the result keeps a's entries first.
std::vector<fmctl::OptionSpec> concat(std::vector<fmctl::OptionSpec> a,
                                      const std::vector<fmctl::OptionSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- mint --------------------------------------------------------------------------------------

std::vector<fmctl::OptionSpec> mintSpecs() {
  // The trailing true makes --ops repeatable, so Options::All returns every occurrence for
  // splitOps instead of only the last one.
  return concat({{"ops", "OP[,OP...]",
                  "ops to grant, comma-separated or repeated (sorted and de-duplicated)", true}},
                fmctl::MintOptionSpecs());
}

// Splits each value at commas and drops empty pieces. For example, {"read,,write", "stat"} becomes
// read, write, stat. The `<=` condition lets the piece after the last comma be taken: for "a,b",
// comma=1 pushes "a", then find fails, comma becomes 3, "b" is pushed and start=4 ends the loop.
// An empty value pushes nothing.
std::vector<std::string> splitOps(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      if (comma > start) out.push_back(v.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return out;
}

// Help is checked before parsing, so the help text prints even with bad options. An empty ops list
// is caught here, not left to MintToken, so the message names --ops and the status is 2 rather
// than 3.
int runMint(const std::vector<std::string_view>& args) {
  const auto specs = mintSpecs();
  if (wantsHelp(args)) {
    return printHelp("mint --key FILE --account NAME --uid N --gid N --root PATH --ops OP[,OP...]",
                     "Mints a capability for one account and prints it on standard output.",
                     specs);
  }
  auto o = fmctl::Options::Parse(specs, args);
  if (!o) return fail(o.error(), kExitUsage);
  auto request = fmctl::MintRequestFromOptions(*o, splitOps(o->All("ops")));
  if (!request) return fail(request.error(), kExitUsage);
  if (request->Ops.empty()) {
    return fail(error::Error::Plain("option --ops is required"), kExitUsage);
  }
  auto token = fmctl::MintToken(std::move(*request), std::chrono::system_clock::now());
  if (!token) return fail(token.error());
  auto written = fmctl::WriteAll(STDOUT_FILENO, *token + "\n");
  if (!written) return fail(written.error());
  return kExitOK;
}

// --- call and health ---------------------------------------------------------------------------

std::vector<fmctl::OptionSpec> connectionSpecs() {
  // Shared by call and health. --socket is checked in exchange, not by the parser.
  return {
      {"socket", "PATH", "the daemon's Unix socket (required)"},
      {"timeout", "SECONDS", "give up after this long (default: wait as long as it takes)"},
      {"pretty", "", "indent the answer (the default when standard output is a terminal)"},
      {"compact", "", "print the answer exactly as sent"},
  };
}

// Every mint option is accepted by call as well, which is why runCall must refuse them next to
// --capability.
std::vector<fmctl::OptionSpec> callSpecs() {
  return concat(concat(connectionSpecs(),
                       {
                           {"op", "NAME", "the op to run (required)"},
                           {"args", "JSON", "the op's arguments as JSON (default: none)"},
                           {"payload", "FILE",
                            "bytes sent after the op head, from FILE or '-' for standard input"},
                           {"capability", "TOKEN",
                            "use this capability instead of minting one (no mint options then)"},
                           {"output", "FILE",
                            "write a byte response (download, preview, ...) to FILE instead of "
                            "standard output"},
                           {"result-json", "",
                            "report a byte response's op result on standard error as one JSON "
                            "line"},
                       }),
                fmctl::MintOptionSpecs());
}

// With no --timeout the result is an empty optional, which the help text describes as waiting as
// long as it takes. strtod must consume the whole text, so "5s" is refused. `!(secs > 0)` rejects
// zero, negatives and NaN. The cap is 1e7 seconds. For example, "2.5" gives now plus 2.5 s
// converted to Clock's duration.
error::Result<std::optional<fmctl::Clock::time_point>> deadlineOf(const fmctl::Options& o) {
  const auto text = o.Get("timeout");
  if (!text) return std::optional<fmctl::Clock::time_point>();
  char* end = nullptr;
  const double secs = std::strtod(text->c_str(), &end);
  if (text->empty() || end != text->c_str() + text->size() || !(secs > 0) || secs > 1e7) {
    return error::Error::Plain("option --timeout wants a number of seconds, not " +
                               error::Quote(*text));
  }
  return std::optional<fmctl::Clock::time_point>(
      fmctl::Clock::now() + std::chrono::duration_cast<fmctl::Clock::duration>(
                                std::chrono::duration<double>(secs)));
}

// --compact wins when both flags are given. Without either flag, output is indented only when
// standard output is a terminal.
bool prettyOutput(const fmctl::Options& o) {
  if (o.Has("compact")) return false;
  if (o.Has("pretty")) return true;
  return ::isatty(STDOUT_FILENO) == 1;
}

// Streams an envelope to standard output; the exit status follows its "ok".
int printEnvelope(fmctl::Connection& conn, bool pretty) {
  fmctl::EnvelopeStream stream(STDOUT_FILENO, pretty);
  // One 64 KiB buffer is reused for every read and each chunk goes straight to Feed, so memory
  // stays flat whatever the answer's size. A read of 0 bytes ends the body.
  std::vector<char> buf(65536);
  for (;;) {
    auto n = conn.ReadBody(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    auto fed = stream.Feed({buf.data(), *n});
    if (!fed) return fail(fed.error());
  }
  // Finish fails if the bytes so far do not form exactly one complete JSON value, for example
  // after a truncated answer.
  auto summary = stream.Finish();
  if (!summary) return fail(summary.error());
  // Valid JSON without an "ok" member is a failure of the exchange (status 3), not a refusal
  // (status 1).
  if (!summary->HasOK) {
    return fail(error::Error::Plain("the daemon's answer is not an envelope (no \"ok\")"));
  }
  if (summary->OK) return kExitOK;
  // Code and Message are empty when the error object lacks them, in which case the line reads only
  // ": ".
  say(summary->Code + ": " + summary->Message);
  return kExitRefused;
}

// The op result header as JSON text (it is JSON with every non-ASCII character escaped), with
// characters unescaped for a person to read, except the C1 controls (U+0080 to U+009F), which a
// terminal may act on: the names in it are the account's to choose.
std::string decodeResult(std::string_view header) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(header, ec);
  // A header that does not parse is shown exactly as received.
  if (ec) return std::string(header);
  // Re-serializing writes the escaped characters back as raw UTF-8 bytes, which the loop below
  // scans.
  const std::string text = boost::json::serialize(v);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // Serialized JSON is valid UTF-8, so C2 here always leads a two-byte character.
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 15];
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Streams a byte response to --output or standard output, then reports its op result.
int saveBytes(fmctl::Connection& conn, const fmctl::Response& resp, const fmctl::Options& o) {
  const auto output = o.Get("output");
  fd::UniqueFd file;
  int outFD = STDOUT_FILENO;
  if (output) {
    // O_TRUNC makes an existing file start empty. The 0666 mode is reduced by the process umask.
    file = fd::UniqueFd(::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.IsValid()) return fail(error::Error::Sys(errno).Wrap("cannot create " + *output));
    outFD = file.Get();
  }
  // Only a file named by --output is removed; bytes already written to standard output stay there.
  // Every failure inside the read loop leaves through this lambda.
  auto discardOutput = [&output](const error::Error& e) {
    // A partial file must not pass for the whole one.
    if (output) ::unlink(output->c_str());
    return fail(output ? error::Error(e).Wrap("removed " + *output) : e);
  };
  // Progress is drawn only when the bytes go to a file and standard error is a terminal. Each exit
  // path calls Finish, with false on failure.
  fmctl::Progress progress(STDERR_FILENO, resp.ContentLength,
                           output.has_value() && ::isatty(STDERR_FILENO) == 1);
  std::vector<char> buf(65536);
  for (;;) {
    auto n = conn.ReadBody(buf);
    if (!n) {
      progress.Finish(false);
      return discardOutput(n.error());
    }
    if (*n == 0) break;
    auto written = fmctl::WriteAll(outFD, {buf.data(), *n});
    if (!written) {
      progress.Finish(false);
      return discardOutput(written.error());
    }
    progress.Add(*n);
  }
  progress.Finish(true);
  const std::string result = decodeResult(resp.OpResult);
  if (o.Has("result-json")) {
    jsonw::Writer w;
    w.BeginObject().Member("content_type", resp.ContentType);
    // content_length reports the bytes actually read (BodyBytes), not the length the header
    // announced.
    w.MemberUint("content_length", conn.BodyBytes()).Key("op_result");
    // Raw refuses text that is not JSON, such as a header returned verbatim by decodeResult, and
    // such text is embedded as a JSON string instead.
    if (!w.Raw(result)) w.String(result);
    w.Member("request_id", resp.RequestID).EndObject();
    (void)fmctl::WriteAll(STDERR_FILENO, w.Str() + "\n");  // the bytes are saved; only the report is lost
  } else {
    say("received " + std::to_string(conn.BodyBytes()) + " bytes of " + resp.ContentType +
        "; op result: " + result);
  }
  return kExitOK;
}

// The answer of list, dirs or stat drawn as a table (for a terminal); a refusal as usual.
int printBrowse(fmctl::Connection& conn, std::string_view op) {
  // The size check runs before each append, so the body never grows past 64 MiB. An answer at that
  // limit fails with status 3 instead of being drawn.
  constexpr size_t kMaxAnswerBytes = size_t{64} << 20;  // a page is at most 1000 entries
  std::string body;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = conn.ReadBody(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (body.size() + *n > kMaxAnswerBytes) {
      return fail(error::Error::Plain("the daemon's answer is too large to draw"));
    }
    body.append(buf.data(), *n);
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  // A parse error, a non-object, a missing "ok" and a non-boolean "ok" all lead to the same "not
  // an envelope" failure.
  const boost::json::object* env = ec ? nullptr : v.if_object();
  const boost::json::value* ok = env == nullptr ? nullptr : env->if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) {
    return fail(error::Error::Plain("the daemon's answer is not an envelope (no \"ok\")"));
  }
  if (!ok->get_bool()) {
    const boost::json::value* err = env->if_contains("error");
    // Returns an empty string when "error" is missing or not an object, or when the field is
    // missing or not a string.
    const auto text = [&](std::string_view key) {
      const boost::json::value* m = err != nullptr && err->is_object()
                                        ? err->get_object().if_contains(key)
                                        : nullptr;
      return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
    };
    say(text("code") + ": " + text("message"));
    return kExitRefused;
  }
  const boost::json::value* data = env->if_contains("data");
  // A missing "data" is passed as a null value, and RenderBrowse's result decides the outcome.
  auto table = fmctl::RenderBrowse(op, data == nullptr ? boost::json::value() : *data);
  if (!table) return fail(table.error());
  auto written = fmctl::WriteAll(STDOUT_FILENO, *table);
  if (!written) return fail(written.error());
  return kExitOK;
}

// Sends `request` and prints what comes back. The answer of `op` (list, dirs, stat) is drawn as
// a table on a terminal unless --pretty or --compact asks for JSON.
int exchange(const fmctl::Options& o, const fmctl::Request& request, bool allowBytes,
             std::string_view op = {}) {
  const auto socketPath = o.Get("socket");
  // The socket is required here and not by the parser, so `call --help` and option parsing work
  // without it.
  if (!socketPath) return fail(error::Error::Plain("option --socket is required"), kExitUsage);
  // The timeout is parsed before dialing, so a bad value fails with status 2 without touching the
  // socket.
  auto deadline = deadlineOf(o);
  if (!deadline) return fail(deadline.error(), kExitUsage);
  auto conn = fmctl::Connection::Dial(*socketPath, *deadline);
  if (!conn) return fail(conn.error());
  auto sent = conn->Send(request);
  if (!sent) return fail(sent.error());
  auto resp = conn->ReadHeader();
  if (!resp) return fail(resp.error());
  // A table is drawn only for an envelope answering a browse op, with neither --pretty nor
  // --compact given, and only when standard output is a terminal. Health passes an empty op.
  if (resp->IsEnvelope() && fmctl::IsBrowseOp(op) && !o.Has("pretty") && !o.Has("compact") &&
      ::isatty(STDOUT_FILENO) == 1) {
    return printBrowse(*conn, op);
  }
  if (resp->IsEnvelope()) return printEnvelope(*conn, prettyOutput(o));
  // A byte response is accepted only when allowBytes is set (call, not health) and the header
  // carries an op result. Anything else that is not an envelope is reported with its HTTP status
  // and content type.
  if (allowBytes && !resp->OpResult.empty()) return saveBytes(*conn, *resp, o);
  return fail(error::Error::Plain("unexpected answer: HTTP " + std::to_string(resp->Status) + " " +
                                  resp->Reason + " with content type " +
                                  error::Quote(resp->ContentType) + " and no op result"));
}

int runCall(const std::vector<std::string_view>& args) {
  const auto specs = callSpecs();
  if (wantsHelp(args)) {
    return printHelp(
        "call --socket PATH --op NAME [--args JSON] [--payload FILE] (--capability TOKEN | --key "
        "FILE --account NAME --uid N --gid N --root PATH ...)",
        "Runs one op. Without --capability it mints one for exactly that op.\n"
        "An envelope is printed on standard output (for list, dirs and stat on a terminal: a\n"
        "table, unless --pretty or --compact); when it says \"ok\": false its code and\n"
        "message go to standard error and the exit status is 1. A byte response is written to\n"
        "--output or standard output, and its op result reported on standard error.",
        specs);
  }
  auto o = fmctl::Options::Parse(specs, args);
  if (!o) return fail(o.error(), kExitUsage);
  const auto op = o->Get("op");
  if (!op) return fail(error::Error::Plain("option --op is required"), kExitUsage);
  const auto argsJSON = o->Get("args");
  // --args is checked before minting, so malformed JSON fails with status 2 before the key file is
  // read.
  if (argsJSON && !jsonw::IsValid(*argsJSON)) {
    return fail(error::Error::Plain("option --args is not valid JSON"), kExitUsage);
  }

  std::string token;
  if (const auto given = o->Get("capability")) {
    // The options are checked in MintOptionSpecs order, and the first one found present is named
    // in the error.
    for (const auto& option : fmctl::MintOptionSpecs()) {
      if (o->Has(option.name)) {
        return fail(error::Error::Plain("--capability and --" + std::string(option.name) +
                                        " exclude each other"),
                    kExitUsage);
      }
    }
    token = *given;
  } else {
    // The token is minted for exactly this one op.
    auto request = fmctl::MintRequestFromOptions(*o, {*op});
    if (!request) return fail(request.error(), kExitUsage);
    auto minted = fmctl::MintToken(std::move(*request), std::chrono::system_clock::now());
    if (!minted) return fail(minted.error());
    token = std::move(*minted);
  }

  fd::UniqueFd payload;
  if (const auto path = o->Get("payload")) {
    if (*path == "-") {
      // Standard input is duplicated to a close-on-exec descriptor numbered 3 or above. The
      // UniqueFd then owns and closes the copy, leaving descriptor 0 open.
      payload = fd::UniqueFd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    } else {
      payload = fd::UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    }
    // errno still holds the failure from open or fcntl, since nothing runs in between.
    if (!payload.IsValid()) return fail(error::Error::Sys(errno).Wrap("cannot open " + *path));
  }

  jsonw::Writer head;
  // The head is {"op": ..., "capability": ..., "args": ...}, and the args text is embedded as
  // given.
  head.BeginObject().Member("op", *op).Member("capability", token);
  if (argsJSON) {
    head.Key("args");
    // This check repeats the earlier IsValid check; failing here counts as status 3.
    if (!head.Raw(*argsJSON)) return fail(error::Error::Plain("option --args is not valid JSON"));
  }
  head.EndObject();

  fmctl::Request request;
  request.Method = "POST";
  request.Target = "/v1/op";
  request.ContentType = "application/json";
  request.Body = std::move(head).Take();
  // The descriptor is borrowed. `payload` stays open until runCall returns, which is after
  // exchange has sent it.
  request.PayloadFD = payload.Get();
  return exchange(*o, request, true, *op);
}

int runHealth(const std::vector<std::string_view>& args) {
  const auto specs = connectionSpecs();
  if (wantsHelp(args)) {
    return printHelp("health --socket PATH", "Asks the daemon for its health record and prints it.",
                     specs);
  }
  auto o = fmctl::Options::Parse(specs, args);
  if (!o) return fail(o.error(), kExitUsage);
  // Health sends a GET with no body and no token. Passing allowBytes=false means any answer that
  // is not an envelope is an error.
  fmctl::Request request;
  request.Method = "GET";
  request.Target = "/v1/healthz";
  return exchange(*o, request, false);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped; the first remaining argument names the command and the rest go to it.
  const std::vector<std::string_view> all(argv + 1, argv + argc);
  if (all.empty()) {
    (void)fmctl::WriteAll(STDERR_FILENO, kUsage);  // the exit status says it all
    return kExitUsage;
  }
  const std::string_view command = all.front();
  const std::vector<std::string_view> args(all.begin() + 1, all.end());
  // "help" is recognised only as the command word, not among a command's options.
  if (command == "--help" || command == "-h" || command == "help") {
    (void)fmctl::WriteAll(STDOUT_FILENO, kUsage);  // as above
    return kExitOK;
  }
  if (command == "mint") return runMint(args);
  if (command == "call") return runCall(args);
  if (command == "health") return runHealth(args);
  // Any other first word is a usage error, including a command given after an option.
  say("unknown command " + error::Quote(command) + " (try ovk-fmctl --help)");
  return kExitUsage;
}
