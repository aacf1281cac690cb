// config: the daemon's one JSON configuration file. Every key is required and there are no
// built-in defaults. Besides checking each value, loading refuses layouts that would expose the
// thumbnail cache or the capability key to the web server or to customers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace config {

inline constexpr std::string_view kDefaultPath = "/etc/ovk/filemanagerd.conf";
// The panel's document root: nothing of ours may live below it.
inline constexpr std::string_view kPanelDocroot = "/docker/ovk/web";

struct Config {
  std::string SocketPath;
  std::string SocketGroup;
  mode_t SocketMode = 0;
  std::chrono::seconds WorkerTimeout{0};
  std::string CacheRoot;
  std::string CapabilityKeyPath;
  std::string LogLevel;
  std::vector<std::string> AllowedHomePrefixes;

  // Whether the daemon serves an account whose home is `home`: it must be absolute, clean and
  // strictly below one of the allowed prefixes.
  error::Result<void> CheckHomeAllowed(std::string_view home) const;
};

// Reads and validates the file at `path`; the first failing check is returned.
error::Result<Config> Load(std::string_view path);

// A path is clean when it equals its own lexical normalisation: no empty, "." or ".." component
// and no trailing "/" ("/" itself is clean).
bool IsClean(std::string_view path);

// True when `path` equals `prefix` or lies below it.
bool IsWithin(std::string_view path, std::string_view prefix);

}  // namespace config
