/*
 * Records a handler's payload head and body bytes for tests. StartPayload must come first and only
 * once; in pipe mode it opens a pipe whose write end Fd hands to the handler, and it starts a
 * thread that appends whatever arrives to bytes_. Bytes closes that write end and joins the
 * thread, so pipe data is complete only once Bytes returns. The destructor calls Bytes so that the
 * thread is joined before the object goes away.
 */
#include "capture_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

CaptureSink::~CaptureSink() { (void)Bytes(); }

error::Result<void> CaptureSink::StartPayload(const payload::Head& head) {
  if (head_) return error::Error::Plain("capture: the head was declared twice");
  if (auto v = payload::Validate(head); !v) return v;
  head_ = head;
  if (channel_ == Channel::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return error::Error::Sys(errno).Wrap("capture: pipe");
    writeFD_ = fds[1];
    const int readFD = fds[0];
    // In pipe mode this thread is the only writer of bytes_. Callers read the buffer through
    // Bytes, which joins the thread first.
    drainer_ = std::thread([this, readFD] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(readFD, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero means every write end is closed, which happens once Bytes closes
        // writeFD_.
        if (n <= 0) break;
        bytes_.append(buf, static_cast<size_t>(n));
      }
      ::close(readFD);
    });
  }
  return error::Ok();
}

error::Result<size_t> CaptureSink::Write(std::string_view data) {
  if (!head_) return error::Error::Plain("capture: bytes before the head");
  ++writes_;
  if (channel_ == Channel::kBuffer) {
    bytes_.append(data);
  } else {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(writeFD_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error::Error::Sys(errno).Wrap("capture: write");
      done += static_cast<size_t>(n);
    }
  }
  // seen_ counts written and spliced bytes together, so afterChunk always gets the running total
  // across both paths.
  seen_ += data.size();
  if (afterChunk) afterChunk(seen_);
  return data.size();
}

void CaptureSink::CountSpliced(size_t n) {
  spliced_ += n;
  seen_ += n;
  if (afterChunk) afterChunk(seen_);
}

const std::string& CaptureSink::Bytes() {
  if (writeFD_ >= 0) {
    ::close(writeFD_);
    writeFD_ = -1;
  }
  if (drainer_.joinable()) drainer_.join();
  return bytes_;
}

}  // namespace testsupport
