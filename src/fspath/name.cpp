/*
 * Validates names and picks a free one in a directory. UniquifyIn checks the name's rules, asks
 * nameTaken whether it exists, then tries numbered candidates built by fitName, which keeps each
 * within 255 bytes.
 */
#include "fspath/name.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fspath/errors.h"
#include "fspath/internal/rules.h"
#include "fspath/internal/sys.h"

namespace fspath {

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr int kLastCandidate = 9999;

struct StemAndExt {
  std::string_view stem;
  std::string_view ext;
};

// report.pdf -> report + .pdf; archive.tar.gz -> archive.tar + .gz; .env and README keep no ext.
StemAndExt splitExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

error::Result<void> ValidateName(std::string_view name, Purpose purpose) {
  const auto broken = internal::firstBrokenRule(name, static_cast<int>(purpose));
  if (broken) return RuleError(broken->rule, broken->message);
  return error::Ok();
}

error::Result<bool> nameTaken(int dirFD, std::string_view name) {
  auto st = internal::statAt(dirFD, name);
  // statAt does not follow links, so a dangling symlink still counts as taken.
  if (st) return true;
  // Only ENOENT means free; any other failure becomes FM_E_IO with the system error as cause.
  if (st.error().Errno() == ENOENT) return false;
  return Error(kIO, "That folder could not be read.", std::move(st.error()));
}

error::Result<std::string> UniquifyIn(int dirFD, std::string_view name) {
  if (auto valid = ValidateName(name, Purpose::kGeneral); !valid) return valid.error();
  auto taken = nameTaken(dirFD, name);
  if (!taken) return taken.error();
  if (!*taken) return std::string(name);
  const StemAndExt parts = splitExtension(name);
  // Numbers run from 2 to 9999, inserted before the extension: if "report.pdf" is taken, the first
  // try is "report-2.pdf".
  for (int n = 2; n <= kLastCandidate; ++n) {
    std::string suffix = "-";
    suffix.append(std::to_string(n));
    auto candidate = fitName(parts.stem, suffix, parts.ext);
    // A fitName failure ends the search and leads to the N1 error below.
    if (!candidate) break;
    taken = nameTaken(dirFD, *candidate);
    if (!taken) return taken.error();
    if (*taken) continue;
    // fitName may have cut the stem, so the candidate is validated again.
    if (auto valid = ValidateName(*candidate, Purpose::kGeneral); !valid) return valid.error();
    return std::move(*candidate);
  }
  return RuleError("N1", "Could not find an available name.");
}

std::optional<std::string> fitName(std::string_view stem, std::string_view suffix,
                                   std::string_view ext) {
  const size_t fixed = suffix.size() + ext.size();
  // Suffix and extension alone would reach the limit, leaving no room for a stem.
  if (fixed >= kMaxNameBytes) return std::nullopt;
  const size_t room = kMaxNameBytes - fixed;
  if (stem.size() > room) {
    stem = stem.substr(0, room);
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
    if (stem.empty()) return std::nullopt;
  }
  std::string out;
  out.reserve(stem.size() + fixed);
  out.append(stem).append(suffix).append(ext);
  return out;
}

}  // namespace fspath
