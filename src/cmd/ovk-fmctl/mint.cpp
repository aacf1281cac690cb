/*
 * Turns command-line options into a MintRequest and a MintRequest into a signed capability token.
 * MintRequestFromOptions reads and range-checks the options but takes the ops from its caller.
 * MintToken sorts and de-duplicates the ops, checks the lifetime and draws a random id when none
 * is given. It then loads the key file into both a minter and a verifier, wipes the key material,
 * builds and mints the capability, and verifies the fresh token before returning it. ThisHost
 * supplies the default host name.
 */
#include "cmd/ovk-fmctl/mint.h"

#include <sys/random.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "capability/capability.h"

namespace fmctl {
namespace {

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop retries
// on EINTR and continues until all 16 bytes are filled. Each byte becomes two lowercase hex
// digits, high nibble first, giving 32 characters; for example 0xA3 becomes "a3".
error::Result<std::string> randomID() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::Sys(errno).Wrap("reading random bytes for the token id");
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A missing option yields `fallback`, or a "required" error when there is none. from_chars must
// consume the whole text, so "12abc", "" and "+5" are refused, and so is a value beyond int64_t's
// range. A leading minus is accepted ("-3" parses), and ranges are left to callers.
error::Result<int64_t> integerOption(const Options& o, std::string_view name,
                                     std::optional<int64_t> fallback) {
  const auto text = o.Get(name);
  if (!text) {
    if (fallback) return *fallback;
    return error::Error::Plain("option --" + std::string(name) + " is required");
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return error::Error::Plain("option --" + std::string(name) + " wants a whole number, not " +
                               error::Quote(*text));
  }
  return v;
}

}  // namespace

error::Result<std::string> MintToken(MintRequest r, std::chrono::system_clock::time_point now) {
  // unique removes only adjacent repeats, so sorting must come first. For example,
  // {"write","read","write"} becomes {"read","write"}.
  std::sort(r.Ops.begin(), r.Ops.end());
  r.Ops.erase(std::unique(r.Ops.begin(), r.Ops.end()), r.Ops.end());
  if (r.Ops.empty()) return error::Error::Plain("no ops to grant");
  // MintToken repeats the lifetime check on its own, because a request need not come from
  // MintRequestFromOptions.
  if (r.TTLSeconds < 1 || r.TTLSeconds > capability::kMaxLifetimeSeconds) {
    return error::Error::Plain("the lifetime must be 1 to " +
                               std::to_string(capability::kMaxLifetimeSeconds) + " seconds, not " +
                               std::to_string(r.TTLSeconds));
  }
  if (r.ID.empty()) {
    auto id = randomID();
    if (!id) return std::unexpected(std::move(id.error()));
    r.ID = std::move(*id);
  }
  auto material = capability::LoadSaltFile(r.KeyPath);
  if (!material) return std::unexpected(std::move(material.error()));
  auto minter = capability::NewMinter(material->View());
  // A verifier from the same material proves the token before anyone sees it.
  auto verifier = capability::NewVerifier(material->View(), r.Host);
  // The material is wiped as soon as both objects are built and before their results are checked,
  // so the key bytes are cleared on every path after a successful load.
  material->Wipe();
  if (!minter) return std::unexpected(std::move(minter.error()));
  if (!verifier) return std::unexpected(std::move(verifier.error()));

  capability::Capability c;
  c.Version = 1;
  c.ID = r.ID;
  c.Host = r.Host;
  // Flooring to whole seconds makes the lifetime exact. For example, now=100.7 s with a TTL of 60
  // gives IssuedAt=100 and ExpiresAt=160.
  c.IssuedAt = std::chrono::floor<std::chrono::seconds>(now);
  c.ExpiresAt = c.IssuedAt + std::chrono::seconds(r.TTLSeconds);
  c.Subject = r.Account;
  c.UID = r.UID;
  c.GID = r.GID;
  c.DelegateID = r.Delegate;
  c.Root = r.Root;
  c.Ops = r.Ops;
  c.Operator = r.Operator;
  std::string token = minter->Mint(c);
  // The token is checked at the same `now` against the first op, which is the smallest after
  // sorting and exists because an empty list was refused above. A failure returns no token at all.
  auto verified = verifier->Verify(token, now, c.Ops.front());
  if (!verified) {
    return std::move(verified.error()).Wrap("refusing to mint a token the daemon would refuse");
  }
  return token;
}

// This list also drives runCall's check that refuses these options next to --capability.
std::vector<OptionSpec> MintOptionSpecs() {
  return {
      {"key", "FILE", "the key file shared with the daemon (owner-only, as the daemon's)"},
      {"host", "NAME", "the daemon's host name (default: this host's node name)"},
      {"account", "NAME", "the account the token is for (required)"},
      {"uid", "N", "the account's uid as the panel knows it (required, above 0)"},
      {"gid", "N", "the account's gid as the panel knows it (required, above 0)"},
      {"root", "PATH", "the account's home folder, absolute (required)"},
      {"ttl", "SECONDS", "lifetime of the token, 1 to 120 (default 60)"},
      {"operator", "NAME", "the support operator acting for the account (default: none)"},
      {"delegate", "N", "delegate id carried in the token (default 0)"},
      {"jti", "ID", "token id (default: 32 random hexadecimal digits)"},
  };
}

// Checks run in the order key, account, root, uid, gid, ttl, delegate, and only the first problem
// is reported. The ops are stored as given.
error::Result<MintRequest> MintRequestFromOptions(const Options& o, std::vector<std::string> ops) {
  MintRequest r;
  const auto key = o.Get("key");
  if (!key) return error::Error::Plain("option --key is required to mint a capability");
  r.KeyPath = *key;
  // value_or evaluates its argument every time, so ThisHost runs even when --host is given.
  r.Host = o.Get("host").value_or(ThisHost());
  const auto account = o.Get("account");
  if (!account) return error::Error::Plain("option --account is required");
  r.Account = *account;
  const auto root = o.Get("root");
  if (!root) return error::Error::Plain("option --root is required");
  r.Root = *root;
  auto uid = integerOption(o, "uid", std::nullopt);
  if (!uid) return std::unexpected(std::move(uid.error()));
  auto gid = integerOption(o, "gid", std::nullopt);
  if (!gid) return std::unexpected(std::move(gid.error()));
  auto ttl = integerOption(o, "ttl", kDefaultTTLSeconds);
  if (!ttl) return std::unexpected(std::move(ttl.error()));
  auto delegate = integerOption(o, "delegate", 0);
  if (!delegate) return std::unexpected(std::move(delegate.error()));
  r.UID = *uid;
  r.GID = *gid;
  // Range-checking here lets the message name --ttl and lets the caller exit with the usage
  // status.
  if (*ttl < 1 || *ttl > capability::kMaxLifetimeSeconds) {
    return error::Error::Plain("option --ttl must be 1 to " +
                               std::to_string(capability::kMaxLifetimeSeconds) + " seconds");
  }
  r.TTLSeconds = *ttl;
  r.Delegate = *delegate;
  // An empty operator means the account's owner acts; an empty jti makes MintToken draw a random
  // id.
  r.Operator = o.Get("operator").value_or("");
  r.ID = o.Get("jti").value_or("");
  r.Ops = std::move(ops);
  return r;
}

std::string ThisHost() {
  struct utsname u {};
  // A failed uname gives an empty host name.
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

}  // namespace fmctl
