/*
 * Implements the preview op. It resolves the named entry under the account root, reads a sample
 * from the start of the opened file, and lets mediakind's classifier choose text, image, video or
 * no preview. Folders, non-regular entries, oversized images and unrecognised content all return a
 * successful "none" object with a reason. Bad arguments, resolution failures and read failures
 * return coded errors. A text preview rereads the file from offset zero up to the text limit and
 * carries the bytes base64-encoded, trimmed at a character boundary when the file was cut.
 */
#include "service/ops/preview/preview.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fspath/display.h"
#include "fspath/path.h"
#include "fspath/root.h"
#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "service/mediakind/mediakind.h"
#include "service/ops/args.h"
#include "service/ops/root.h"

namespace preview {
namespace {

error::Error coded(std::string_view code, std::string message) {
  return ops::Coded(code, std::move(message));
}
// This overload always appends the cause's text, following the family's rule of showing the
// technical cause.
error::Error coded(std::string_view code, std::string message, error::Error cause) {
  return ops::Coded(code, std::move(message), std::move(cause), /*causeInText=*/true);
}

error::Error readFailed(int err) {
  return coded(ops::kIO, "That file could not be read.",
               error::Error::Sys(err).Wrap("preview: reading the file"));
}

// Reads up to `want` bytes from `offset`; a shorter file gives fewer.
error::Result<std::string> readUpTo(int fileFD, int64_t offset, size_t want) {
  // pread leaves the descriptor's offset untouched, so the sample read and the later text read can
  // both start at 0 on the same descriptor. Short reads are continued and EINTR is retried. A zero
  // return ends the loop early, and the buffer is shrunk to what arrived.
  std::string buf(want, '\0');
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fileFD, buf.data() + got, want - got, offset + int64_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailed(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 input bytes plus a terminating
  // NUL, hence the +1. It returns the length without the NUL, which the resize drops: for 5 bytes,
  // 4 * 2 + 1 = 9 are allocated and 8 are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class Handler final : public ops::Handler {
 public:
  explicit Handler(std::string rootPath) : rootPath_(std::move(rootPath)) {}

  error::Result<std::string> Run(const ctx::Context& c, std::string_view raw, payload::Reader&,
                                 payload::Starter&) override {
    std::string pathToken;
    jsonr::Fields fields;
    fields.String("path", &pathToken);
    if (auto d = ops::DecodeArgs(raw, fields, ops::kRefuseEmptyArgs); !d) {
      return std::unexpected(std::move(d.error()));
    }
    if (pathToken.empty()) return coded(ops::kBadRequest, "No file was named for preview.");
    // Cancellation is checked once, after the cheap argument checks and before any file system
    // work.
    if (c.Done()) return c.Err();

    auto root = openRoot();
    if (!root) return std::unexpected(std::move(root.error()));
    auto path = root->Resolve(pathToken);
    if (!path) return std::unexpected(std::move(path.error()));
    // Taken before any branch, so every reply, including the "none" ones, reports whether the
    // named path was a link.
    const bool isLink = path->IsLink();
    if (path->IsDir()) return none("That is a folder, not a file.", isLink);
    if (!path->IsRegular()) return none("That is not a file that can be previewed.", isLink);

    auto file = path->OpenRead();
    if (!file) return std::unexpected(std::move(file.error()));
    // Only these first kSampleBytes decide the kind; the file's name plays no part.
    auto sample = readUpTo(file->fd.Get(), 0, mediakind::kSampleBytes);
    if (!sample) return std::unexpected(std::move(sample.error()));

    // The size comes from the resolved path's stat record. Only images are limited by size here; a
    // video answers with its kind alone.
    const int64_t size = path->Stat().st_size;
    switch (mediakind::Classify(*sample)) {
      case mediakind::Kind::kText:
        return text(file->fd.Get(), size, isLink);
      case mediakind::Kind::kImage:
        if (size > kMaxImageBytes) return none("That image is too large to preview.", isLink);
        return kind("image", isLink);
      case mediakind::Kind::kVideo:
        return kind("video", isLink);
      case mediakind::Kind::kNone:
        break;
    }
    return none("No preview is available for this file.", isLink);
  }

 private:
  error::Result<fspath::Root> openRoot() const { return ops::OpenFamilyRoot("preview", rootPath_); }

  static std::string kind(std::string_view word, bool isLink) {
    jsonw::Writer w;
    w.BeginObject().Member("kind", word).MemberBool("is_link", isLink).EndObject();
    return std::move(w).Take();
  }

  static std::string none(std::string_view reason, bool isLink) {
    jsonw::Writer w;
    w.BeginObject().Member("kind", "none").Member("reason", reason).MemberBool("is_link", isLink);
    w.EndObject();
    return std::move(w).Take();
  }

  static error::Result<std::string> text(int fileFD, int64_t size, bool isLink) {
    // Negative sizes clamp to 0. A 300000-byte file gives want = 262144 and truncated = true. A
    // 1000-byte file is read whole and never trimmed, so an incomplete character at its end shows
    // only as utf8_valid false.
    const int64_t want = std::clamp<int64_t>(size, 0, kMaxTextBytes);
    const bool truncated = size > kMaxTextBytes;
    auto bytes = readUpTo(fileFD, 0, static_cast<size_t>(want));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string_view shown =
        truncated ? TrimIncompleteRune(*bytes) : std::string_view(*bytes);

    jsonw::Writer w;
    w.BeginObject().Member("kind", "text").Key("text").BeginObject();
    w.Member("content_b64", base64(shown))
        .MemberInt("size", size)
        .MemberBool("truncated", truncated)
        .MemberBool("utf8_valid", fspath::IsUTF8(shown))
        .EndObject();
    w.MemberBool("is_link", isLink).EndObject();
    return std::move(w).Take();
  }

  std::string rootPath_;
};

}  // namespace

std::shared_ptr<ops::Handler> New(std::string rootPath) {
  return std::make_shared<Handler>(std::move(rootPath));
}

// Walks back over at most the last 4 bytes. An ASCII byte ends the search at once, and
// continuation bytes are stepped over. The first lead byte found gives the length its sequence
// needs; if fewer bytes remain from it to the end, the text is cut just before it. Example: a text
// ending in E2 82 steps over 82 and finds E2, which needs 3 bytes with only 2 present, so both are
// dropped. A byte that is neither continuation nor valid lead leaves the text unchanged, as does
// finding no lead byte at all.
std::string_view TrimIncompleteRune(std::string_view text) {
  const size_t stop = text.size() >= 4 ? text.size() - 4 : 0;
  for (size_t i = text.size(); i > stop; --i) {
    const auto b = static_cast<unsigned char>(text[i - 1]);
    if (b < 0x80) return text;
    if (b <= 0xbf) continue;  // a continuation byte: its lead byte is further back
    size_t need = 0;
    if ((b & 0xe0) == 0xc0) need = 2;
    if ((b & 0xf0) == 0xe0) need = 3;
    if ((b & 0xf8) == 0xf0) need = 4;
    if (need == 0) return text;
    if (text.size() - (i - 1) < need) return text.substr(0, i - 1);
    return text;
  }
  return text;
}

}  // namespace preview
