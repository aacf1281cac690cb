/*
 * Scans a folder for the listing in stages. ReadNames pulls names with raw getdents64 into one
 * contiguous arena and records each kept name as an Item holding an offset and a length. StatItem
 * and StatAll later fill in metadata with fstatat relative to the same held descriptor; they drop
 * names that vanished or failed. SortedOrder then returns a permutation of indexes instead of
 * moving items, so each Item stays tied to its arena slice. The natural name comparison, the
 * filter, the thumbnail check and the permission formatting used by the listing handler sit here
 * too.
 */
#include "service/ops/listing/internal/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fspath/errors.h"
#include "service/ops/listing/listing.h"

namespace listing::internal {
namespace {

// About 4096 entries of a typical name length per getdents64 call.
constexpr size_t kReadBufferBytes = 128 * 1024;

// Only A to Z are folded. Bytes of 0x80 and above stay unchanged, so the bytes of UTF-8 names
// compare exactly.
char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHiddenAccountFolder(std::string_view name) {
  return name == ".trash" || name == ".ovk-uploads";
}

// char_traits<char> compares as unsigned bytes, so this is plain byte order.
int compareRaw(std::string_view a, std::string_view b) { return a.compare(b); }

template <class T>
int compareValues(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Returns the sign for the primary key alone; the caller applies desc. For mtime, seconds decide
// first and then nanoseconds, so (10 s, 500 ns) < (10 s, 900 ns) < (11 s, 0 ns).
int comparePrimary(const Folder& folder, const Item& a, const Item& b, SortKey key) {
  switch (key) {
    case SortKey::kSize:
      return compareValues(a.meta.size, b.meta.size);
    case SortKey::kMtime:
      if (a.meta.mtimeSec != b.meta.mtimeSec)
        return compareValues(a.meta.mtimeSec, b.meta.mtimeSec);
      return compareValues(a.meta.mtimeNsec, b.meta.mtimeNsec);
    case SortKey::kName:
      break;
  }
  return CompareNatural(folder.Name(a), folder.Name(b));
}

}  // namespace

Type TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return Type::kDir;
  if (S_ISLNK(mode)) return Type::kLink;
  if (S_ISREG(mode)) return Type::kFile;
  return Type::kOther;
}

std::string_view TypeWord(Type type) {
  switch (type) {
    case Type::kDir:
      return "dir";
    case Type::kLink:
      return "link";
    case Type::kFile:
      return "file";
    case Type::kOther:
      break;
  }
  return "other";
}

Meta MetaOf(const struct stat& st) {
  Meta m;
  m.type = TypeOf(st.st_mode);
  m.mode = st.st_mode;
  m.size = st.st_size;
  m.mtimeSec = st.st_mtim.tv_sec;
  m.mtimeNsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return m;
}

// Calls getdents64 until it returns 0, the end of the folder, and retries after EINTR. With
// maxNames 2 and the names a, b and c, the names a and b are considered; c only raises scanned to
// 3 and sets truncated.
error::Result<Folder> ReadNames(int dirFD, const ReadOptions& options) {
  Folder folder;
  size_t considered = 0;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  while (true) {
    const long n = ::syscall(SYS_getdents64, dirFD, buf.get(), kReadBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fspath::Error(fspath::kIO, "That folder could not be read.",
                           error::Error::Sys(errno).Wrap("listing: getdents64"));
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      // glibc's dirent64 has the kernel's linux_dirent64 layout; d_name is NUL-terminated
      // within d_reclen.
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.get() + pos);
      // pos advances before any continue, so records that are skipped still move the cursor to the
      // next one.
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      ++folder.scanned;
      // considered is counted before hiding and filtering, so hidden names and names the filter
      // refuses also use up the cap.
      if (considered == options.maxNames) {
        folder.truncated = true;
        continue;
      }
      ++considered;
      if (options.hideAccountFolders && isHiddenAccountFolder(name)) continue;
      if (!MatchesFilter(name, options.filter)) continue;
      Item it;
      // An offset is kept, not a pointer, because the arena may reallocate as it grows.
      it.nameOffset = static_cast<uint32_t>(folder.arena.size());
      it.nameLength = static_cast<uint16_t>(name.size());
      folder.arena.append(name);
      folder.arena.push_back('\0');
      folder.items.push_back(it);
    }
  }
  return folder;
}

