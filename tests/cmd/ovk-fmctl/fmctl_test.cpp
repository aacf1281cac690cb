// ovk-fmctl against a fake daemon: a thread that accepts on a Unix socket, reads one request with
// Beast's parser and answers with canned bytes. The client is run as the real executable.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capability/capability.h"
#include "cmd/ovk-fmctl/envelope.h"

namespace {

namespace http = boost::beast::http;

// The same key text goes into the key file and into the verifier that checks the tokens the client
// mints.
constexpr std::string_view kKey = "fmctl-test-key-material-0123456789abcdef";
constexpr std::string_view kHost = "fm.test";
// The client under test, run as a separate process from the build tree.
const std::string kClient = OVK_BUILD_DIR "/src/cmd/ovk-fmctl/ovk-fmctl";

// What the fake daemon parsed from the client's request. Its thread fills this in before writing
// the answer.
struct Received {
  std::string method;
  std::string target;
  std::string contentLength;     // the header, empty when absent
  std::string transferEncoding;  // likewise
  std::string body;
};

// Accepts one connection, reads one request (or only its header when `answerEarly`), writes
// `answer` and closes. With an empty `answer` it holds the connection open until stopped.
class FakeDaemon {
 public:
  // The listener is bound and listening, and the stop pipe exists, before the serving thread
  // starts. A client run right after construction can therefore connect, and serve can wait on the
  // pipe.
  FakeDaemon(std::string socketPath, std::string answer, bool answerEarly = false)
      : path_(std::move(socketPath)), answer_(std::move(answer)), answerEarly_(answerEarly) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());  // left by an earlier fake daemon of the same test
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // Writing a byte to the stop pipe wakes serve from either of its polls, so join returns even
  // when the client leaves the connection open.
  ~FakeDaemon() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // Valid once the client has exited.
  const Received& Request() const { return received_; }

