/*
 * Tests the payload layer, which frames byte responses as a one-line JSON head (content type,
 * length, op result) followed by raw bytes. Validate checks a head; Start sends it to a starter;
 * PipeSink writes the framed line and then the bytes to a descriptor; Relay reads a framed stream
 * back, checks its head and copies the bytes to a destination by write or splice; EncodeResult
 * escapes result text to ASCII. The fakes record heads and bytes, optionally through a socket.
 * Feeder fills a pipe from a thread so streams larger than the pipe buffer can be relayed. The
 * relay tests cover head limits, the declared length, and a peer that disappears partway through.
 */
#include "service/payload/payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd/unique_fd.h"

namespace {

using payload::Head;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A byte-response sink that keeps what it was given; optionally backed by a socket so that Relay
// may splice into it.
class RecordingStarter final : public payload::Starter {
 public:
  explicit RecordingStarter(int socketFD = -1) : socketFD_(socketFD) {}
  error::Result<void> StartPayload(const Head& head) override {
    ++starts;
    head_ = head;
    // Lets a Feeder gate release the body only after the head has been accepted.
    if (onStart) onStart->set_value();
    return error::Ok();
  }
  error::Result<size_t> Write(std::string_view data) override {
    if (socketFD_ >= 0) {
      const ssize_t n = ::send(socketFD_, data.data(), data.size(), MSG_NOSIGNAL);
      // A short or failed send becomes a system error carrying errno, so Relay sees the same
      // failure a real socket would give.
      if (n != static_cast<ssize_t>(data.size())) return error::Error::Sys(errno);
    } else {
      bytes += data;
    }
    written += data.size();
    return data.size();
  }
  // The socket is only reported after a head has been started, and -1 without a socket, which is
  // the case where the bytes arrive through Write.
  int Fd() const override { return starts > 0 ? socketFD_ : -1; }
  std::string TypeName() const override { return "*test.RecordingStarter"; }
  void CountSpliced(size_t n) override { spliced += n; }

  int starts = 0;
  std::optional<Head> head_;
  std::string bytes;
  size_t written = 0;
  size_t spliced = 0;
  std::optional<std::promise<void>> onStart;

