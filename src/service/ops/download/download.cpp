/*
 * Serves a file download as a payload stream plus a JSON result. Handler::Run decodes the path and
 * range, resolves the path under the family root, and requires a regular file. It then opens and
 * stats the file, plans a 200, 206 or 416 answer through PlanRange, and starts the payload with a
 * head carrying that plan. Finally CopyRange moves the bytes, by splice when possible and
 * otherwise by pread and write through a buffer.
 */
#include "service/ops/download/download.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "fspath/path.h"
#include "fspath/root.h"
#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "service/httprange/httprange.h"
#include "service/ops/args.h"
#include "service/ops/root.h"
#include "service/payload/payload.h"

namespace download {
namespace {

constexpr std::string_view kContentType = "application/octet-stream";
// One splice moves at most this much: the size of the pipe buffer the worker asks for.
constexpr size_t kSpliceStepBytes = size_t{1} << 20;

// The kind tag lets Run tell copy failures, reported as an unreadable file, from other errors such
// as cancellation, which pass through unchanged.
error::Error copyFailed(std::string_view what, int err) {
  return error::Error::Plain("download: " + std::string(what))
      .WithCause(error::Error::Sys(err))
      .WithKind(std::string(kCopyFailedKind));
}

// A file name that can travel in a Content-Disposition header: control bytes become "_".
std::string headerSafeName(std::string name) {
  for (char& c : name) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes and DEL are replaced one for one, so the name keeps its length; all other
    // bytes, UTF-8 included, pass through.
    if (b < 0x20 || b == 0x7f) c = '_';
  }
  return name;
}

struct Result {
  Plan plan;
  std::string filename;
  int64_t size = 0;
  int64_t bytesWritten = 0;
  bool isLink = false;
};

// This is also encoded into the payload head before copying, while bytes_written is still 0; the
// final result repeats it with the copied count.
std::string encode(const Result& r) {
  jsonw::Writer w;
  w.BeginObject()
      .MemberInt("status", r.plan.status)
      .Member("content_type", kContentType)
      .Member("disposition", "attachment")
      .MemberBool("nosniff", true)
      .Member("cache_control", "private, no-store")
      .Member("accept_ranges", "bytes")
      .Member("filename", r.filename)
      .MemberInt("size", r.size)
      .MemberInt("content_length", r.plan.length)
      .Member("content_range", r.plan.contentRange)
      .MemberInt("bytes_written", r.bytesWritten)
      .MemberBool("is_link", r.isLink)
      .EndObject();
  return std::move(w).Take();
}

// Moves the range straight from the page cache into the pipe. nullopt, with nothing moved, when
// the kernel cannot splice from this file or into this descriptor.
error::Result<std::optional<int64_t>> spliceRange(const ctx::Context& c, int fileFD, int64_t first,
                                                  int64_t length, payload::Starter& out) {
  const int pipeFD = out.Fd();
  // A bigger pipe means fewer wake-ups on both ends. Only a hint: an account over its pipe
  // allowance keeps the default size and the copy is merely slower.
  (void)::fcntl(pipeFD, F_SETPIPE_SZ, static_cast<int>(kSpliceStepBytes));
  // splice advances this offset itself and leaves the descriptor's own file position untouched.
  loff_t offset = first;
  int64_t moved = 0;
  while (moved < length) {
    // Cancellation is checked before each step, so a long copy stops within one step of at most
    // kSpliceStepBytes.
    if (c.Done()) return c.Err();
    const size_t step =
        static_cast<size_t>(std::min<int64_t>(length - moved, int64_t{kSpliceStepBytes}));
    const ssize_t n =
        ::splice(fileFD, &offset, pipeFD, nullptr, step, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n > 0) {
      out.CountSpliced(static_cast<size_t>(n));
      moved += n;
      continue;
    }
    // A short file ends the loop, and Run compares the count against the planned length.
    if (n == 0) break;  // the file ended early
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {  // a non-blocking channel: wait until the reader makes room
      pollfd p{pipeFD, POLLOUT, 0};
      // poll waits with no timeout, and an interrupted poll simply retries the splice.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR)
        return copyFailed("waiting for the channel", errno);
      continue;
    }
    // Falling back is allowed only before any byte has moved, because the buffered copy restarts
    // at first and would duplicate bytes already in the pipe.
    if (moved == 0 && (err == EINVAL || err == ENOSYS)) return std::optional<int64_t>();
    return copyFailed("splicing the file into the payload channel", err);
  }
  return std::optional<int64_t>(moved);
}

error::Result<int64_t> copyThroughBuffer(const ctx::Context& c, int fileFD, int64_t first,
                                         int64_t length, payload::Starter& out,
                                         size_t bufferBytes) {
  auto buf = std::make_unique_for_overwrite<char[]>(bufferBytes);
  int64_t copied = 0;
  while (copied < length) {
    if (c.Done()) return c.Err();
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(length - copied, int64_t(bufferBytes)));
    // pread reads at an explicit offset, so the descriptor's position is neither used nor moved.
    const ssize_t n = ::pread(fileFD, buf.get(), want, first + copied);
    if (n < 0) {
      if (errno == EINTR) continue;
      return copyFailed("reading the file", errno);
    }
    if (n == 0) break;  // the file ended early
    auto w = out.Write(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (!w) {
      return error::Error::Plain("download: writing the payload")
          .WithCause(std::move(w.error()))
          .WithKind(std::string(kCopyFailedKind));
    }
    copied += n;
  }
  return copied;
}

struct Args {
  std::string path;
  std::string range;
};

class Handler final : public ops::Handler {
 public:
  // A zero buffer size falls back to kDefaultBufferBytes; CopyRange repeats the same guard for
  // direct callers.
  Handler(std::string rootPath, size_t bufferBytes)
      : rootPath_(std::move(rootPath)),
        bufferBytes_(bufferBytes < 1 ? kDefaultBufferBytes : bufferBytes) {}