 private:
  // Only one connection is ever accepted. If accept fails, received_ stays empty.
  void serve() {
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    http::request_parser<http::string_body> parser;
    // Lifting the body limit lets the parser take the multi-megabyte uploads the tests send.
    parser.body_limit(boost::none);
    std::string pending;
    char buf[65536];
    bool done = false;
    // Each round waits for data or a stop request. A stop, a read error or end of file ends the
    // loop with whatever was parsed so far.
    while (!done) {
      pollfd p[2] = {{conn, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // put may consume only part of pending; the rest waits for the next read, and a return of 0
      // means more bytes are needed. With answerEarly the loop ends once the header is complete,
      // while the client is still sending its payload.
      for (;;) {
        boost::system::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (parser.is_done() || (answerEarly_ && parser.is_header_done())) done = true;
        if (done || ec || used == 0) break;
      }
    }
    // Headers that are absent come back as empty strings, as Received documents.
    const auto& req = parser.get();
    received_.method = std::string(req.method_string());
    received_.target = std::string(req.target());
    received_.contentLength = std::string(req[http::field::content_length]);
    received_.transferEncoding = std::string(req[http::field::transfer_encoding]);
    received_.body = req.body();
    // An empty answer means hold the connection until stopped, which the timeout test relies on.
    if (answer_.empty()) {
      pollfd p{stop_[0], POLLIN, 0};
      (void)::poll(&p, 1, -1);
    } else {
      (void)!::write(conn, answer_.data(), answer_.size());
    }
    ::close(conn);
  }

  std::string path_;
  std::string answer_;
  bool answerEarly_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  Received received_;
};

// status is the client's exit code, or 128 plus the signal number if it was killed.
struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the client with `args`; standard input is `stdinFD` (borrowed) or /dev/null.
ClientRun runClient(const std::vector<std::string>& args, int stdinFD = -1) {
  // Close-on-exec pipes: dup2 onto 0, 1 and 2 clears the flag on the copies, so the client keeps
  // only those and the originals close at exec.
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kClient.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Without a given descriptor the client reads /dev/null, so it never waits on the test's own
    // input.
    const int in = stdinFD >= 0 ? stdinFD : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(kClient.c_str(), argv.data());
    // Exit 127 marks a failed exec.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ClientRun r;
  // Both pipes are drained together. Reading one to its end first could stall if the client filled
  // the other.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(p, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // A zero or failed read closes that pipe and stops polling it. The loop ends when both are
      // closed.
      if (n <= 0) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Frames an envelope as a complete HTTP answer. The newline added to the body is counted in
// Content-Length, which is why passed-through output equals the envelope plus a newline.
std::string envelopeAnswer(std::string_view json, int status = 200) {
  std::string body = std::string(json) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json; "
         "charset=utf-8\r\nX-Request-Reference: 0123456789abcdef0123456789abcdef\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct FmctlTest : ::testing::Test {
  // Each test gets a fresh directory holding the socket path and a key file at mode 0600.
  void SetUp() override {
    char tmpl[] = "/tmp/ovk-fmctl.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/fm.sock";
    key_ = dir_ + "/key";
    WriteFile(key_, std::string(kKey) + "\n");
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // `call` for `op` with a minted capability, plus `extra` arguments.
  std::vector<std::string> Call(std::string op, std::vector<std::string> extra = {}) {
    // The client mints its capability from the key file, host, account, IDs and root given here.
    // Any extra arguments follow the op.
    std::vector<std::string> args = {"call",      "--socket", socket_, "--key",  key_,
                                     "--host",    std::string(kHost), "--account", "fmalice",
                                     "--uid",     "60001",    "--gid", "60001",  "--root",
                                     "/home/fmalice", "--op", std::move(op)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string dir_, socket_, key_;
};

// The head the client sent, split from the payload after it.
struct Head {
  boost::json::object object;
  std::string payload;
};
// Parses the leading JSON object and returns the rest as the payload. For example, with a body of
// {"op":"x"} followed by a newline and data, write_some counts the newline as used; backing up to
// the closing brace hands the newline back to the payload.
Head splitBody(const std::string& body) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(body.data(), body.size(), ec);
  // The parser also swallows white space after the object; the head ends at its brace.
  while (used > 0 && body[used - 1] != '}') --used;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(p.done());
  Head h;
  h.object = p.release().as_object();
  h.payload = body.substr(used);
  return h;
}

TEST_F(FmctlTest, CallSendsTheOpHeadAndPrintsTheEnvelope) {
  const std::string envelope =
      R"({"ok":true,"data":{"entries":[]},"meta":{"request_id":"r1","elapsed_ms":3}})";
  FakeDaemon daemon(socket_, envelopeAnswer(envelope));
  const auto before = std::chrono::system_clock::now();
  // The args text has spaces, but the head must carry it re-serialized compactly. The head's keys
  // are checked in the order sent: op, capability, args.
  const ClientRun r = runClient(Call("list", {"--args", R"({ "path" : "", "n": [1, 2] })"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, envelope + "\n");  // passed through unchanged when not on a terminal
  EXPECT_EQ(r.err, "");

  const Received& got = daemon.Request();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/op");
  const Head head = splitBody(got.body);
  EXPECT_EQ(head.payload, "");
  std::vector<std::string> keys;
  for (const auto& kv : head.object) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "capability", "args"}));
  EXPECT_EQ(head.object.at("op").as_string(), "list");
  EXPECT_EQ(boost::json::serialize(head.object.at("args")), R"({"path":"","n":[1,2]})");

  // The capability is for exactly the op called, and the daemon's verifier accepts it.
  auto verifier = capability::NewVerifier(kKey, kHost);
  ASSERT_TRUE(verifier.has_value());
  const std::string token(head.object.at("capability").as_string());
  // The time given to Verify is the one taken before the client started. Verify is asked about op
  // list only.
  auto cap = verifier->Verify(token, before, "list");
  ASSERT_TRUE(cap.has_value()) << cap.error().Text();
  EXPECT_EQ(cap->Ops, (std::vector<std::string>{"list"}));
  EXPECT_EQ(cap->Subject, "fmalice");
  EXPECT_EQ(cap->Root, "/home/fmalice");
  EXPECT_EQ(cap->ID.size(), 32u);
}

TEST_F(FmctlTest, ExitsNonZeroWithTheUserMessageWhenTheEnvelopeSaysNotOK) {
  const std::string envelope =
      R"({"ok":false,"error":{"code":"FM_E_FORBIDDEN","message":"The capability credential for )"
      R"(this request was not accepted.","detail":{}},"meta":{"request_id":"r","elapsed_ms":0}})";
  FakeDaemon daemon(socket_, envelopeAnswer(envelope, 403));
  const ClientRun r = runClient(Call("stat", {"--args", "{}"}));
  // A not-OK envelope still goes to standard output unchanged. The client exits 1 and writes the
  // code and message as one line on standard error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, envelope + "\n");
  EXPECT_EQ(r.err,
            "ovk-fmctl: FM_E_FORBIDDEN: The capability credential for this request was not "
            "accepted.\n");
}