 private:
  int socketFD_;
};

// A Writer that is not a Starter, used to show that byte responses and relays refuse a channel
// that cannot declare a head.
class PlainWriter final : public payload::Writer {
 public:
  error::Result<size_t> Write(std::string_view data) override { return data.size(); }
  std::string TypeName() const override { return "*bytes.Buffer"; }
};

struct Pipe {
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of any child the tests fork.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  fd::UniqueFd r, w;
};

// Feeds `data` into a pipe from another thread (a pipe holds only 64 KiB) and closes it. With a
// gate, `later` follows once the gate opens, so a test can make bytes arrive after the head.
class Feeder {
 public:
  explicit Feeder(std::string data, std::string later = "",
                  std::shared_future<void> gate = std::shared_future<void>())
      : thread_([this, d = std::move(data), l = std::move(later), gate] {
          // A relay that stops early closes the read end: the writer then gets EPIPE, and the
          // signal (thread-directed, blocked here) dies with this thread.
          sigset_t pipeOnly;
          // Only SIGPIPE is blocked, and only on this thread, so writing to a pipe whose read end
          // is closed returns an error instead of a signal.
          sigemptyset(&pipeOnly);
          sigaddset(&pipeOnly, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
          writeAll(d);
          // When a gate is given, the second part waits until the gate opens, so it arrives only
          // after the head has been processed.
          if (gate.valid()) gate.wait();
          writeAll(l);
          // Closing the write end is what gives the reader end-of-stream.
          pipe_.w.Reset();
        }) {}
  ~Feeder() {
    // The read end is closed before joining. A writer blocked on a full pipe then fails and the
    // thread finishes, so the join cannot hang.
    pipe_.r.Reset();
    thread_.join();
  }
  int ReadFd() const { return pipe_.r.Get(); }

 private:
  void writeAll(std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(pipe_.w.Get(), rest.data(), rest.size());
      // Any write error, such as the closed read end, just stops feeding; the test checks the
      // relay side instead.
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  Pipe pipe_;
  std::thread thread_;
};

const std::string kResult = R"({"status":200,"filename":"a.txt"})";

TEST(ValidateTest, AppliesTheFramingRulesInOrder) {
  struct Case {
    std::string name;
    Head head;
    std::string wantError;  // empty: valid
  };
  // Leading whitespace before the result object is allowed. The envelope check ignores case and
  // parameters, and header safety refuses both a line feed and bytes of 0x80 and above.
  const std::vector<Case> cases = {
      {"plain", {"text/plain; charset=utf-8", 10, kResult}, ""},
      {"empty length", {"image/png", 0, kResult}, ""},
      {"space before object", {"image/png", 1, " \t\r\n{}"}, ""},
      {"no type", {"", 1, kResult}, "payload: a byte response must declare a content type"},
      {"json",
       {"application/json", 1, kResult},
       "payload: content type \"application/json\" would be read as an envelope by the next "
       "layer, not as bytes"},
      {"json any case with charset",
       {"Application/JSON; charset=utf-8", 1, kResult},
       "payload: content type \"Application/JSON; charset=utf-8\" would be read as an envelope "
       "by the next layer, not as bytes"},
      {"line feed",
       {"text/plain\nX-Evil: 1", 1, kResult},
       "payload: content type \"text/plain\\nX-Evil: 1\" is not header-safe"},
      {"high byte",
       {"text/pl\x80in", 1, kResult},
       "payload: content type \"text/pl\\x80in\" is not header-safe"},
      {"negative", {"image/png", -1, kResult}, "payload: content length -1 is negative"},
      {"no result",
       {"image/png", 1, ""},
       "payload: a byte response must carry its op result; the panel cannot derive the "
       "browser's status, range or filename without it"},
      {"array", {"image/png", 1, "[1]"}, "payload: op result must be a JSON object"},
      {"blank", {"image/png", 1, "  "}, "payload: op result must be a JSON object"},
      {"broken", {"image/png", 1, "{\"a\":"}, "payload: op result is not valid JSON"},
      {"two values", {"image/png", 1, "{} {}"}, "payload: op result is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = payload::Validate(c.head);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantError);
    }
  }
}

TEST(ValidateTest, OpResultLimitIsInclusive) {
  // {"k":"xxx...x"} padded to an exact size.
  auto resultOf = [](size_t size) { return "{\"k\":\"" + repeat('x', size - 8) + "\"}"; };
  // The skeleton {"k":""} is 8 bytes, so size - 8 x's makes the whole result exactly 65536 bytes.
  ASSERT_EQ(resultOf(65536).size(), 65536u);
  EXPECT_TRUE(payload::Validate({"image/png", 1, resultOf(65536)}).has_value());
  auto over = payload::Validate({"image/png", 1, resultOf(65537)});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "payload: op result of 65537 bytes exceeds the 65536 byte limit");
}

TEST(StartTest, NeedsAStarterChannel) {
  const Head good{"image/png", 3, kResult};
  // A null channel is refused before anything else.
  auto none = payload::Start(nullptr, good);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "payload: no payload channel was provided for a byte response");

  PlainWriter plain;
  // A plain Writer is refused by name (its TypeName appears in the error), because it cannot carry
  // a head.
  auto noHead = payload::Start(&plain, good);
  ASSERT_FALSE(noHead.has_value());
  EXPECT_EQ(noHead.error().Text(),
            "payload: the payload channel (*bytes.Buffer) carries no head; refusing to send "
            "bytes the panel cannot frame");

  RecordingStarter starter;
  auto invalid = payload::Start(&starter, {"application/json", 3, kResult});
  ASSERT_FALSE(invalid.has_value());
  // Shows that the head is validated before StartPayload is called.
  EXPECT_EQ(starter.starts, 0);  // validated before the channel sees anything