  error::Result<std::string> Run(const ctx::Context& c, std::string_view raw, payload::Reader&,
                                 payload::Starter& out) override {
    Args args;
    jsonr::Fields fields;
    fields.String("path", &args.path).String("range", &args.range);
    if (auto d = ops::DecodeArgs(raw, fields, ops::kRefuseEmptyArgs); !d) {
      return std::unexpected(std::move(d.error()));
    }
    if (args.path.empty()) return ops::Coded(ops::kBadRequest, "No file was named for download.");

    auto root = openRoot();
    if (!root) return std::unexpected(std::move(root.error()));
    auto path = root->Resolve(args.path);
    if (!path) return std::unexpected(std::move(path.error()));
    // Directories and other non-regular entries are refused as not found before any open.
    if (!path->IsRegular()) {
      return ops::Coded(ops::kNotFound, "That is not a file that can be downloaded.");
    }
    auto file = path->OpenRead();
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat st {};
    if (::fstat(file->fd.Get(), &st) != 0) {
      return ops::Coded(ops::kIO, "That file could not be read.",
                        error::Error::Sys(errno).Wrap("download: stat of the opened file"));
    }

    Result r;
    r.filename = headerSafeName(path->Display());
    // The size comes from fstat of the opened descriptor, so range planning uses the file actually
    // being read.
    r.size = st.st_size;
    r.isLink = path->IsLink();
    r.plan = PlanRange(args.range, r.size);

    // The head must precede any body byte. Its content length is the planned length: the whole
    // size for 200 and zero for 416.
    const payload::Head head{std::string(kContentType), r.plan.length, encode(r)};
    if (auto s = payload::Start(&out, head); !s) {
      return ops::Coded(ops::kInternal, "The download could not be delivered.",
                        std::move(s.error()));
    }
    // A 416 answer has no body, so no copy is attempted.
    if (r.plan.status == 416) return encode(r);

    auto copied = CopyRange(c, file->fd.Get(), r.plan.first, r.plan.length, out, bufferBytes_);
    if (!copied) {
      // Cancellation and other untagged errors are returned unchanged.
      if (!copied.error().Is(kCopyFailedKind)) return std::unexpected(std::move(copied.error()));
      return ops::Coded(ops::kIO, "That file could not be read.", std::move(copied.error()));
    }
    // A file that shrank after fstat is caught here: fewer bytes than the head promised become an
    // I/O error.
    if (*copied != r.plan.length) {
      return ops::Coded(ops::kIO, "That file could not be read completely.",
                        error::Error::Plain("download: wrote " + std::to_string(*copied) + " of " +
                                            std::to_string(r.plan.length) + " bytes"));
    }
    r.bytesWritten = *copied;
    return encode(r);
  }

 private:
  error::Result<fspath::Root> openRoot() const { return ops::OpenFamilyRoot("download", rootPath_); }

  std::string rootPath_;
  size_t bufferBytes_;
};

}  // namespace

std::shared_ptr<ops::Handler> New(std::string rootPath, size_t bufferBytes) {
  return std::make_shared<Handler>(std::move(rootPath), bufferBytes);
}

Plan PlanRange(std::string_view rangeHeader, int64_t size) {
  const httprange::Range r = httprange::Parse(rangeHeader, size);
  switch (r.outcome) {
    case httprange::Outcome::kOne:
      // Example: "bytes=0-99" on a 1000-byte file gives 206, first 0, length 100 and "bytes
      // 0-99/1000".
      return {206, r.first, r.length, httprange::ContentRange(r.first, r.length, size)};
    case httprange::Outcome::kUnsatisfiable:
    case httprange::Outcome::kSeveral:
      return {416, 0, 0, httprange::Unsatisfied(size)};
    case httprange::Outcome::kNoRange:
    case httprange::Outcome::kIgnored:
      break;
  }
  // No range, or a malformed one, serves the whole file with an empty Content-Range.
  return {200, 0, size, ""};
}

error::Result<int64_t> CopyRange(const ctx::Context& c, int fileFD, int64_t first, int64_t length,
                                 payload::Starter& out, size_t bufferBytes) {
  // A zero or negative length copies nothing and reports 0.
  if (length <= 0) return int64_t{0};
  if (c.Done()) return c.Err();
  if (bufferBytes < 1) bufferBytes = kDefaultBufferBytes;
  // Splice is tried only when the payload exposes a descriptor that is not negative.
  if (out.Fd() >= 0) {
    auto spliced = spliceRange(c, fileFD, first, length, out);
    if (!spliced) return std::unexpected(std::move(spliced.error()));
    // A nullopt here means the kernel refused splicing before any byte moved, so the buffered copy
    // starts from the beginning of the range.
    if (spliced->has_value()) return **spliced;
  }
  return copyThroughBuffer(c, fileFD, first, length, out, bufferBytes);
}

}  // namespace download
