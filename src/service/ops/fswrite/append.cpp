// AppendStream: the chunked upload's append to its part file. The part file is only ever at the
// declared offset or at offset + chunk length: concurrent appends are serialised by a
// non-blocking exclusive flock (the loser is told to retry), and a failure after writing began
// truncates the file back before the error is returned.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>

#include "service/ops/errcode.h"
#include "service/ops/fswrite/fswrite.h"
#include "service/ops/fswrite/internal/classify.h"
#include "service/ops/fswrite/internal/sys.h"

namespace fswrite {

namespace {

using internal::classify;

constexpr size_t kCopyBuffer = 65536;
constexpr std::string_view kNotSaved = "That upload could not be saved.";
constexpr std::string_view kNotContinued = "That upload could not be continued.";

// Truncates the part back to `offset` and flushes that; errors are not reported because the
// append's own error is what the caller needs, and a failed truncate leaves the size check of the
// next chunk to notice.
void rollbackTo(int fd, int64_t offset) {
  if (::ftruncate(fd, offset) == 0) (void)::fsync(fd);
}

// Copies the source to `fd` at `offset`; returns the bytes appended.
error::Result<int64_t> appendAll(int fd, int64_t offset, payload::Reader& source) {
  const auto buf = std::make_unique<char[]>(kCopyBuffer);
  int64_t total = 0;
  while (true) {
    auto n = source.Read(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) {
      if (internal::alreadyCoded(n.error())) return n.error();
      return Error(ops::kIO, "The data being written did not arrive completely.",
                   std::move(n.error()));
    }
    if (*n > kCopyBuffer) {
      return Error(ops::kIO, "The data being written did not arrive completely.",
                   error::Error::Plain("fswrite: source overran the buffer"));
    }
    if (*n == 0) return total;
    auto written = internal::writeAll(fd, std::string_view(buf.get(), *n), offset + total);
    if (!written) return classify(std::move(written.error()), kNotSaved);
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace

error::Result<Written> AppendStream(const fspath::Path& path, int64_t offset,
                                    payload::Reader& source) {
  if (offset < 0) {
    return Error(ops::kBadRequest,
                 "That upload is not at the position this piece was sent for. Ask the server "
                 "where the upload got to and continue from there.");
  }
  if (path.IsLink()) return Error(ops::kSymlink, kNotContinued);
  if (!path.HasResolvedLeaf()) return Error(ops::kIO, "That path is no longer open.");
  if (!path.IsRegular()) return Error(ops::kUnsupportedType, kNotContinued);

  auto part = internal::reopenPinnedFD(path.FD(), O_WRONLY | O_CLOEXEC);
  if (!part) return classify(std::move(part.error()), kNotSaved);
  // Held until the descriptor closes on the way out.
  if (::flock(part->Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error(ops::kRace,
                   "Another piece of that upload is still being saved. Please try again.");
    }
    return classify(error::Error::Sys(errno), kNotSaved);
  }
  auto before = internal::statFD(part->Get());
  if (!before) return classify(std::move(before.error()), kNotSaved);
  if (before->st_size != offset) return OffsetMismatch(before->st_size, offset);

  auto appended = appendAll(part->Get(), offset, source);
  if (!appended) {
    rollbackTo(part->Get(), offset);
    return appended.error();
  }
  if (::fsync(part->Get()) != 0) {
    auto err = classify(error::Error::Sys(errno), kNotSaved);
    rollbackTo(part->Get(), offset);
    return err;
  }
  auto after = internal::statFD(part->Get());
  if (!after) {
    rollbackTo(part->Get(), offset);
    return classify(std::move(after.error()), kNotSaved);
  }
  if (after->st_size != offset + *appended) {
    auto cause = error::Error::Plain("fswrite: appended " + std::to_string(*appended) +
                                     " bytes at offset " + std::to_string(offset) +
                                     " but the file is " + std::to_string(after->st_size) +
                                     " bytes");
    rollbackTo(part->Get(), offset);
    return Error(ops::kIO, "That upload could not be saved completely. Please try again.",
                 std::move(cause));
  }
  return Written{*appended, *after};
}

}  // namespace fswrite