  ASSERT_TRUE(payload::Start(&starter, good).has_value());
  EXPECT_EQ(starter.starts, 1);
}

TEST(PipeSinkTest, FramesTheHeadAsOneCompactLine) {
  Pipe p;
  payload::PipeSink sink(p.w.Get());
  // The sink reports no descriptor before a head has been written, so nothing can splice past the
  // framing.
  EXPECT_EQ(sink.Fd(), -1);
  auto early = sink.Write("x");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(),
            "payload: bytes were written to the payload channel before the response head was "
            "declared");

  // The spaced result is rewritten compactly, and <, & and > are escaped, as the bytes read back
  // below show.
  ASSERT_TRUE(sink.StartPayload({"text/plain", 5, "{ \"a\" : [1, 2],\n \"b\":\"<&>\" }"}));
  EXPECT_EQ(sink.Fd(), p.w.Get());
  ASSERT_TRUE(sink.Write("hello"));
  auto twice = sink.StartPayload({"text/plain", 5, kResult});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "payload: the head was declared twice on one response");
  // Closing the write end lets the single read below return everything written without blocking.
  p.w.Reset();

  std::string got(4096, '\0');
  const ssize_t n = ::read(p.r.Get(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got,
            "{\"content_type\":\"text/plain\",\"content_length\":5,"
            "\"op_result\":{\"a\":[1,2],\"b\":\"\\u003c\\u0026\\u003e\"}}\nhello");
}

TEST(PipeSinkTest, RefusesAHeadLineOverTheLimit) {
  Pipe p;
  payload::PipeSink sink(p.w.Get());
  // A header-safe content type long enough to push the line past 131072 bytes.
  const std::string longType = "text/" + repeat('a', 131072);
  auto got = sink.StartPayload({longType, 1, "{}"});
  ASSERT_FALSE(got.has_value());
  // The limit applies to the whole framed line, counting the trailing line feed, which is the + 1.
  const size_t lineBytes =
      std::string(R"({"content_type":"","content_length":1,"op_result":{}})").size() +
      longType.size() + 1;
  EXPECT_EQ(got.error().Text(), "payload: framed head of " + std::to_string(lineBytes) +
                                    " bytes exceeds the 131072 byte limit");
  // A refused head leaves the sink unstarted, so it can still accept a valid head.
  EXPECT_FALSE(sink.Started());
}

TEST(RelayTest, NoBytesMeansNoByteResponse) {
  Feeder feed("");
  RecordingStarter dest;
  // An empty stream means the op chose not to send bytes: Relay succeeds without starting the
  // destination.
  ASSERT_TRUE(payload::Relay(&dest, feed.ReadFd()));
  EXPECT_EQ(dest.starts, 0);
}

TEST(RelayTest, CopiesHeadAndBytesWithTheResultUntouched) {
  // Spelling that a re-encoding would change: a float, an escaped "<", an unknown key.
  const std::string result = R"({"ratio":1.0,"name":"\u003ca\u003e","big":1e400})";
  const std::string body = repeat('z', 200000);
  // The head has an unknown "extra" key, which Relay must tolerate. The 200000-byte body is larger
  // than a pipe holds, so it needs the Feeder thread.
  Feeder feed(R"({"content_type":"video/mp4","extra":{"x":[1]},"content_length":200000,)"
              R"("op_result":)" +
              result + "}\n" + body);
  RecordingStarter dest;
  ASSERT_TRUE(payload::Relay(&dest, feed.ReadFd()));
  ASSERT_TRUE(dest.head_.has_value());
  EXPECT_EQ(dest.head_->ContentType, "video/mp4");
  EXPECT_EQ(dest.head_->ContentLength, 200000);
  EXPECT_EQ(dest.head_->Result, result);
  EXPECT_EQ(dest.bytes, body);
}

