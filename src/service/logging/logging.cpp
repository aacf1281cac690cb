/*
 * Builds each log record as one JSON line and writes it to a borrowed descriptor. Logger::New maps
 * a level word to a Level, and Log and the level helpers all funnel into LogList. LogList drops
 * records below the logger's level, stamps the time through FormatTime, and appends the attributes
 * in order through Value::AppendJSON. It then writes the finished line under the mutex.
 */
#include "service/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "jsonw/jsonw.h"

namespace logging {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // This is reached only for a Level value outside the four named ones.
  return "INFO";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write, or a failure other than EINTR, abandons the rest of the line without
    // retrying.
    if (n <= 0) return;  // nowhere left to report a failing log
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Value::AppendJSON(std::string& out) const {
  if (const auto* s = std::get_if<std::string>(&v_)) {
    jsonw::AppendString(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&v_)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v_)) {
    out += std::to_string(*u);
  } else {
    // bool is the only alternative left in the variant, so std::get cannot throw here.
    out += std::get<bool>(v_) ? "true" : "false";
  }
}

error::Result<std::shared_ptr<Logger>> Logger::New(int fd, std::string_view levelWord) {
  const std::string word = lower(levelWord);
  Level level;
  if (word == "debug") {
    level = Level::Debug;
  } else if (word == "info") {
    level = Level::Info;
  } else if (word == "warn" || word == "warning") {
    level = Level::Warn;
  } else if (word == "error") {
    level = Level::Error;
  } else {
    return error::Error::Plain("logging: unknown log level " + error::Quote(levelWord) +
                               " (want debug, info, warn or error)");
  }
  return std::make_shared<Logger>(fd, level);
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) {
  LogList(level, msg, attrs.begin(), attrs.size());
}

void Logger::LogList(Level level, std::string_view msg, const Attr* attrs, size_t count) {
  if (!Enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string line;
  line.reserve(160);
  line += "{\"time\":";
  jsonw::AppendString(line, FormatTime(nanos));
  line += ",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  jsonw::AppendString(line, msg);
  for (size_t i = 0; i < count; ++i) {
    line.push_back(',');
    jsonw::AppendString(line, attrs[i].key);
    line.push_back(':');
    attrs[i].value.AppendJSON(line);
  }
  line += "}\n";
  // The lock covers only the write, after the line is fully built, so formatting runs concurrently
  // while each line still goes out whole.
  std::lock_guard lock(mu_);
  writeAll(fd_, line);
}

std::shared_ptr<Logger> Default() {
  static const std::shared_ptr<Logger> logger = std::make_shared<Logger>(2, Level::Info);
  return logger;
}

std::string FormatTime(int64_t unixNanos) {
  time_t secs = static_cast<time_t>(unixNanos / 1000000000);
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
  // example, -1500000000 ns gives secs -1 and frac -500000000, which are adjusted to secs -2 and
  // frac 500000000.
  int64_t frac = unixNanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char fbuf[16];
    std::snprintf(fbuf, sizeof fbuf, ".%09lld", static_cast<long long>(frac));
    std::string f(fbuf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    // An offset of 19800 seconds prints +05:30; a negative offset prints its absolute value after
    // a minus sign.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace logging
