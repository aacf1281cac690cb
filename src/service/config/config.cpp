/*
 * Reads the daemon's JSON configuration file into a Config and refuses it at the first check that
 * fails. Load reads the whole file and decodes the named keys through jsonr. It then checks the
 * required paths, the socket mode, the worker time-out and the allowed home prefixes. Last, it
 * checks where the cache root and key file sit relative to the panel docroot and those prefixes.
 * IsClean and IsWithin are purely lexical path tests, shared with Layout::New and
 * CheckHomeAllowed; neither one touches the filesystem.
 */
#include "service/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "fd/unique_fd.h"
#include "jsonr/jsonr.h"

namespace config {
namespace {

using error::Error;
using error::Quote;

// Reads to end of file in 8192-byte chunks, retrying any read interrupted by a signal; a read
// error is returned wrapped with the path.
error::Result<std::string> readAll(const std::string& path) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return Error::Sys(errno).Wrap("open " + path);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys(errno).Wrap("read " + path);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Formats a mode as at least four octal digits for error texts, e.g. 438 as "0666".
std::string octal4(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lo", v);
  return buf;
}

// An unsigned octal number of at most 32 bits: digits 0 to 7 only, no prefix or sign.
error::Result<uint32_t> parseOctal(std::string_view s) {
  if (s.empty()) return Error::Plain("parsing " + Quote(s) + ": invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return Error::Plain("parsing " + Quote(s) + ": invalid syntax");
    // Checking after each digit stops the value before it passes 32 bits: "37777777777" is the
    // largest string accepted, and "40000000000" is out of range.
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return Error::Plain("parsing " + Quote(s) + ": value out of range");
  }
  return static_cast<uint32_t>(v);
}

// Adds the leading-slash test, which IsClean alone lacks: IsClean("a/b") is true.
bool isAbsoluteClean(std::string_view p) { return !p.empty() && p[0] == '/' && IsClean(p); }

// The placement rules shared by the cache root and the key file.
error::Result<void> checkPlacement(std::string_view key, std::string_view value,
                                   const std::vector<std::string>& prefixes,
                                   std::string_view docrootWhy, std::string_view prefixWhy) {
  // This test matches only values below the docroot followed by a slash; the prefixes use
  // IsWithin, which also matches the prefix itself.
  if (value.starts_with(std::string(kPanelDocroot) + "/")) {
    return Error::Plain("config: " + std::string(key) + " " + Quote(value) +
                        " is inside the panel docroot " + Quote(kPanelDocroot) + "; " +
                        std::string(docrootWhy));
  }
  for (const std::string& prefix : prefixes) {
    if (IsWithin(value, prefix)) {
      return Error::Plain("config: " + std::string(key) + " " + Quote(value) +
                          " is inside the customer storage prefix " + Quote(prefix) + "; " +
                          std::string(prefixWhy));
    }
  }
  return error::Ok();
}

}  // namespace

// Walks the path one component at a time after dropping one leading slash: "/a/b" and "a/b" are
// clean, while "/a//b", "/a/./b", "/a/" and "" are not.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view comp = path.substr(0, slash);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// The character right after the prefix must be a slash, so "/homes2" is not within "/homes" but
// "/homes/x" is.
bool IsWithin(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) &&
                            path[prefix.size()] == '/');
}

