/*
 * Parses --name, --name=value and --name value arguments against a list of OptionSpec entries and
 * builds their help table. Parse stores each value under its option's name. A repeatable option
 * keeps every occurrence, while any other option keeps only its last. Get returns that last value,
 * All returns every value, and OptionsHelp lines up names and help text in two columns.
 */
#include "cmd/ovk-fmctl/options.h"

#include <algorithm>

namespace fmctl {

error::Result<Options> Options::Parse(const std::vector<OptionSpec>& specs,
                                      const std::vector<std::string_view>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // No positional arguments exist: any word without a leading "--", and a bare "--", is an
    // error.
    if (!arg.starts_with("--") || arg == "--") {
      return error::Error::Plain("unexpected argument " + error::Quote(arg));
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inlineValue;
    // The split happens at the first '=', so "--args=a=b" gives the name args and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto def = std::find_if(specs.begin(), specs.end(),
                                   [name](const OptionSpec& s) { return s.name == name; });
    if (def == specs.end()) return error::Error::Plain("unknown option --" + std::string(name));
    std::string value;
    // A flag stores an empty string, so Get returns "" for it rather than nullopt.
    if (def->value.empty()) {
      if (inlineValue) return error::Error::Plain("option --" + std::string(name) + " takes no value");
    } else if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even when it starts with "--"; for example, "--op
      // --help" sets op to "--help".
      value = args[++i];
    } else {
      return error::Error::Plain("option --" + std::string(name) + " needs a value (" +
                                 std::string(def->value) + ")");
    }
    auto& slot = o.values_[std::string(name)];
    // For a non-repeatable option, an earlier value is dropped, so the last occurrence wins.
    if (!def->repeatable) slot.clear();
    slot.push_back(std::move(value));
  }
  return o;
}

std::optional<std::string> Options::Get(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Options::All(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return {};
  return it->second;
}

std::string OptionsHelp(const std::vector<OptionSpec>& specs) {
  size_t width = 0;
  // The width counts the name, the value placeholder and 3 more characters. For example,
  // socket/PATH gives 6+4+3=13. Its left column "  --socket PATH" is 15 characters and is padded
  // to width+4=17, so all help text starts at the same column.
  for (const OptionSpec& s : specs) width = std::max(width, s.name.size() + s.value.size() + 3);
  std::string out;
  for (const OptionSpec& s : specs) {
    std::string left = "  --";
    left += s.name;
    if (!s.value.empty()) {
      left += ' ';
      left += s.value;
    }
    left.resize(std::max(left.size(), width + 4), ' ');
    out += left;
    out += "  ";
    out += s.help;
    out += '\n';
  }
  return out;
}

}  // namespace fmctl