TEST(RelayTest, RefusesBadHeads) {
  struct Case {
    std::string name;
    std::string stream;
    std::string wantError;  // empty: relayed
  };
  // The fixed opening plus the x's plus the closing quote, brace and line feed (3 bytes) gives
  // exactly lineBytes.
  auto headOf = [](size_t lineBytes) {  // a valid head line of exactly lineBytes with its LF
    const std::string open = "{\"content_length\":0,\"op_result\":{},\"content_type\":\"a/";
    return open + repeat('x', lineBytes - open.size() - 3) + "\"}\n";
  };
  // A 131072-byte line including its LF passes, and one more byte fails. A stream with no LF fails
  // on length before any parsing. Errors are matched by prefix because the JSON parser's detail
  // follows "json: ".
  const std::vector<Case> cases = {
      {"line at the limit", headOf(131072), ""},
      {"line one past", headOf(131073), "payload: response head exceeds 131072 bytes"},
      {"no line feed at all", repeat('{', 300000), "payload: response head exceeds 131072 bytes"},
      {"ends inside", R"({"content_type":"a/b")",
       "payload: the payload stream ended inside its head"},
      {"not json", "hello\n", "payload: unparseable response head: json: "},
      {"wrong type",
       R"({"content_type":"a/b","content_length":"1","op_result":{}})"
       "\n",
       "payload: unparseable response head: json: "},
      {"envelope type",
       R"({"content_type":"application/json","content_length":1,"op_result":{}})"
       "\n",
       "payload: content type \"application/json\" would be read as an envelope by the next "
       "layer, not as bytes"},
      {"null result",
       R"({"content_type":"a/b","content_length":1,"op_result":null})"
       "\n",
       "payload: op result must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder feed(c.stream);
    RecordingStarter dest;
    auto got = payload::Relay(&dest, feed.ReadFd());
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(dest.starts, 1);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with(c.wantError)) << got.error().Text();
    // No refused head may reach the destination.
    EXPECT_EQ(dest.starts, 0);
  }
}

TEST(RelayTest, DestinationMustCarryAHead) {
  Feeder feed(R"({"content_type":"a/b","content_length":1,"op_result":{}})"
              "\nx");
  PlainWriter plain;
  auto got = payload::Relay(&plain, feed.ReadFd());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "payload: the payload destination (*bytes.Buffer) carries no head; refusing to relay "
            "bytes it cannot frame");
}

TEST(RelayTest, WithoutDestinationDrainsTheStream) {
  Feeder feed(R"({"content_type":"a/b","content_length":300000,"op_result":{}})"
              "\n" +
              repeat('q', 300000));
  // With no destination, Relay still reads past a body longer than the pipe holds and reports
  // success.
  ASSERT_TRUE(payload::Relay(nullptr, feed.ReadFd()));
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
  fd::UniqueFd a, b;
};

TEST(RelayTest, SplicesIntoASocketUpToTheDeclaredLength) {
  constexpr size_t kSize = 5 * 1024 * 1024 + 17;
  std::string body(kSize, '\0');
  // The repeating 23-letter pattern makes bytes that are misplaced or duplicated show up in the
  // comparison.
  for (size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>('a' + i % 23);
  Feeder feed(R"({"content_type":"application/octet-stream","content_length":)" +
              std::to_string(kSize) +
              R"(,"op_result":{}})"
              "\n" +
              body);
  SocketPair sp;
  std::string received;
  // The reader drains the other socket end at the same time, since a 5 MiB body would otherwise
  // fill the socket and block the relay.
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(sp.b.Get(), buf.data(), buf.size());
      if (n <= 0) break;
      received.append(buf.data(), static_cast<size_t>(n));
    }
  });
  RecordingStarter dest(sp.a.Get());
  auto got = payload::Relay(&dest, feed.ReadFd());
  ::shutdown(sp.a.Get(), SHUT_WR);
  // The reader stops at EOF, which comes from shutting down the sending side after Relay returns.
  reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(received, body);
  EXPECT_GT(dest.spliced, 0u);
  // A nonzero splice count shows the splice path was used, and splice plus Write together account
  // for every body byte.
  EXPECT_EQ(dest.spliced + dest.written, kSize);
}

