/*
 * Turns the JSON data of list, dirs and stat answers into aligned text for a terminal, and draws a
 * throttled progress bar for downloads. RenderBrowse checks that the data is an object and hands
 * it to renderStat or renderListing. Both turn each entry into a Row through rowOf, which reads
 * string and integer fields with defaults and escapes names through printable. renderRows sizes
 * each column from its widest cell before padding. Progress keeps the running byte count and start
 * time; Add and Finish go through draw, which asks the descriptor for its width and writes one
 * line starting with a carriage return, so each draw overwrites the last.
 */
#include "cmd/ovk-fmctl/browse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <vector>

#include "cmd/ovk-fmctl/envelope.h"

namespace fmctl {
namespace {

namespace json = boost::json;

// Text from the daemon made safe for a terminal: C0 and C1 control characters and DEL are shown
// as escapes, so a file name cannot move the cursor, retitle the window or worse.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // In UTF-8 the C1 controls are the two bytes C2 80 to C2 9F, so only that pair is treated as a
    // control; every other multi-byte character passes through untouched.
    const bool c1 = c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1) {
      // For a C1 pair the index steps past the C2 lead, so the escape shows the second byte and
      // the loop's ++i moves beyond the pair: "\xc2\x9b" becomes the text \x9b, and a lone ESC
      // byte becomes \x1b.
      const unsigned v = c1 ? static_cast<unsigned char>(s[++i]) : c;
      out += "\\x";
      out += kHex[v >> 4];
      out += kHex[v & 15];
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string localTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A time that localtime_r cannot convert is shown as "?" rather than failing the whole row.
  if (::localtime_r(&t, &tm) == nullptr) return "?";
  std::array<char, 32> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M", &tm);
  return std::string(buf.data(), n);
}

// Display width of UTF-8 text, counting one column per character (good enough for names).
size_t columns(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts as
  // one column; a wide character still counts as one.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::string padLeft(std::string_view s, size_t width) {
  const size_t w = columns(s);
  // A cell already at or past the width comes back unpadded and is never cut.
  return std::string(w < width ? width - w : 0, ' ') + std::string(s);
}
std::string padRight(std::string_view s, size_t width) {
  const size_t w = columns(s);
  return std::string(s) + std::string(w < width ? width - w : 0, ' ');
}

struct Row {
  std::string type, perms, size, mtime, name;
};

// Fields that are missing or have the wrong JSON type become an empty string or 0 instead of
// errors; only a non-object entry or an empty type fails the row.
error::Result<Row> rowOf(const json::value& v) {
  const json::object* e = v.if_object();
  if (e == nullptr) return error::Error::Plain("an entry is not an object");
  const auto str = [&](std::string_view key) -> std::string {
    const json::value* m = e->if_contains(key);
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  const auto num = [&](std::string_view key) -> int64_t {
    const json::value* m = e->if_contains(key);
    return m != nullptr && m->is_int64() ? m->get_int64() : 0;
  };
  Row r;
  r.type = str("type");
  if (r.type.empty()) return error::Error::Plain("an entry has no type");
  r.perms = str("perms");
  r.size =
      r.type == "dir" ? "-" : HumanSize(static_cast<uint64_t>(std::max<int64_t>(num("size"), 0)));
  r.mtime = localTime(num("mtime"));
  r.name = printable(str("display"));
  if (r.type == "dir") r.name += "/";
  // A link whose target is absent or not a string shows "(outside or missing)" after the arrow.
  if (r.type == "link") {
    const json::value* target = e->if_contains("link_target");
    r.name += " -> ";
    r.name += target != nullptr && target->is_string() ? printable(target->get_string())
                                                       : std::string("(outside or missing)");
  }
  return r;
}

std::string renderRows(const std::vector<Row>& rows) {
  // The starting widths are the lengths of the header labels, so a header never overflows its
  // column; NAME is last and left unpadded, so it needs no width.
  std::array<size_t, 4> w = {4, 5, 4, 8};  // TYPE, PERMS, SIZE, MODIFIED
  for (const Row& r : rows) {
    w[0] = std::max(w[0], columns(r.type));
    w[1] = std::max(w[1], columns(r.perms));
    w[2] = std::max(w[2], columns(r.size));
    w[3] = std::max(w[3], columns(r.mtime));
  }
  std::string out = padRight("TYPE", w[0]) + "  " + padRight("PERMS", w[1]) + "  " +
                    padLeft("SIZE", w[2]) + "  " + padRight("MODIFIED", w[3]) + "  NAME\n";
  for (const Row& r : rows) {
    out += padRight(r.type, w[0]) + "  " + padRight(r.perms, w[1]) + "  " + padLeft(r.size, w[2]) +
           "  " + padRight(r.mtime, w[3]) + "  " + r.name + "\n";
  }
  return out;
}

// Requires path to be an object, entries an array and page an object; a single bad entry fails the
// whole listing.
error::Result<std::string> renderListing(const json::object& data) {
  const json::value* path = data.if_contains("path");
  const json::value* entries = data.if_contains("entries");
  const json::value* page = data.if_contains("page");
  if (path == nullptr || !path->is_object() || entries == nullptr || !entries->is_array() ||
      page == nullptr || !page->is_object()) {
    return error::Error::Plain("the answer is not a listing");
  }
  std::vector<Row> rows;
  for (const json::value& e : entries->get_array()) {
    auto row = rowOf(e);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  const json::value* display = path->get_object().if_contains("display");
  std::string out = display != nullptr && display->is_string()
                        ? printable(display->get_string()) + "\n"
                        : std::string();
  // An empty page prints only the folder line and the summary, without a header row.
  if (!rows.empty()) out += renderRows(rows);

  const json::object& p = page->get_object();
  const auto num = [&](std::string_view key) -> int64_t {
    const json::value* m = p.if_contains(key);
    return m != nullptr && m->is_int64() ? m->get_int64() : 0;
  };
  const auto flag = [&](std::string_view key) {
    const json::value* m = p.if_contains(key);
    return m != nullptr && m->is_bool() && m->get_bool();
  };
  // The summary shows the 1-based range: offset 100, returned 50, total 420, more true and limit
  // 50 give "entries 101-150 of 420; more from offset 150".
  const int64_t offset = num("offset");
  const int64_t returned = num("returned");
  std::string summary;
  if (returned == 0) {
    summary = "no entries";
  } else {
    summary = "entries " + std::to_string(offset + 1) + "-" + std::to_string(offset + returned);
  }
  if (const json::value* total = p.if_contains("total"); total != nullptr && total->is_int64()) {
    summary += " of " + std::to_string(total->get_int64());
  }
  if (flag("more")) {
    summary += "; more from offset " + std::to_string(offset + num("limit"));
  }
  if (flag("truncated")) {
    summary += "; only the first 250000 of " + std::to_string(num("scanned")) + " names were read";
  }
  if (const int64_t skipped = num("skipped"); skipped > 0) {
    summary += "; " + std::to_string(skipped) + " could not be read";
  }
  return out + summary + "\n";
}

error::Result<std::string> renderStat(const json::object& data) {
  const json::value* entry = data.if_contains("entry");
  if (entry == nullptr) return error::Error::Plain("the answer is not a stat");
  // rowOf has already checked that the entry is an object, so get_object below cannot fail.
  auto row = rowOf(*entry);
  if (!row) return std::unexpected(std::move(row.error()));
  const json::object& e = entry->get_object();
  const json::value* size = e.if_contains("size");
  const int64_t bytes = size != nullptr && size->is_int64() ? size->get_int64() : 0;
  const json::value* display = data.if_contains("path") != nullptr && data.at("path").is_object()
                                   ? data.at("path").get_object().if_contains("display")
                                   : nullptr;
  std::string out;
  if (display != nullptr && display->is_string()) {
    out += "path      " + printable(display->get_string()) + "\n";
  }
  out += "name      " + row->name + "\n";
  out += "type      " + row->type + "\n";
  // The exact byte count is printed as received, while the human-readable part clamps a negative
  // value to 0.
  out += "size      " + HumanSize(static_cast<uint64_t>(std::max<int64_t>(bytes, 0))) + " (" +
         std::to_string(bytes) + " bytes)\n";
  out += "modified  " + row->mtime + "\n";
  out += "perms     " + row->perms + "\n";
  return out;
}

}  // namespace

bool IsBrowseOp(std::string_view op) { return op == "list" || op == "dirs" || op == "stat"; }

// Any op other than "stat" is rendered as a listing, which is why IsBrowseOp exists to filter ops
// first.
error::Result<std::string> RenderBrowse(std::string_view op, const boost::json::value& data) {
  if (!data.is_object()) return error::Error::Plain("the answer's data is not an object");
  if (op == "stat") return renderStat(data.get_object());
  return renderListing(data.get_object());
}

// Divides by 1024 until the value is below 1024 or the last unit E is reached: 1536 gives "1.5K"
// and 5242880 gives "5.0M".
std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  static constexpr char kUnits[] = "KMGTPE";
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < sizeof kUnits - 1) {
    v /= 1024;
    ++unit;
  }
  std::array<char, 32> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%.1f%c", v, kUnits[unit]);
  return std::string(buf.data(), static_cast<size_t>(std::max(n, 0)));
}

