/*
 * Gives spawner and dispatch tests ways to observe side effects. LogCapture points a DEBUG logger
 * at a memory file and parses its lines back as JSON records. RecordingSink keeps a declared head
 * and the bytes written after it. Three free functions inspect descriptors, children and /proc
 * states.
 */
#include "spawn_support.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

LogCapture::LogCapture() {
  fd_ = ::memfd_create("ovk-test-log", MFD_CLOEXEC);
  if (fd_ < 0) std::abort();
  logger_ = std::make_shared<logging::Logger>(fd_, logging::Level::Debug);
}

LogCapture::~LogCapture() {
  logger_.reset();
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    // pread at an advancing offset reads from the start without touching the descriptor's file
    // offset, and stops at end of file or on error.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

std::vector<boost::json::object> LogCapture::Records() const {
  std::vector<boost::json::object> out;
  std::istringstream in(Text());
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.get_object());
  }
  return out;
}

std::vector<boost::json::object> LogCapture::WithMsg(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (auto& r : Records()) {
    const auto* m = r.if_contains("msg");
    if (m != nullptr && m->is_string() && m->get_string() == msg) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> LogCapture::AttrKeys(const boost::json::object& record) {
  std::vector<std::string> keys;
  for (const auto& kv : record) {
    if (kv.key() == "time" || kv.key() == "level" || kv.key() == "msg") continue;
    keys.emplace_back(kv.key());
  }
  return keys;
}

error::Result<void> RecordingSink::StartPayload(const payload::Head& head) {
  if (head_) return error::Error::Plain("testsupport: head declared twice");
  head_ = head;
  return error::Ok();
}

error::Result<size_t> RecordingSink::Write(std::string_view data) {
  if (!head_) return error::Error::Plain("testsupport: bytes before the head");
  bytes_.append(data);
  return data.size();
}

int OpenFdCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // opendir holds a descriptor of its own during the count: with only 0, 1 and 2 open, four
  // entries are listed and 3 is returned.
  return n - 1;  // the directory's own descriptor
}

bool HasChildren() {
  siginfo_t info{};
  // WNOHANG keeps this from blocking and WNOWAIT leaves any exited child unreaped; with no child
  // at all waitid fails.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

char ProcessState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The letter sits two past the last ')', because the command name may itself hold ')' or spaces:
  // in "12 (a) b) S 1" it is 'S'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace testsupport