TEST(RelayTest, BytesBeyondTheDeclaredLengthGoThroughWrite) {
  // The sink refuses writes past its length; splicing must not slip extra bytes past it.
  class Limited final : public payload::Starter {
   public:
    explicit Limited(int fd) : fd_(fd) {}
    error::Result<void> StartPayload(const Head& h) override {
      declared = h.ContentLength;
      started.set_value();
      return error::Ok();
    }
    error::Result<size_t> Write(std::string_view data) override {
      // CountSpliced feeds into the same counter, so this limit covers bytes sent by either path.
      if (written + static_cast<int64_t>(data.size()) > declared) {
        return error::Error::Plain("too many bytes");
      }
      written += static_cast<int64_t>(data.size());
      return static_cast<size_t>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    }
    int Fd() const override { return fd_; }
    std::string TypeName() const override { return "*test.Limited"; }
    void CountSpliced(size_t n) override { written += static_cast<int64_t>(n); }
    int64_t declared = 0;
    int64_t written = 0;
    std::promise<void> started;

   private:
    int fd_;
  };
  SocketPair sp;
  Limited dest(sp.a.Get());
  // The gate holds the 15-byte body back until StartPayload has run, so all of it arrives after
  // the head.
  Feeder feed(R"({"content_type":"a/b","content_length":10,"op_result":{}})"
              "\n",
              "0123456789EXTRA", dest.started.get_future().share());
  auto got = payload::Relay(&dest, feed.ReadFd());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "too many bytes");
  // Exactly the declared 10 bytes got through, and the 5 extra bytes were refused by Write rather
  // than slipped past it by splice.
  EXPECT_EQ(dest.written, 10);
}

TEST(RelayTest, PeerGoneMidSpliceIsAnErrorNotASignal) {
  // Without the guard the kernel's SIGPIPE would end this test binary.
  SocketPair sp;
  // The peer end is closed before anything is sent, so the first splice into the socket fails with
  // EPIPE.
  sp.b.Reset();
  RecordingStarter dest(sp.a.Get());
  // The million-byte body is released only after the head is accepted, so it goes to the started
  // socket.
  dest.onStart.emplace();
  Feeder feed(R"({"content_type":"a/b","content_length":1000000,"op_result":{}})"
              "\n",
              repeat('x', 1000000), dest.onStart->get_future().share());
  auto got = payload::Relay(&dest, feed.ReadFd());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().FindErrno(), EPIPE) << got.error().Text();
  EXPECT_EQ(dest.written, 0u);  // the failure came from splice, not from Write
  // No SIGPIPE may be left pending on this thread after the failure.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(EncodeResultTest, EscapesEverythingButPrintableASCII) {
  struct Case {
    std::string_view name, in, want;
  };
  // Tab and DEL are escaped like any non-printable byte. Characters above the BMP become a
  // surrogate pair. Each invalid byte becomes one U+FFFD and decoding resumes at the next byte, so
  // an overlong pair gives two replacements and an encoded surrogate gives three.
  constexpr Case kCases[] = {
      {"ascii kept", R"({"a":"b c"})", R"({"a":"b c"})"},
      {"tab and DEL", "{\"a\":\"\t\x7f\"}", R"({"a":"\u0009\u007f"})"},
      {"two-byte", "{\"n\":\"caf\xc3\xa9\"}", R"({"n":"caf\u00e9"})"},
      {"three-byte", "{\"n\":\"\xe2\x82\xac\"}", R"({"n":"\u20ac"})"},
      {"astral pair", "{\"n\":\"\xf0\x9f\x98\x80\"}", R"({"n":"\ud83d\ude00"})"},
      {"invalid byte resumes",
       "{\"n\":\"\xff"
       "a\xc3\"}",
       R"({"n":"\ufffda\ufffd"})"},
      {"overlong", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"surrogate in utf8", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload::EncodeResult(c.in), c.want);
  }
}

}  // namespace