TEST_F(FmctlTest, StreamsAPayloadFileAfterTheHead) {
  // Three MiB of seeded random bytes, so the run is repeatable and the payload holds every byte
  // value, braces and newlines included.
  std::string payload(3 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : payload) c = static_cast<char>(rng());
  payload[0] = '\n';  // the payload begins right after the head, whatever its first byte
  WriteFile(dir_ + "/upload.bin", payload);
  FakeDaemon daemon(socket_, envelopeAnswer(R"({"ok":true,"data":{},"meta":{}})"));
  const ClientRun r = runClient(Call("upload", {"--args", R"({"path":"dXA"})", "--payload",
                                          dir_ + "/upload.bin"}));
  EXPECT_EQ(r.status, 0) << r.err;
  const Received& got = daemon.Request();
  // A file payload has a known size, so the request carries a Content-Length covering head and
  // payload together.
  EXPECT_EQ(got.contentLength, std::to_string(got.body.size()));
  const Head head = splitBody(got.body);
  EXPECT_EQ(head.payload.size(), payload.size());
  EXPECT_TRUE(head.payload == payload);
}

TEST_F(FmctlTest, StreamsStandardInputChunked) {
  // More data than a pipe usually holds, so the writer thread blocks until the client reads.
  // Writing from the test thread before starting the client would hang.
  const std::string payload = "line one\nline two\n" + std::string(200000, 'x');
  FakeDaemon daemon(socket_, envelopeAnswer(R"({"ok":true,"data":{},"meta":{}})"));
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::thread writer([&] {
    (void)!::write(in[1], payload.data(), payload.size());
    ::close(in[1]);
  });
  const ClientRun r = runClient(Call("text-save", {"--payload", "-"}), in[0]);
  writer.join();
  ::close(in[0]);
  EXPECT_EQ(r.status, 0) << r.err;
  const Received& got = daemon.Request();
  // Standard input has no size known in advance, so the body must arrive chunked. No --args was
  // given, so the head has no args key.
  EXPECT_EQ(got.transferEncoding, "chunked");
  const Head head = splitBody(got.body);
  EXPECT_FALSE(head.object.contains("args"));
  EXPECT_TRUE(head.payload == payload);
}