int StatNoFollow(int dirFD, const char* name, struct stat* st) {
  return ::fstatat(dirFD, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// An item already statted returns kOk without a call, so StatAll and the later per-page stat never
// stat a name twice. ENOENT means the name vanished after it was read. On any failure, meta stays
// as it was.
StatOutcome StatItem(int dirFD, const Folder& folder, Item& it, StatFn statFn) {
  if (it.statted) return StatOutcome::kOk;
  struct stat st {};
  const int err = statFn(dirFD, folder.CName(it), &st);
  if (err == ENOENT) return StatOutcome::kVanished;
  if (err != 0) return StatOutcome::kFailed;
  it.meta = MetaOf(st);
  it.statted = true;
  return StatOutcome::kOk;
}

// Compacts in place with a separate write iterator, keeping the read order. Only kFailed adds to
// skipped. With dirsOnly, links are kept so that whether they lead to a folder can be judged
// later.
void StatAll(int dirFD, Folder& folder, StatFn statFn, bool dirsOnly, int64_t& skipped) {
  auto keep = folder.items.begin();
  for (auto it = folder.items.begin(); it != folder.items.end(); ++it) {
    const StatOutcome outcome = StatItem(dirFD, folder, *it, statFn);
    if (outcome == StatOutcome::kFailed) ++skipped;
    if (outcome != StatOutcome::kOk) continue;
    if (dirsOnly && it->meta.type != Type::kDir && it->meta.type != Type::kLink) continue;
    *keep++ = *it;
  }
  folder.items.erase(keep, folder.items.end());
}

}  // namespace listing::internal

namespace listing {

// Digit runs compare by numeric value. After leading zeros, the longer run is larger, and runs of
// equal length compare byte by byte. So "file9" < "file10", because 1 digit < 2 digits. "a007" and
// "a7" compare equal, and the raw tie-break in SortedOrder separates them. Other bytes compare
// case-folded as unsigned values.
int CompareNatural(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (internal::isDigit(a[i]) && internal::isDigit(b[j])) {
      size_t runA = i;
      size_t runB = j;
      while (i < a.size() && internal::isDigit(a[i])) ++i;
      while (j < b.size() && internal::isDigit(b[j])) ++j;
      while (runA + 1 < i && a[runA] == '0') ++runA;
      while (runB + 1 < j && b[runB] == '0') ++runB;
      if (i - runA != j - runB) return i - runA < j - runB ? -1 : 1;
      const int c = a.substr(runA, i - runA).compare(b.substr(runB, j - runB));
      if (c != 0) return c;
      continue;
    }
    const auto ca = static_cast<unsigned char>(internal::foldASCII(a[i]));
    const auto cb = static_cast<unsigned char>(internal::foldASCII(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // When one name is a prefix of the other, the longer one sorts after it: "ab" vs "abc" leaves 0
  // vs 1 characters, giving -1.
  return internal::compareValues(a.size() - i, b.size() - j);
}

}  // namespace listing

namespace listing::internal {

// The sort runs over indexes into items, so the items and their arena offsets never move.
std::vector<uint32_t> SortedOrder(const Folder& folder, const Order& order) {
  std::vector<uint32_t> idx(folder.items.size());
  for (uint32_t k = 0; k < idx.size(); ++k) idx[k] = k;
  // Names in one folder are unique, so the raw tie-break makes this a total order and a plain
  // sort gives what a stable one would.
  std::sort(idx.begin(), idx.end(), [&](uint32_t x, uint32_t y) {
    const Item& a = folder.items[x];
    const Item& b = folder.items[y];
    if (order.dirsFirst) {
      const bool aDir = a.meta.type == Type::kDir;
      const bool bDir = b.meta.type == Type::kDir;
      // A folder comes before a non-folder in both directions, since desc is applied only below.
      // Links do not count as folders here.
      if (aDir != bDir) return aDir;
    }
    const int c = comparePrimary(folder, a, b, order.key);
    // "A.txt" and "a.txt" tie in natural order. In raw bytes 'A' (0x41) < 'a' (0x61), so "A.txt"
    // comes first whether desc is set or not.
    if (c == 0) return compareRaw(folder.Name(a), folder.Name(b)) < 0;
    return order.desc ? c > 0 : c < 0;
  });
  return idx;
}

// Every start position is tried with a case-folded comparison, so the filter "JPG" matches
// "photo.jpg" at position 6.
bool MatchesFilter(std::string_view name, std::string_view filter) {
  if (filter.empty()) return true;
  if (filter.size() > name.size()) return false;
  for (size_t start = 0; start + filter.size() <= name.size(); ++start) {
    size_t k = 0;
    while (k < filter.size() && foldASCII(name[start + k]) == foldASCII(filter[k])) ++k;
    if (k == filter.size()) return true;
  }
  return false;
}

// Only the text from the last dot counts: "archive.tar.JPG" folds to ".jpg" and qualifies, and a
// name without a dot never does.
bool IsThumbCandidate(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kExtensions = {".jpg", ".jpeg", ".png", ".gif",
                                                                  ".webp"};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  for (char& c : ext) c = foldASCII(c);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// Mode 0100755 keeps 0755. Going from the lowest group of bits, k=0 puts 5 in s[3], k=1 puts 5 in
// s[2], k=2 puts 7 in s[1] and k=3 puts 0 in s[0], giving "0755".
std::string Perms(uint32_t mode) {
  std::string s(4, '0');
  const uint32_t bits = mode & 07777;
  for (int k = 0; k < 4; ++k) s[3 - k] = static_cast<char>('0' + ((bits >> (3 * k)) & 7));
  return s;
}

}  // namespace listing::internal