error::Result<Config> Load(std::string_view pathView) {
  const std::string path(pathView);
  auto data = readAll(path);
  if (!data) return std::move(data.error()).Wrap("config: cannot read " + path);

  std::string socketPath, socketGroup, cacheRoot, keyPath, logLevel;
  std::optional<std::string> socketMode;
  int64_t timeoutSeconds = 0;
  std::vector<std::string> prefixes;
  jsonr::Fields fields;
  fields.String("socket_path", &socketPath)
      .String("socket_group", &socketGroup)
      .OptionalString("socket_mode", &socketMode)
      .Int("worker_timeout_seconds", &timeoutSeconds)
      .String("cache_root", &cacheRoot)
      .String("capability_key_path", &keyPath)
      .String("log_level", &logLevel)
      .StringList("allowed_home_prefixes", &prefixes);
  auto value = jsonr::ParseFirst(*data);
  if (!value) return std::move(value.error()).Wrap("config: " + path);
  if (auto decoded = fields.Decode(*value); !decoded) {
    return std::move(decoded.error()).Wrap("config: " + path);
  }

  // The three paths share one rule: present, absolute and clean.
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"socket_path", &socketPath}, {"cache_root", &cacheRoot}, {"capability_key_path", &keyPath}};
  for (const auto& [key, given] : paths) {
    if (given->empty()) return Error::Plain("config: " + std::string(key) + " is required");
    if (!isAbsoluteClean(*given)) {
      return Error::Plain("config: " + std::string(key) + " " + Quote(*given) +
                          " must be an absolute, clean path");
    }
  }
  if (socketGroup.empty()) return Error::Plain("config: socket_group is required");
  if (logLevel.empty()) return Error::Plain("config: log_level is required");

  // socket_mode is decoded as optional and its absence is refused here. "0660" parses to 432, has
  // no 02 bit and passes; "0666" is refused as world-writable.
  if (!socketMode) return Error::Plain("config: socket_mode is required");
  auto mode = parseOctal(*socketMode);
  if (!mode) {
    return std::move(mode.error()).Wrap("config: socket_mode " + Quote(*socketMode) + " is not octal");
  }
  if ((*mode & 02) != 0) {
    return Error::Plain("config: socket_mode " + octal4(*mode) +
                        " is world-writable; every local account could then drive the daemon");
  }

  // Zero and negative values are refused; the daemon later caps very large ones.
  if (timeoutSeconds <= 0) {
    return Error::Plain(
        "config: worker_timeout_seconds must be a positive integer; an unbounded worker is a hung "
        "request nobody can see");
  }

  if (prefixes.empty()) {
    return Error::Plain(
        "config: allowed_home_prefixes must list at least one absolute prefix; an empty list is a "
        "wide-open daemon");
  }
  for (const std::string& prefix : prefixes) {
    // "/" is clean but refused as a prefix, since every absolute path lies within it.
    if (!isAbsoluteClean(prefix) || prefix == "/") {
      return Error::Plain("config: allowed_home_prefixes entry " + Quote(prefix) +
                          " must be an absolute, clean path and not /");
    }
  }

  // The cache root may not sit strictly below the docroot, nor inside or equal to any allowed
  // prefix.
  if (auto r = checkPlacement("cache_root", cacheRoot, prefixes,
                              "Apache would serve it with no authentication",
                              "it would appear in listings, count against quota and land in "
                              "account backups");
      !r) {
    return std::move(r.error());
  }
  // The daemon creates and chowns cache_root/<account> as root; with a customer storage prefix
  // below the cache root, an account named like that prefix's last component would be handed the
  // folder that holds every home.
  for (const std::string& prefix : prefixes) {
    // IsWithin also matches a prefix equal to the cache root, so that layout is refused too.
    if (IsWithin(prefix, cacheRoot)) {
      return Error::Plain("config: cache_root " + Quote(cacheRoot) +
                          " contains the customer storage prefix " + Quote(prefix) +
                          "; provisioning an account's cache folder could take over customer "
                          "storage");
    }
  }
  if (auto r = checkPlacement("capability_key_path", keyPath, prefixes,
                              "Apache would serve the capability minting key with no authentication",
                              "a customer could read the minting key and forge capabilities for "
                              "other accounts");
      !r) {
    return std::move(r.error());
  }

  Config cfg;
  cfg.SocketPath = std::move(socketPath);
  cfg.SocketGroup = std::move(socketGroup);
  cfg.SocketMode = static_cast<mode_t>(*mode);
  cfg.WorkerTimeout = std::chrono::seconds(timeoutSeconds);
  cfg.CacheRoot = std::move(cacheRoot);
  cfg.CapabilityKeyPath = std::move(keyPath);
  cfg.LogLevel = std::move(logLevel);
  cfg.AllowedHomePrefixes = std::move(prefixes);
  return cfg;
}

// The home must lie strictly below a prefix. The size test excludes equality, so with prefix
// "/homes" the home "/homes" is refused and "/homes/alice" is accepted.
error::Result<void> Config::CheckHomeAllowed(std::string_view home) const {
  if (!isAbsoluteClean(home)) {
    return Error::Plain("config: account home " + Quote(home) + " is not an absolute, clean path");
  }
  for (const std::string& prefix : AllowedHomePrefixes) {
    if (home.size() > prefix.size() && IsWithin(home, prefix)) return error::Ok();
  }
  // The error lists every allowed prefix, space-separated in brackets, e.g. "[/homes /srv/homes]".
  std::string list = "[";
  for (size_t i = 0; i < AllowedHomePrefixes.size(); ++i) {
    if (i > 0) list += " ";
    list += AllowedHomePrefixes[i];
  }
  list += "]";
  return Error::Plain("config: account home " + Quote(home) + " is not under any allowed prefix " +
                      list);
}

}  // namespace config
