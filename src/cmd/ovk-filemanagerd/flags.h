// The daemon's command line: -config PATH and -version, written with one or two dashes, a value
// after "=" or as the next argument. Parsing stops at the first argument that is not a flag.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace cmd {

struct Flags {
  std::string configPath;
  bool version = false;
};

// Parses `args` (without the program name). On a bad flag, or -h/-help, writes the problem and
// the usage text to `diag` and returns nothing: the caller exits with status 2.
std::optional<Flags> ParseFlags(const std::vector<std::string>& args, std::FILE* diag);

}  // namespace cmd
