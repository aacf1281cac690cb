/*
 * Reads account files whole and scans them line by line. readFile loads a file under a size cap,
 * eachEntry splits each entry line into colon-separated fields and hands them to a callback until
 * it returns true, the lookups stop at the first name match, and ReadGroups collects every entry.
 * Ids stay as text; ParseUint32 is the separate numeric check.
 */
#include "etcdb/etcdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fd/unique_fd.h"

namespace etcdb {
namespace {

// Account files are small; anything past this is not an account file we should trust.
constexpr size_t kMaxFileBytes = 64 << 20;

error::Result<std::string> readFile(std::string_view path) {
  const std::string p(path);
  fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return error::Error::Sys(errno).Wrap("open " + p);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.Get(), buf, sizeof buf);
    // An interrupted read is retried; any other failure becomes a Sys error wrapped with the path.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::Sys(errno).Wrap("read " + p);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each append, so reading stops as soon as the total first passes the cap.
    if (data.size() > kMaxFileBytes) return error::Error::Plain("read " + p + ": file too large");
  }
  return data;
}

std::vector<std::string_view> split(std::string_view s, char sep, size_t maxParts) {
  std::vector<std::string_view> parts;
  // At most maxParts parts, the last keeping the rest with its separators: split("a:b:c", ':', 2)
  // gives "a" and "b:c".
  while (parts.size() + 1 < maxParts) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  parts.push_back(s);
  return parts;
}

// Calls `fn` with the fields of every entry line (comments, blanks and NIS lines skipped) until it
// returns true.
template <class Fn>
void eachEntry(std::string_view data, size_t maxParts, size_t minParts, Fn fn) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Lines starting with '+' or '-' are NIS entries and are skipped like comments.
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    auto parts = split(line, ':', maxParts);
    // Lines with too few fields are skipped silently, not reported.
    if (parts.size() < minParts) continue;
    if (fn(parts)) return;
  }
}

Group toGroup(const std::vector<std::string_view>& parts) {
  // Fields 0, 2 and 3 are name, gid and member list; field 1 is ignored.
  Group g{std::string(parts[0]), std::string(parts[2]), {}};
  if (!parts[3].empty()) {
    for (std::string_view m : split(parts[3], ',', SIZE_MAX)) {
      // Empty members are dropped: "wheel:x:10:alice,,bob" gives alice and bob.
      if (!m.empty()) g.Members.emplace_back(m);
    }
  }
  return g;
}

}  // namespace

error::Result<User> LookupUser(std::string_view name, std::string_view path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  std::optional<User> found;
  // At most 7 fields, so the last keeps any colons; at least 6 are needed, so a line lacking its
  // last field is still read, with field 5 taken as the home.
  eachEntry(*data, 7, 6, [&](const std::vector<std::string_view>& p) {
    if (p[0] != name) return false;
    found = User{std::string(p[0]), std::string(p[2]), std::string(p[3]), std::string(p[5])};
    return true;
  });
  if (!found) return error::Error::Plain("user: unknown user " + std::string(name));
  return std::move(*found);
}

error::Result<Group> LookupGroup(std::string_view name, std::string_view path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  std::optional<Group> found;
  eachEntry(*data, 4, 4, [&](const std::vector<std::string_view>& p) {
    if (p[0] != name) return false;
    found = toGroup(p);
    return true;
  });
  if (!found) return error::Error::Plain("group: unknown group " + std::string(name));
  return std::move(*found);
}

error::Result<std::vector<Group>> ReadGroups(std::string_view path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<Group> groups;
  eachEntry(*data, 4, 4, [&](const std::vector<std::string_view>& p) {
    groups.push_back(toGroup(p));
    return false;
  });
  return groups;
}

bool ParseUint32(std::string_view text, uint32_t* out) {
  // More than ten digits cannot fit, and the cap keeps v far from overflowing uint64_t; leading
  // zeros are accepted, so "007" gives 7.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still exceed the range: "4294967296" is rejected here and *out is left
  // unchanged.
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace etcdb
