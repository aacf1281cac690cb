// testsupport::CaptureSink: a payload-out sink for handler tests. It records the declared head
// and every byte of the response, either from Write (buffer channel) or through a real pipe that
// a handler may splice into (pipe channel; a thread drains it). Hooks let a test act at a chosen
// moment of the copy, for example truncate the file being sent.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error/error.h"
#include "service/payload/payload.h"

namespace testsupport {

class CaptureSink final : public payload::Starter {
 public:
  enum class Channel { kBuffer, kPipe };
  explicit CaptureSink(Channel channel = Channel::kBuffer) : channel_(channel) {}
  ~CaptureSink() override;
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  error::Result<void> StartPayload(const payload::Head& head) override;
  error::Result<size_t> Write(std::string_view data) override;
  int Fd() const override { return head_ && channel_ == Channel::kPipe ? writeFD_ : -1; }
  std::string TypeName() const override { return "*testsupport.CaptureSink"; }
  void CountSpliced(size_t n) override;

  // Ends the pipe (if any) and returns every byte received.
  const std::string& Bytes();
  const std::optional<payload::Head>& Head() const { return head_; }
  size_t Spliced() const { return spliced_; }
  size_t Writes() const { return writes_; }

  // Called after each Write and each reported splice with the bytes seen so far.
  std::function<void(size_t)> afterChunk;

 private:
  Channel channel_;
  std::optional<payload::Head> head_;
  std::string bytes_;
  int writeFD_ = -1;
  std::thread drainer_;
  size_t spliced_ = 0;
  size_t writes_ = 0;
  size_t seen_ = 0;
};

}  // namespace testsupport
