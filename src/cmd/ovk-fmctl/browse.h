// browse: ovk-fmctl for a person at a terminal. The answers of list, dirs and stat are drawn as a
// table instead of JSON, and a large download saved to a file shows a progress bar on standard
// error. Nothing here talks to the daemon; main decides when these apply (a terminal, no
// --pretty or --compact) and feeds them what arrived.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace fmctl {

// The ops whose answer can be drawn as a table.
bool IsBrowseOp(std::string_view op);

// An envelope's "data" of list or dirs (`op`) as a table: the folder, one line per entry (type,
// permissions, size, modification time in the local zone, name; folders end in "/", links show
// where they lead), then a line about the page. For stat, the entry as "name: value" lines.
// Control characters of names are shown escaped, never sent to the terminal. Fails when `data`
// does not have the shape of that op's result.
error::Result<std::string> RenderBrowse(std::string_view op, const boost::json::value& data);

// A size the way ls -lh writes it: bytes below 1024, else one decimal and K, M, G, T, P.
std::string HumanSize(uint64_t bytes);

// Downloads at least this large get a progress bar.
inline constexpr uint64_t kProgressMinBytes = uint64_t{8} << 20;

// One line of a progress bar, `width` columns wide at most, without a line end.
std::string RenderProgress(uint64_t done, uint64_t total, std::chrono::duration<double> elapsed,
                           int width);

// The progress of one download, redrawn in place on `fd` (a terminal) at most ten times a second.
// Disabled, it does nothing.
class Progress {
 public:
  Progress(int fd, std::optional<uint64_t> total, bool enabled);
  void Add(uint64_t bytes);
  // Draws the final state and ends the line (or clears it when `ok` is false).
  void Finish(bool ok);

 private:
  void draw(bool force);

  int fd_;
  uint64_t total_ = 0;
  bool enabled_;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace fmctl
