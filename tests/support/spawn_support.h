// testsupport helpers for the spawner, dispatch and provisioning tests: a logger whose records
// can be read back, a byte-response sink that records, and oracles for leaked descriptors,
// unreaped children and processes that should be gone.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/logging/logging.h"
#include "service/payload/payload.h"

namespace testsupport {

// A logger at DEBUG level writing into a memory file; Records() parses every line written so far.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::shared_ptr<logging::Logger>& Logger() const { return logger_; }
  std::string Text() const;
  std::vector<boost::json::object> Records() const;
  // The records whose "msg" is `msg`.
  std::vector<boost::json::object> WithMsg(std::string_view msg) const;
  // The attribute keys of a record after "time", "level" and "msg", in order.
  static std::vector<std::string> AttrKeys(const boost::json::object& record);

 private:
  int fd_ = -1;
  std::shared_ptr<logging::Logger> logger_;
};

// A byte-response sink that records the declared head and every byte written.
class RecordingSink final : public payload::Starter {
 public:
  error::Result<void> StartPayload(const payload::Head& head) override;
  error::Result<size_t> Write(std::string_view data) override;
  std::string TypeName() const override { return "*testsupport.RecordingSink"; }
  const std::optional<payload::Head>& Head() const { return head_; }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::optional<payload::Head> head_;
  std::string bytes_;
};

// The number of descriptors this process has open.
int OpenFdCount();
// Whether this process has a child, exited or not, that nobody has reaped.
bool HasChildren();
// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
char ProcessState(int pid);

}  // namespace testsupport