std::string RenderProgress(uint64_t done, uint64_t total, std::chrono::duration<double> elapsed,
                           int width) {
  // A total of 0 counts as complete, and fraction is clamped to 1 when more than the total has
  // arrived.
  const double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
  const double secs = elapsed.count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::array<char, 16> pct{};
  std::snprintf(pct.data(), pct.size(), "%3d%%", static_cast<int>(fraction * 100));
  std::string tail(" ");
  tail += HumanSize(done);
  tail += " / ";
  tail += HumanSize(total);
  tail += "  ";
  tail += HumanSize(static_cast<uint64_t>(rate));
  tail += "/s";
  if (rate > 0 && done < total) {
    // ETA is whole seconds split into minutes and seconds: 25 MiB done of 100 MiB after 5 s is 5
    // MiB/s, so 75 MiB remain and the tail reads "ETA 0:15".
    const auto eta = static_cast<uint64_t>(static_cast<double>(total - done) / rate);
    std::array<char, 32> e{};
    std::snprintf(e.data(), e.size(), "  ETA %llu:%02llu",
                  static_cast<unsigned long long>(eta / 60),
                  static_cast<unsigned long long>(eta % 60));
    tail += e.data();
  }
  // The bar gets what remains of the width after the tail and 8 reserved columns, capped at 40;
  // under 10 it is dropped and only the percentage and tail are shown.
  const int barWidth = std::max(0, std::min(40, width - 8 - static_cast<int>(tail.size())));
  std::string line = std::string(pct.data());
  if (barWidth >= 10) {
    const int filled = static_cast<int>(fraction * barWidth);
    line += " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(barWidth - filled), '.') + "]";
  }
  line += tail;
  // A width of 0 or less disables the final cut.
  if (width > 0 && line.size() > static_cast<size_t>(width))
    line.resize(static_cast<size_t>(width));
  return line;
}

