// logging: the daemon's structured log. One JSON object per line, written to a descriptor
// (standard error in the daemon): "time" (RFC 3339, nanoseconds, local zone offset), "level",
// "msg", then the record's attributes in the order given. Records below the level are dropped.
// Lines are written whole under a lock, so threads never interleave within a line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.h"

namespace logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value: text, a number, a flag, or an error (written as its text).
class Value {
 public:
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(static_cast<int64_t>(n)) {}
  Value(long n) : v_(static_cast<int64_t>(n)) {}
  Value(long long n) : v_(static_cast<int64_t>(n)) {}
  Value(unsigned n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}
  Value(const error::Error& e) : v_(e.Text()) {}

  void AppendJSON(std::string& out) const;

 private:
  std::variant<std::string, int64_t, uint64_t, bool> v_;
};

struct Attr {
  std::string_view key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  // A logger writing to `fd` (borrowed) at the level named by `levelWord` (debug, info, warn or
  // warning, error; any letter case).
  static error::Result<std::shared_ptr<Logger>> New(int fd, std::string_view levelWord);
  Logger(int fd, Level level) : fd_(fd), level_(level) {}

  bool Enabled(Level level) const { return level >= level_; }
  void Log(Level level, std::string_view msg, Attrs attrs = {});
  void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::Error, msg, attrs); }

  // Writes a record built by the caller (attributes decided at run time).
  void LogList(Level level, std::string_view msg, const Attr* attrs, size_t count);

 private:
  int fd_;
  Level level_;
  std::mutex mu_;
};

// The process-wide default logger: standard error, level INFO.
std::shared_ptr<Logger> Default();

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the local zone offset.
std::string FormatTime(int64_t unixNanos);

}  // namespace logging
