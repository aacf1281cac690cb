/*
 * Implements the preview-video op. It resolves the named path and refuses anything that is not a
 * regular file or whose leading sample is not an allow-listed video container. It then plans the
 * requested byte range against the opened file's size and streams that range through the payload
 * channel. The op result is encoded twice: first, with bytes_written still 0, as the head that
 * must precede every byte, then again after copying, with the count actually written. A 416 plan
 * sends only the head. Unlike the preview op, an unsuitable file is a coded FM_E_NO_PREVIEW error,
 * not a successful reply.
 */
#include "service/ops/previewvideo/previewvideo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fspath/path.h"
#include "fspath/root.h"
#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "service/mediakind/mediakind.h"
#include "service/ops/args.h"
#include "service/ops/root.h"
#include "service/payload/payload.h"

namespace previewvideo {
namespace {

constexpr std::string_view kNoPreview = "There is no video preview for that file.";

error::Error coded(std::string_view code, std::string message) {
  return ops::Coded(code, std::move(message));
}
error::Error coded(std::string_view code, std::string message, error::Error cause) {
  return ops::Coded(code, std::move(message), std::move(cause), /*causeInText=*/true);
}

// Holds what both encodings of the op result need. contentType views the type mediakind returned,
// and bytesWritten stays 0 until the copy has finished.
struct Result {
  download::Plan plan;
  std::string_view contentType;
  int64_t size = 0;
  int64_t bytesWritten = 0;
  bool isLink = false;
};

std::string encode(const Result& r) {
  jsonw::Writer w;
  // The fixed members tell the panel to serve the bytes inline, without content sniffing,
  // sandboxed, uncached and seekable; status, length and range come from the plan.
  w.BeginObject()
      .MemberInt("status", r.plan.status)
      .Member("content_type", r.contentType)
      .Member("disposition", "inline")
      .MemberBool("nosniff", true)
      .Member("sandbox", "sandbox")
      .Member("cache_control", "private, no-store")
      .Member("accept_ranges", "bytes")
      .MemberInt("size", r.size)
      .MemberInt("content_length", r.plan.length)
      .Member("content_range", r.plan.contentRange)
      .MemberInt("bytes_written", r.bytesWritten)
      .MemberBool("is_link", r.isLink)
      .EndObject();
  return std::move(w).Take();
}

// Reads from offset 0 with pread, retrying EINTR and continuing short reads. A file shorter than
// the sample gives a shorter buffer, which the classifier sees as it is.
error::Result<std::string> readSample(int fileFD) {
  std::string buf(mediakind::kSampleBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fileFD, buf.data() + got, buf.size() - got, int64_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return coded(ops::kIO, "That file could not be read.",
                   error::Error::Sys(errno).Wrap("previewvideo: reading the sample"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

struct Args {
  std::string path;
  std::string range;
};

class Handler final : public ops::Handler {
 public:
  // A buffer size of 0 falls back to download::kDefaultBufferBytes.
  Handler(std::string rootPath, size_t bufferBytes)
      : rootPath_(std::move(rootPath)),
        bufferBytes_(bufferBytes < 1 ? download::kDefaultBufferBytes : bufferBytes) {}

  error::Result<std::string> Run(const ctx::Context& c, std::string_view raw, payload::Reader&,
                                 payload::Starter& out) override {
    Args args;
    jsonr::Fields fields;
    fields.String("path", &args.path).String("range", &args.range);
    if (auto d = ops::DecodeArgs(raw, fields, ops::kRefuseEmptyArgs); !d) {
      return std::unexpected(std::move(d.error()));
    }
    if (args.path.empty()) return coded(ops::kBadRequest, "No file was named for preview.");

    auto root = openRoot();
    if (!root) return std::unexpected(std::move(root.error()));
    auto path = root->Resolve(args.path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!path->IsRegular()) {
      return coded(ops::kNoPreview, std::string(kNoPreview),
                   error::Error::Plain("previewvideo: not a regular file"));
    }
    auto file = path->OpenRead();
    if (!file) return std::unexpected(std::move(file.error()));
    const int fileFD = file->fd.Get();
    auto sample = readSample(fileFD);
    if (!sample) return std::unexpected(std::move(sample.error()));
    // The content type comes from the sample bytes, never from the file's name; an empty optional
    // means the container is not allow-listed.
    const auto contentType = mediakind::VideoContentType(*sample);
    if (!contentType) {
      return coded(ops::kNoPreview, std::string(kNoPreview),
                   error::Error::Plain("previewvideo: not an allow-listed video container"));
    }
    // Uses fstat on the opened descriptor, so the size used for range planning is that of the file
    // actually being read.
    struct stat st {};
    if (::fstat(fileFD, &st) != 0) {
      return coded(ops::kIO, "That file could not be read.",
                   error::Error::Sys(errno).Wrap("previewvideo: stat of the opened file"));
    }

    Result r;
    r.contentType = *contentType;
    r.size = st.st_size;
    r.isLink = path->IsLink();
    // From the raw range argument and the size, PlanRange decides the status, first byte, length
    // and Content-Range text.
    r.plan = download::PlanRange(args.range, r.size);

    // The head has to be started before any byte is written, even for a 416; its op result is the
    // encoding with bytes_written 0.
    const payload::Head head{std::string(r.contentType), r.plan.length, encode(r)};
    if (auto s = payload::Start(&out, head); !s) {
      return coded(ops::kInternal, "That video could not be delivered.", std::move(s.error()));
    }
    if (r.plan.status == 416) return encode(r);

    // Errors not of download's copy-failed kind are passed up unchanged; copy failures become
    // FM_E_IO with the cause kept in the text.
    auto copied = download::CopyRange(c, fileFD, r.plan.first, r.plan.length, out, bufferBytes_);
    if (!copied) {
      if (!copied.error().Is(download::kCopyFailedKind)) {
        return std::unexpected(std::move(copied.error()));
      }
      return coded(ops::kIO, "That file could not be read.", std::move(copied.error()));
    }
    // A copy that ends short of the planned length is an error, even though bytes have already
    // been sent.
    if (*copied != r.plan.length) {
      return coded(ops::kIO, "That file could not be read.",
                   error::Error::Plain("previewvideo: wrote " + std::to_string(*copied) + " of " +
                                       std::to_string(r.plan.length) + " bytes"));
    }
    r.bytesWritten = *copied;
    return encode(r);
  }

 private:
  error::Result<fspath::Root> openRoot() const { return ops::OpenFamilyRoot("previewvideo", rootPath_); }

  std::string rootPath_;
  size_t bufferBytes_;
};

}  // namespace

std::shared_ptr<ops::Handler> New(std::string rootPath, size_t bufferBytes) {
  return std::make_shared<Handler>(std::move(rootPath), bufferBytes);
}

}  // namespace previewvideo