TEST_F(FmctlTest, ReadsTheAnswerWhenTheDaemonRefusesBeforeThePayloadIsSent) {
  const std::string envelope =
      R"({"ok":false,"error":{"code":"FM_E_FORBIDDEN","message":"No.","detail":{}},"meta":{}})";
  // The fake daemon answers as soon as the header is parsed and then closes, while the client
  // still has most of 32 MiB to send. The client must still print the envelope and exit 1.
  FakeDaemon daemon(socket_, envelopeAnswer(envelope, 403), /*answerEarly=*/true);
  WriteFile(dir_ + "/big.bin", std::string(32 << 20, 'b'));
  const ClientRun r = runClient(Call("upload", {"--payload", dir_ + "/big.bin"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, envelope + "\n");
  EXPECT_EQ(r.err, "ovk-fmctl: FM_E_FORBIDDEN: No.\n");
}

std::string byteAnswer(std::string_view body, size_t declared) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Fm-Op-Result: {\"name\":\"caf\\u00e9 \\ud83d\\ude00.txt\",\"status\":200}\r\n"
         "X-Request-Reference: 0123456789abcdef0123456789abcdef\r\n"
         "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(body);
}

TEST_F(FmctlTest, WritesAByteResponseAndDecodesItsOpResult) {
  {
    FakeDaemon daemon(socket_, byteAnswer("0123456789", 10));
    // With --output the bytes go to the file and standard output stays empty. One report line on
    // standard error gives the byte count, content type and decoded op result.
    const ClientRun r = runClient(Call("download", {"--args", "{}", "--output", dir_ + "/out"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ + "/out"), "0123456789");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "ovk-fmctl: received 10 bytes of text/plain; charset=utf-8; op result: "
              "{\"name\":\"café 😀.txt\",\"status\":200}\n");
  }
  {
    FakeDaemon daemon(socket_, byteAnswer("0123456789", 10));
    // With --result-json and no --output, the body goes to standard output. Standard error then
    // carries one JSON report with the type, length, op result and request reference.
    const ClientRun r = runClient(Call("download", {"--result-json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0123456789");
    boost::system::error_code ec;
    const auto report = boost::json::parse(r.err, ec);
    ASSERT_FALSE(ec) << r.err;
    EXPECT_EQ(report.at("content_type").as_string(), "text/plain; charset=utf-8");
    EXPECT_EQ(report.at("content_length").to_number<int64_t>(), 10);
    EXPECT_EQ(report.at("op_result").at("name").as_string(), "café 😀.txt");
    EXPECT_EQ(report.at("request_id").as_string(), "0123456789abcdef0123456789abcdef");
  }
}

// The op result names the account's file; its C1 controls must not reach the terminal raw.
TEST_F(FmctlTest, ReportsTheOpResultWithC1ControlsEscaped) {
  // The name mixes C1 controls with printable characters just above that range.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "X-Fm-Op-Result: {\"name\":\"a\\u009b2J\\u0085 \\u00a0 \\u00e9.txt\"}\r\n"
      "Content-Length: 2\r\n\r\nok";
  {
    FakeDaemon daemon(socket_, answer);
    const ClientRun r = runClient(Call("download", {"--output", dir_ + "/out"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "ovk-fmctl: received 2 bytes of text/plain; op result: "
              "{\"name\":\"a\\u009b2J\\u0085 \xC2\xA0 \xC3\xA9.txt\"}\n");
  }
  {
    FakeDaemon daemon(socket_, answer);
    const ClientRun r = runClient(Call("download", {"--output", dir_ + "/out", "--result-json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The JSON report carries the control as an escape, so its raw two bytes never appear on
    // standard error. Parsing the report still gives the raw character back.
    EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << r.err;
    boost::system::error_code ec;
    const auto report = boost::json::parse(r.err, ec);
    ASSERT_FALSE(ec) << r.err;
    EXPECT_EQ(report.at("op_result").at("name").as_string(),
              "a\xC2\x9B" "2J\xC2\x85 \xC2\xA0 \xC3\xA9.txt");
  }
}

TEST_F(FmctlTest, RemovesAByteResponseThatWasCutShort) {
  // 10 bytes are declared but only 4 sent. The client must exit 3, delete the partial output file,
  // and report 4 of 10.
  FakeDaemon daemon(socket_, byteAnswer("0123", 10));
  const ClientRun r = runClient(Call("download", {"--output", dir_ + "/out"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out"));
  EXPECT_EQ(r.err, "ovk-fmctl: removed " + dir_ + "/out: the answer was cut short after 4 of its "
                   "10 bytes\n");
}

TEST_F(FmctlTest, HealthPrintsTheEnvelopeIndentedWhenAsked) {
  FakeDaemon daemon(socket_, envelopeAnswer(
      R"({"ok":true,"data":{"pid":42,"status":"ok","version":"1.0"},"meta":{"request_id":"r","elapsed_ms":0}})"));
  // health sends GET /v1/healthz. --pretty indents by two spaces and puts a space after each
  // colon.
  const ClientRun r = runClient({"health", "--socket", socket_, "--pretty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"ok\": true,\n"
            "  \"data\": {\n"
            "    \"pid\": 42,\n"
            "    \"status\": \"ok\",\n"
            "    \"version\": \"1.0\"\n"
            "  },\n"
            "  \"meta\": {\n"
            "    \"request_id\": \"r\",\n"
            "    \"elapsed_ms\": 0\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(daemon.Request().method, "GET");
  EXPECT_EQ(daemon.Request().target, "/v1/healthz");
}

TEST_F(FmctlTest, FailsInOneLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantErr;
  };
  // Usage mistakes exit 2; failures met while running, such as connecting or minting, exit 3. Each
  // case must write exactly one line on standard error and nothing on standard output.
  const Case cases[] = {
      {"no daemon", {"health", "--socket", dir_ + "/absent.sock"}, 3,
       "ovk-fmctl: cannot connect to " + dir_ + "/absent.sock: No such file or directory\n"},
      {"unknown option", {"health", "--sock", "x"}, 2, "ovk-fmctl: unknown option --sock\n"},
      {"missing value", {"call", "--op"}, 2, "ovk-fmctl: option --op needs a value (NAME)\n"},
      {"bad args", Call("list", {"--args", "{nope"}), 2,
       "ovk-fmctl: option --args is not valid JSON\n"},
      {"unknown op", Call("lst"), 3,
       "ovk-fmctl: refusing to mint a token the daemon would refuse: capability: malformed: "
       "unknown operation \"lst\"\n"},
      {"capability and key", {"call", "--socket", socket_, "--op", "list", "--capability", "t",
                              "--key", key_}, 2,
       "ovk-fmctl: --capability and --key exclude each other\n"},
      {"unknown command", {"frobnicate"}, 2,
       "ovk-fmctl: unknown command \"frobnicate\" (try ovk-fmctl --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientRun r = runClient(c.args);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(FmctlTest, GivesUpAtTheTimeout) {
  FakeDaemon daemon(socket_, "");  // accepts, never answers
  const auto start = std::chrono::steady_clock::now();
  // A 0.3 s timeout must end the run with status 3. The 20 s bound only shows the client did not
  // wait indefinitely.
  const ClientRun r = runClient({"health", "--socket", socket_, "--timeout", "0.3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ovk-fmctl: timed out waiting for the daemon at " + socket_ + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The --ops values are merged, deduplicated and sorted, so stat,list plus list gives list, stat.
TEST_F(FmctlTest, MintPrintsATokenForTheSortedOps) {
  const ClientRun r = runClient({"mint", "--key", key_, "--host", std::string(kHost), "--account",
                           "fmalice", "--uid", "60001", "--gid", "60001", "--root",
                           "/home/fmalice", "--ops", "stat,list", "--ops", "list",
                           "--operator", "desk:carol", "--ttl", "120", "--jti", "abc"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));
  auto verifier = capability::NewVerifier(kKey, kHost);
  ASSERT_TRUE(verifier.has_value());
  auto cap = verifier->Verify(r.out.substr(0, r.out.size() - 1), std::chrono::system_clock::now(),
                              "stat");
  ASSERT_TRUE(cap.has_value()) << cap.error().Text();
  EXPECT_EQ(cap->Ops, (std::vector<std::string>{"list", "stat"}));
  EXPECT_EQ(cap->Operator, "desk:carol");
  EXPECT_EQ(cap->ID, "abc");
  // The token's lifetime equals --ttl, here 120 s, the largest accepted; 121 is refused with exit
  // 2.
  EXPECT_EQ((cap->ExpiresAt - cap->IssuedAt).count(), 120);

  const ClientRun tooLong = runClient({"mint", "--key", key_, "--account", "a", "--uid", "1", "--gid",
                                 "1", "--root", "/h", "--ops", "list", "--ttl", "121"});
  EXPECT_EQ(tooLong.status, 2);
  EXPECT_EQ(tooLong.err, "ovk-fmctl: option --ttl must be 1 to 120 seconds\n");

  // A key file readable by others makes minting fail with exit 3, and the message must not echo
  // the key text.
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  const ClientRun loose = runClient({"mint", "--key", key_, "--account", "a", "--uid", "1", "--gid",
                               "1", "--root", "/h", "--ops", "list"});
  EXPECT_EQ(loose.status, 3);
  EXPECT_TRUE(loose.err.starts_with("ovk-fmctl: capability: unusable key file: ")) << loose.err;
  EXPECT_EQ(loose.err.find(kKey), std::string::npos);
}

TEST(EnvelopeStreamTest, IndentsAnyAnswerFedInPieces) {
  // Covers nested empty containers, string escapes, a number in exponent form, and an integer too
  // large for int64. The indented output must keep all of them as written.
  const std::string json =
      R"({"ok":false,"error":{"code":"FM_E_X","message":"Tab\there \"q\" \\ caf\u00e9 é","detail":{}},)"
      R"("data":[[],{},[1,-2.5e3,true,null],"\u0001"],"meta":{"n":12345678901234567890}})";
  const std::string want =
      "{\n"
      "  \"ok\": false,\n"
      "  \"error\": {\n"
      "    \"code\": \"FM_E_X\",\n"
      "    \"message\": \"Tab\\there \\\"q\\\" \\\\ café é\",\n"
      "    \"detail\": {}\n"
      "  },\n"
      "  \"data\": [\n"
      "    [],\n"
      "    {},\n"
      "    [\n"
      "      1,\n"
      "      -2.5e3,\n"
      "      true,\n"
      "      null\n"
      "    ],\n"
      "    \"\\u0001\"\n"
      "  ],\n"
      "  \"meta\": {\n"
      "    \"n\": 12345678901234567890\n"
      "  }\n"
      "}\n";
  // Compact mode must write the input byte for byte. Both modes must report the ok flag, the error
  // code and the unescaped message.
  for (bool pretty : {true, false}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    const int out = ::memfd_create("envelope", MFD_CLOEXEC);
    ASSERT_GE(out, 0);
    fmctl::EnvelopeStream stream(out, pretty);
    for (char c : json) ASSERT_TRUE(stream.Feed({&c, 1}).has_value());  // one byte at a time
    auto summary = stream.Finish();
    ASSERT_TRUE(summary.has_value()) << summary.error().Text();
    EXPECT_TRUE(summary->HasOK);
    EXPECT_FALSE(summary->OK);
    EXPECT_EQ(summary->Code, "FM_E_X");
    EXPECT_EQ(summary->Message, "Tab\there \"q\" \\ café é");
    // The memfd's size at the end is the amount written, and the content is read back from offset
    // 0.
    std::string written(static_cast<size_t>(::lseek(out, 0, SEEK_END)), '\0');
    ASSERT_EQ(::pread(out, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    EXPECT_EQ(written, pretty ? want : json);
    ::close(out);
  }
}

// A file name is the account's to choose; its C1 controls (U+0080 to U+009F, two bytes in UTF-8)
// must not reach a terminal raw any more than C0 ones do: U+009B is CSI to many terminals.
TEST(EnvelopeStreamTest, IndentedOutputEscapesC1ControlsEvenWhenSplit) {
  const std::string json =
      "{\"data\":{\"n\\u009b\xC2\x9D\":\"a\\u009b2J \xC2\x9B" "31m \xC2\xA0 \xC2\xBF caf\xC3\xA9\"}}";
  const std::string want =
      "{\n"
      "  \"data\": {\n"
      "    \"n\\u009b\\u009d\": \"a\\u009b2J \\u009b31m \xC2\xA0 \xC2\xBF caf\xC3\xA9\"\n"
      "  }\n"
      "}\n";
  // Piece sizes of 1, 2 and 3 split the two-byte UTF-8 sequences across Feed calls. The whole-text
  // run is the unsplit reference.
  for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, json.size()}) {
    SCOPED_TRACE(piece);
    const int out = ::memfd_create("envelope", MFD_CLOEXEC);
    ASSERT_GE(out, 0);
    fmctl::EnvelopeStream stream(out, true);
    for (size_t at = 0; at < json.size(); at += piece) {
      ASSERT_TRUE(stream.Feed(std::string_view(json).substr(at, piece)).has_value());
    }
    auto summary = stream.Finish();
    ASSERT_TRUE(summary.has_value()) << summary.error().Text();
    std::string written(static_cast<size_t>(::lseek(out, 0, SEEK_END)), '\0');
    ASSERT_EQ(::pread(out, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    EXPECT_EQ(written, want);
    ::close(out);
  }
}

TEST(EnvelopeStreamTest, RefusesWhatIsNotOneJSONValue) {
  // The inputs are a second value after the first, a truncated literal, empty input, and a
  // mismatched bracket. The failure may surface from Feed or only from Finish.
  for (std::string_view bad : {R"({"ok":true} {})", R"({"ok":tru)", "", R"({"ok":true]})"}) {
    SCOPED_TRACE(bad);
    const int out = ::memfd_create("envelope", MFD_CLOEXEC);
    fmctl::EnvelopeStream stream(out, false);
    auto fed = stream.Feed(bad);
    const bool failed = !fed || !stream.Finish().has_value();
    EXPECT_TRUE(failed);
    ::close(out);
  }
}

}  // namespace
