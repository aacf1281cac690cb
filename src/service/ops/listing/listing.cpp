/*
 * Serves the list, dirs and stat operations from one Handler that differs only by Mode. Run
 * decodes and checks the JSON arguments, opens the account root from the working directory and
 * resolves the requested path. In stat mode it describes that single entry. Otherwise it reads the
 * folder, stats only as much as the order needs, sorts, and writes one page of entries as JSON.
 * buildEntry turns each name into its JSON object and resolves links inside the account only, for
 * their target and whether they lead to a folder. The page object reports the paging window, the
 * counters of the scan and the order that was used.
 */
#include "service/ops/listing/listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "fspath/display.h"
#include "fspath/errors.h"
#include "fspath/path.h"
#include "fspath/root.h"
#include "fspath/token.h"
#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"
#include "service/ops/args.h"
#include "service/ops/listing/internal/folder.h"
#include "service/ops/root.h"

namespace listing {
namespace {

using internal::Folder;
using internal::Item;
using internal::Meta;
using internal::Type;

// A limit of 0 means the default; larger ones are capped, so 5000 becomes 1000.
constexpr int64_t kDefaultLimit = 500;
constexpr int64_t kMaxLimit = 1000;

enum class Mode { kList, kDirs, kStat };

// The raw decoded fields. dirsFirst is optional so that an absent field can default to true.
struct Args {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
  std::string sort;
  bool desc = false;
  std::optional<bool> dirsFirst;
  std::string filter;
  bool count = false;
};

// The decoded options after their checks, as the page reports them.
struct Options {
  std::string path;
  int64_t offset = 0;
  int64_t limit = kDefaultLimit;
  std::string sortWord = "name";
  internal::Order order;
  std::string filter;
  bool count = false;
};

// Offset and limit are checked for sign before anything else. An empty sort means "name", and any
// word other than name, size or mtime fails with kBadRequest. sortWord is echoed back in the page.
error::Result<Options> decodeOptions(std::string_view raw) {
  Args a;
  jsonr::Fields fields;
  fields.String("path", &a.path)
      .Int("offset", &a.offset)
      .Int("limit", &a.limit)
      .String("sort", &a.sort)
      .Bool("desc", &a.desc)
      .OptionalBool("dirs_first", &a.dirsFirst)
      .String("filter", &a.filter)
      .Bool("count", &a.count);
  if (auto decoded = ops::DecodeArgs(raw, fields, ops::kListingArgs); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  if (a.offset < 0) {
    return fspath::Error(ops::kBadRequest, "The page offset must not be negative.");
  }
  if (a.limit < 0) return fspath::Error(ops::kBadRequest, "The page size must not be negative.");
  Options o;
  if (!a.sort.empty()) o.sortWord = a.sort;
  if (o.sortWord == "name") {
    o.order.key = internal::SortKey::kName;
  } else if (o.sortWord == "size") {
    o.order.key = internal::SortKey::kSize;
  } else if (o.sortWord == "mtime") {
    o.order.key = internal::SortKey::kMtime;
  } else {
    return fspath::Error(ops::kBadRequest, "That is not a sort order this listing supports.");
  }
  o.path = std::move(a.path);
  o.offset = a.offset;
  // Examples: 0 becomes 500, 200 stays 200 and 5000 becomes 1000.
  o.limit = a.limit == 0 ? kDefaultLimit : std::min(a.limit, kMaxLimit);
  o.order.desc = a.desc;
  o.order.dirsFirst = a.dirsFirst.value_or(true);
  o.filter = std::move(a.filter);
  o.count = a.count;
  return o;
}

// Path info: the requested path (not the resolved one), its display and its breadcrumbs.
void writePathInfo(jsonw::Writer& w, std::string_view rel) {
  // Splits rel at each slash: "a/b" gives "a" and "b". An empty rel gives no components, so the
  // display falls back to "/".
  std::vector<std::string_view> components;
  for (size_t start = 0; !rel.empty() && start <= rel.size();) {
    const size_t slash = std::min(rel.find('/', start), rel.size());
    components.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  std::string display;
  for (std::string_view c : components) {
    display += '/';
    display += fspath::DisplayName(c);
  }
  if (display.empty()) display.push_back('/');  // the root

  w.BeginObject().Member("token", fspath::EncodeToken(rel)).Member("display", display);
  w.Key("crumbs").BeginArray();
  w.BeginObject().Member("token", "").Member("display", "/").EndObject();
  // end is the length of the prefix through the current component. For "a/b" it is 1 and then 3,
  // so the crumb tokens encode "a" and "a/b" after the root crumb with the empty token.
  size_t end = 0;
  for (std::string_view c : components) {
    end += (end == 0 ? 0 : 1) + c.size();
    w.BeginObject()
        .Member("token", fspath::EncodeToken(rel.substr(0, end)))
        .Member("display", fspath::DisplayName(c))
        .EndObject();
  }
  w.EndArray().EndObject();
}

struct LinkFacts {
  bool traversable = false;
  std::optional<std::string> target;  // display text of the stored target
};

// Where a link entry leads, resolved inside the account only: a dangling link, one leading out of
// the account or one with too many hops is described without a target, never followed out.
LinkFacts linkFacts(const fspath::Ref& child) {
  // Any failure of Resolve is absorbed here, so one bad link never fails the whole listing.
  auto p = child.Resolve();
  if (!p) return {};  // the entry is still listed, as a link that leads nowhere usable
  return {p->IsDir(), fspath::DisplayName(p->LinkTarget())};
}

struct Entry {
  std::string json;
  bool traversable = false;
};

// One entry of `dir` (the folder as the caller named it). Fails only when the child's path would
// be too deep or its name is not a plain component.
error::Result<Entry> buildEntry(const fspath::Path& dir, std::string_view name, const Meta& meta) {
  // The only error path of buildEntry: Child refuses the name.
  auto child = dir.Child(name);
  if (!child) return std::unexpected(std::move(child.error()));
  LinkFacts link;
  if (meta.type == Type::kLink) link = linkFacts(*child);

  // Only the owner bits of the entry's own mode are consulted, whichever user is running.
  const bool ownerRead = (meta.mode & S_IRUSR) != 0;
  const bool ownerWrite = (meta.mode & S_IWUSR) != 0;
  const bool ownerExec = (meta.mode & S_IXUSR) != 0;
  bool traversable = false;
  if (meta.type == Type::kDir) traversable = ownerRead && ownerExec;
  // For a link, traversable comes from the resolved target, not from the link's own mode bits.
  if (meta.type == Type::kLink) traversable = link.traversable;

  jsonw::Writer w;
  w.BeginObject()
      .Member("token", child->Token())
      .Member("display", fspath::DisplayName(name))
      .MemberBool("utf8", fspath::IsUTF8(name))
      .Member("type", internal::TypeWord(meta.type))
      .MemberInt("size", meta.size)
      .MemberInt("mtime", meta.mtimeSec)
      .MemberInt("mtime_ns", meta.mtimeNsec)
      .Member("perms", internal::Perms(meta.mode))
      .MemberBool("readable", ownerRead)
      .MemberBool("writable", ownerWrite)
      .MemberBool("traversable", traversable);
  w.Key("mime").Null();
  // Only regular files with an image extension get a thumbnail; a link to an image does not.
  w.MemberBool("thumb", meta.type == Type::kFile && internal::IsThumbCandidate(name));
  w.Key("link_target");
  if (link.target) {
    w.String(*link.target);
  } else {
    w.Null();
  }
  w.EndObject();
  return Entry{std::move(w).Take(), traversable};
}

class Handler final : public ops::Handler {
 public:
  Handler(Mode mode, std::string rootPath) : mode_(mode), rootPath_(std::move(rootPath)) {}

  // The arguments are checked before the root is opened, so a bad request fails without touching
  // the filesystem. stat takes the root because it resolves the parent again.
  error::Result<std::string> Run(const ctx::Context&, std::string_view args, payload::Reader&,
                                 payload::Starter&) override {
    auto options = decodeOptions(args);
    if (!options) return std::unexpected(std::move(options.error()));
    auto root = openRoot();
    if (!root) return std::unexpected(std::move(root.error()));
    auto path = root->Resolve(options->path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (mode_ == Mode::kStat) return stat(*root, *path);
    return list(*path, *options);
  }

 private:
  // A working directory that cannot be determined reaches the client as an internal error.
  error::Result<fspath::Root> openRoot() const { return ops::OpenRootFromWorkdir(rootPath_); }

  error::Result<std::string> list(const fspath::Path& path, const Options& o) const {
    if (!path.IsDir()) return fspath::Error(fspath::kNotFound, "That is not a folder.");
    auto dir = path.OpenDir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    const int dirFD = dir->fd.Get();

    internal::ReadOptions read;
    // Judged by ResolvedRel rather than by the requested Rel, so reaching the root through a link
    // also hides the account folders.
    read.hideAccountFolders = path.ResolvedRel().empty();
    read.filter = o.filter;
    auto folder = internal::ReadNames(dirFD, read);
    if (!folder) return std::unexpected(std::move(folder.error()));

    const bool dirsOnly = mode_ == Mode::kDirs;
    int64_t skipped = 0;
    // Everything is statted up front only when the order or the dirs mode needs metadata. A plain
    // name sort without dirsFirst stats just the items of the page, in the loop below, so total
    // then still counts names that may have vanished.
    if (o.order.dirsFirst || dirsOnly || o.order.key != internal::SortKey::kName) {
      internal::StatAll(dirFD, *folder, internal::StatNoFollow, dirsOnly, skipped);
    }
    const std::vector<uint32_t> order = internal::SortedOrder(*folder, o.order);

    // With total 1200, offset 1000 and limit 500: left is 200 and take is 200, so k runs from 1000
    // to 1199. With offset 2000, the offset is clamped to 1200, and left and take are 0.
    const auto total = static_cast<int64_t>(order.size());
    const int64_t left = std::max<int64_t>(total - std::min(o.offset, total), 0);
    const int64_t take = std::min(left, o.limit);
    jsonw::Writer w;
    w.BeginObject().Key("path");
    writePathInfo(w, path.Rel());
    w.Key("entries").BeginArray();
    int64_t returned = 0;
    for (int64_t k = total - left; k < total - left + take; ++k) {
      Item& it = folder->items[order[static_cast<size_t>(k)]];
      // A no-op for items statted earlier. Otherwise the name is statted now, and a name that
      // vanished or failed is left out, so returned may be less than take.
      const internal::StatOutcome outcome =
          internal::StatItem(dirFD, *folder, it, internal::StatNoFollow);
      if (outcome == internal::StatOutcome::kFailed) ++skipped;
      if (outcome != internal::StatOutcome::kOk) continue;
      auto entry = buildEntry(path, folder->Name(it), it.meta);
      if (!entry) continue;  // deeper than 64 components: not something the panel can name
      // In dirs mode a link that does not lead to a usable folder is dropped only here, after
      // resolution, though it still counts in total.
      if (dirsOnly && it.meta.type == Type::kLink && !entry->traversable) continue;
      w.RawTrusted(entry->json);
      ++returned;
    }
    w.EndArray();
    w.Key("page").BeginObject();
    w.MemberInt("offset", o.offset).MemberInt("limit", o.limit).MemberInt("returned", returned);
    // more is set when names past the cap went unconsidered, or when items remain after this page:
    // with left 200 and limit 500 it is false unless truncated.
    w.MemberBool("more", folder->truncated || o.limit < left);
    w.Key("total");
    if (o.count) {
      w.Int(total);
    } else {
      w.Null();
    }
    w.MemberBool("truncated", folder->truncated)
        .MemberInt("scanned", folder->scanned)
        .MemberInt("skipped", skipped)
        .Member("sort", o.sortWord)
        .MemberBool("desc", o.order.desc)
        .MemberBool("dirs_first", o.order.dirsFirst)
        .EndObject();
    w.EndObject();
    return std::move(w).Take();
  }

  // The root has no parent to stat it in, so rootEntry handles it. Any other entry is statted by
  // name in its resolved parent, without following a link, so a link is described as itself.
  error::Result<std::string> stat(const fspath::Root& root, const fspath::Path& path) const {
    const std::string& rel = path.Rel();
    jsonw::Writer w;
    w.BeginObject().Key("path");
    writePathInfo(w, rel);
    w.Key("entry");
    if (rel.empty()) {
      auto entry = rootEntry(path);
      if (!entry) return std::unexpected(std::move(entry.error()));
      w.RawTrusted(*entry);
      return std::move(w.EndObject()).Take();
    }
    // Examples: "a/b/c" gives the parent "a/b" and the name "c"; "c" gives the parent "" and the
    // name "c".
    const size_t slash = rel.rfind('/');
    const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // Resolve takes a token, so the parent's relative path is encoded back into one.
    auto parent = root.Resolve(fspath::EncodeToken(parentRel));
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto dir = parent->OpenDir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    struct stat st {};
    if (const int err = internal::StatNoFollow(dir->fd.Get(), name.c_str(), &st); err != 0) {
      if (err == ENOENT) {
        return fspath::Error(fspath::kNotFound, "That file or folder no longer exists.");
      }
      return fspath::Error(fspath::kIO, "That file could not be read.",
                           error::Error::Sys(err).Wrap("listing: stat"));
    }
    auto entry = buildEntry(*parent, name, internal::MetaOf(st));
    if (!entry) return std::unexpected(std::move(entry.error()));
    w.RawTrusted(entry->json);
    return std::move(w.EndObject()).Take();
  }

  // Both a failed OpenDir and a failed fstat become kIO "That folder could not be read.", with the
  // open error or the fstat errno as the cause. The type is always "dir" and traversable needs
  // both the owner read and owner execute bits.
  static error::Result<std::string> rootEntry(const fspath::Path& path) {
    auto dir = path.OpenDir();
    struct stat st {};
    if (!dir || ::fstat(dir->fd.Get(), &st) != 0) {
      error::Error cause =
          dir ? error::Error::Sys(errno).Wrap("listing: stat of the root") : std::move(dir.error());
      return fspath::Error(fspath::kIO, "That folder could not be read.", std::move(cause));
    }
    const Meta meta = internal::MetaOf(st);
    jsonw::Writer w;
    w.BeginObject()
        .Member("token", "")
        .Member("display", "/")
        .MemberBool("utf8", true)
        .Member("type", "dir")
        .MemberInt("size", meta.size)
        .MemberInt("mtime", meta.mtimeSec)
        .MemberInt("mtime_ns", meta.mtimeNsec)
        .Member("perms", internal::Perms(meta.mode))
        .MemberBool("readable", (meta.mode & S_IRUSR) != 0)
        .MemberBool("writable", (meta.mode & S_IWUSR) != 0)
        .MemberBool("traversable", (meta.mode & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR));
    w.Key("mime").Null();
    w.MemberBool("thumb", false);
    w.Key("link_target").Null();
    w.EndObject();
    return std::move(w).Take();
  }

  Mode mode_;
  std::string rootPath_;
};

}  // namespace

// The three factories return the same Handler and differ only in Mode.
std::shared_ptr<ops::Handler> NewList(std::string rootPath) {
  return std::make_shared<Handler>(Mode::kList, std::move(rootPath));
}
std::shared_ptr<ops::Handler> NewDirs(std::string rootPath) {
  return std::make_shared<Handler>(Mode::kDirs, std::move(rootPath));
}
std::shared_ptr<ops::Handler> NewStat(std::string rootPath) {
  return std::make_shared<Handler>(Mode::kStat, std::move(rootPath));
}

}  // namespace listing