Progress::Progress(int fd, std::optional<uint64_t> total, bool enabled)
    : fd_(fd),
      total_(total.value_or(0)),
      enabled_(enabled && total.has_value() && *total >= kProgressMinBytes),
      start_(std::chrono::steady_clock::now()) {}

void Progress::Add(uint64_t bytes) {
  if (!enabled_) return;
  done_ += bytes;
  draw(false);
}

void Progress::Finish(bool ok) {
  if (!enabled_) return;
  if (ok) {
    draw(true);
    (void)WriteAll(fd_, "\n");  // a lost line end on the terminal is harmless
    return;
  }
  (void)WriteAll(fd_, "\r\x1b[K");  // as above
}

void Progress::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // At most one draw per 100 ms unless forced; lastDraw_ starts at the clock's epoch, so the first
  // Add normally draws.
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  winsize ws{};
  // One column less than the terminal's width; when the ioctl fails or reports 0 columns, 79 is
  // used.
  const int width = ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col - 1 : 79;
  std::string line("\r");
  line += RenderProgress(done_, total_, now - start_, width);
  // Erase to end of line removes leftovers from a longer earlier line.
  line += "\x1b[K";
  (void)WriteAll(fd_, line);  // progress is a courtesy, not the result
}

}  // namespace fmctl
