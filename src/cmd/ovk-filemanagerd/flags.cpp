/*
 * Parses the daemon's arguments by hand into Flags, starting from the default config path. The
 * loop stops at the first argument that is not a flag, or at "--". Each recognized name updates
 * Flags. An unknown name, bad syntax, a missing value or a bad boolean goes through fail, which
 * prints the problem and the usage to diag and yields nothing. -h and -help print only the usage
 * and also yield nothing.
 */
#include "cmd/ovk-filemanagerd/flags.h"

#include <string_view>

#include "service/config/config.h"

namespace cmd {
namespace {

void usage(std::FILE* diag) {
  std::fprintf(diag,
               "Usage of ovk-filemanagerd:\n"
               "  -config string\n"
               "    \tpath to the daemon configuration file (default \"%s\")\n"
               "  -version\n"
               "    \tprint the version and exit\n",
               std::string(config::kDefaultPath).c_str());
}

// Takes only these six spellings each; anything else, such as "yes" or an empty value, is nullopt.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::optional<Flags> fail(std::FILE* diag, const std::string& problem) {
  std::fprintf(diag, "%s\n", problem.c_str());
  usage(diag);
  return std::nullopt;
}

}  // namespace

std::optional<Flags> ParseFlags(const std::vector<std::string>& args, std::FILE* diag) {
  Flags flags;
  flags.configPath = std::string(config::kDefaultPath);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing, leaving it and later
    // arguments unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(diag, "bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      usage(diag);
      return std::nullopt;
    }
    if (name == "version") {
      // -version never consumes the next argument: "-version false" sets version true, then
      // parsing stops at "false".
      if (!value) {
        flags.version = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        return fail(diag, "invalid boolean value \"" + std::string(*value) +
                              "\" for -version: parse error");
      }
      flags.version = *b;
      continue;
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return fail(diag, "flag needs an argument: -config");
        value = args[++i];
      }
      flags.configPath = std::string(*value);
      continue;
    }
    return fail(diag, "flag provided but not defined: -" + std::string(name));
  }
  return flags;
}

}  // namespace cmd
