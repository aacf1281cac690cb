// options: the command line of one ovk-fmctl subcommand. Options are long only, written
// "--name value" or "--name=value"; flags take no value. Each subcommand declares its options
// once, and its --help is generated from the same table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace fmctl {

struct OptionSpec {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // the value's placeholder in the help; empty for a flag
  std::string_view help;
  bool repeatable = false;  // values of every occurrence are kept, in order
};

class Options {
 public:
  // Parses `args` (after the subcommand's name) against `specs`.
  static error::Result<Options> Parse(const std::vector<OptionSpec>& specs,
                                      const std::vector<std::string_view>& args);

  bool Has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
  // The (last) value of an option, if it was given.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of a repeatable option, in order.
  std::vector<std::string> All(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// The option lines of a help text: one per option, the help aligned in a column.
std::string OptionsHelp(const std::vector<OptionSpec>& specs);

}  // namespace fmctl
