// Byte streams of one request: the payload a worker reads (descriptor 3 in the worker, the rest of
// the HTTP body in the daemon) and the byte response it writes (descriptor 4, the HTTP response).
// A stream that is backed by one descriptor says so (Fd), so that copies between descriptors can
// use splice(2) instead of a user-space buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace payload {

struct Head;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means end of stream.
  virtual error::Result<size_t> Read(std::span<char> buf) = 0;
  // The descriptor the bytes come straight from, or -1. A caller that splices from it must not
  // mix that with Read on the same stream.
  virtual int Fd() const { return -1; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails; the count is what was written.
  virtual error::Result<size_t> Write(std::string_view data) = 0;
  // The descriptor the bytes go straight to, or -1; see Reader::Fd.
  virtual int Fd() const { return -1; }
  // The dynamic type's name, for the "(%T)" of error texts.
  virtual std::string TypeName() const = 0;
};

// A byte sink that carries a head: every payload-out sink (Part of the framing contract: the
// head is declared before the first byte).
class Starter : public Writer {
 public:
  virtual error::Result<void> StartPayload(const Head& head) = 0;
  // Bytes spliced straight to Fd() by a caller are reported here, so the sink's count stays true.
  virtual void CountSpliced(size_t) {}
};

// An empty stream.
class EmptyReader final : public Reader {
 public:
  error::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

// A stream over bytes held in memory.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  error::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = buf.size() < data_.size() ? buf.size() : data_.size();
    data_.copy(buf.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace payload
