/*
 * Verifies and mints capability tokens of three dot-separated segments: a fixed prefix, the JSON
 * payload and an HMAC-SHA-256 over the first two segments, both in unpadded URL-safe base64 and
 * keyed by an HKDF-SHA-256 derivation of the key material. NewVerifier and NewMinter each derive
 * that SecretKey through deriveKey. Verify checks the token's shape, prefix and MAC before it
 * decodes the payload, then each field, then the times against the caller's clock, then the
 * requested op, and only then builds a Capability. Mint runs the other way through EncodePayload
 * and MintPayload. LoadSaltFile reads key material from a file that only its owner, the effective
 * uid, may use, through a buffer zeroed afterwards.
 */
#include "capability/capability.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "capability/owner_linux.h"
#include "fd/unique_fd.h"
#include "jsonr/jsonr.h"
#include "jsonw/jsonw.h"

namespace capability {
namespace {

using Bytes = std::span<const unsigned char>;

Bytes asBytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// --- Error texts -------------------------------------------------------------------------------

struct KindText {
  std::string_view kind;
  std::string_view text;
};
// kindError looks its fixed message up here by kind, so every error Verify returns starts with one
// of these texts and carries the matching kind.
constexpr KindText kKindTexts[] = {
    {kMalformed, "capability: malformed"},
    {kUnsupportedVersion, "capability: unsupported version"},
    {kSignature, "capability: signature does not verify"},
    {kExpired, "capability: expired"},
    {kNotYetValid, "capability: not yet valid"},
    {kOutOfScope, "capability: operation not in scope"},
    {kUnusableIdentity, "capability: unusable identity"},
    {kUnusableHomeRoot, "capability: unusable home root"},
    {kWrongHost, "capability: minted for another host"},
    {kUnusableKeyFile, "capability: unusable key file"},
};

// One of the fixed errors, with ": " and `detail` appended when there is a detail.
error::Error kindError(std::string_view kind, std::string_view detail = {}) {
  std::string text;
  // The table is scanned linearly. For example, kindError(kExpired, "expired at X") yields
  // "capability: expired: expired at X" with kind kExpired.
  for (const KindText& k : kKindTexts) {
    if (k.kind == kind) text = k.text;
  }
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return error::Error::Plain(std::move(text)).WithKind(std::string(kind));
}

// %q of a value taken from the token: over 32 bytes, its first 32 bytes and "..." are quoted.
std::string quoteCut(std::string_view s) {
  // The cut happens before quoting, so the "..." ends up inside the quotes and a long hostile
  // value cannot blow up the error text.
  if (s.size() <= kQuoteCutBytes) return error::Quote(s);
  std::string cut(s.substr(0, kQuoteCutBytes));
  cut += "...";
  return error::Quote(cut);
}

// A whole number of seconds as a duration is conventionally written: 59s, 2m0s, 1h0m0s.
std::string durationText(uint64_t seconds) {
  // Worked through: 59 gives "59s", 61 gives "1m1s" and 3600 gives "1h0m0s". The minutes appear
  // whenever there are hours, even when they are zero.
  const uint64_t hours = seconds / 3600;
  const uint64_t minutes = seconds / 60 % 60;
  const uint64_t secs = seconds % 60;
  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(secs) + "s";
  return out;
}

std::string padded(int64_t v, int width) {
  // The magnitude is taken in uint64, so INT64_MIN is negated without overflow. padded(7, 2) gives
  // "07" and padded(-7, 4) gives "-0007".
  std::string digits = std::to_string(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return v < 0 ? "-" + digits : digits;
}

// Seconds since the epoch as RFC 3339 in UTC (2026-08-23T16:57:19Z), for every int64: the token's
// times are not range-checked before they are reported.
std::string rfc3339UTC(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t rem = unixSeconds % 86400;
  // Division truncates toward zero, so negative times are moved to the previous day. For -1: days
  // 0 and rem -1 become days -1 and rem 86399, printed as 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from a day count (H. Hinnant's algorithm), in int64 so that no value overflows.
  const int64_t z = days + 719468;
  // The day count is shifted so that eras of 146097 days (400 years) start in March. The leap day
  // then falls at the end of each computed year, and the month and year are corrected afterwards.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return padded(year, 4) + "-" + padded(month, 2) + "-" + padded(day, 2) + "T" +
         padded(rem / 3600, 2) + ":" + padded(rem / 60 % 60, 2) + ":" + padded(rem % 60, 2) + "Z";
}

// %v of an op list: [list stat].
std::string listText(const std::vector<ops::Op>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

std::string octal4(unsigned mode) {
  std::string out;
  // Emits four octal digits, special bits first. For example, 0644 gives "0644" and 04755 gives
  // "4755".
  for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

// The ten-character form of a mode, as ls prints it: drwx------.
std::string symbolicMode(mode_t mode) {
  char type = '?';
  // File types outside this list keep '?' as the first character.
  switch (mode & S_IFMT) {
    case S_IFREG: type = '-'; break;
    case S_IFDIR: type = 'd'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 's'; break;
    default: break;
  }
  std::string out(1, type);
  const char* rwx = "rwxrwxrwx";
  // Builds rwx triplets by walking the bits from 0400 down to 0001.
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? rwx[i] : '-';
  // Overlays setuid, setgid and sticky on the execute positions of owner, group and other.
  // Lowercase s or t means the execute bit is also set; uppercase means it is not. For example,
  // 04755 on a regular file gives -rwsr-xr-x.
  auto special = [&out](size_t at, bool set, char onExec, char onNoExec) {
    if (set) out[at] = out[at] == 'x' ? onExec : onNoExec;
  };
  special(3, mode & S_ISUID, 's', 'S');
  special(6, mode & S_ISGID, 's', 'S');
  special(9, mode & S_ISVTX, 't', 'T');
  return out;
}

// --- White space -------------------------------------------------------------------------------

// Every white-space character, ASCII and Unicode, in its UTF-8 form.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Returns the length of the first white-space sequence the text starts with, or 0, so callers can
// strip multibyte sequences whole.
size_t leadingSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

// Repeats until no listed sequence remains at either end. An all-space input ends empty.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// A heap buffer that is overwritten with zeros when it goes away.
class WipedBuffer {
 public:
  // The size is kept so the destructor can zero every byte, whether or not it was filled.
  explicit WipedBuffer(size_t size) : bytes_(std::make_unique<char[]>(size)), size_(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { OPENSSL_cleanse(bytes_.get(), size_); }
  char* Data() { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// These are JSON's only four white-space bytes. They are narrower than kSpaces, so trailing
// Unicode spaces after the payload are refused.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// --- Base64, URL-safe alphabet, no padding -----------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps one alphabet character to its 6-bit value. Any other byte, including '=' padding, gives -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string encodeBase64URL(Bytes in) {
  std::string out;
  // Three input bytes become four characters. A trailing one or two bytes become two or three
  // characters, so one input byte reserves (1*4+2)/3 = 2.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return out;
  // The leftover bytes are packed at the top of a 24-bit group, as in the full-group loop. For
  // example, the single byte 'A' (65) gives sextets 16 and 16, so the output is "QQ".
  uint32_t v = uint32_t{in[i]} << 16;
  if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  return out;
}

// Strict decoding: only the 64 characters of the alphabet (no padding, no white space), no
// length that no encoding produces, and the unused low bits of the last character zero, so that
// every byte string has exactly one accepted text.
std::optional<std::string> decodeBase64URL(std::string_view in) {
  // A lone last character carries only 6 bits, too few for a byte, so no encoding ends that way.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // At most 6 bits stay pending after each output byte. The upper bits of acc may overflow and
    // are never read, since only the low bits are masked out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Rejects non-canonical spellings of the same bytes. "QQ" leaves 4 low bits of 16 (0), so it
  // decodes to "A". "QR" leaves 17, whose low bit is set, so it is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// --- Keys and MACs -----------------------------------------------------------------------------

// RFC 5869 with HMAC-SHA-256. An empty salt stands for HashLen zero bytes (HMAC pads both to the
// same block of zeros). Writes out.size() bytes.
bool hkdfSHA256(Bytes ikm, Bytes salt, Bytes info, std::span<unsigned char> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return false;
  char digest[] = "SHA256";
  // Five slots cover digest, key, the optional salt, info and the end marker.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm.data()), ikm.size());
  // The salt parameter is left unset rather than passed empty. deriveKey always passes an empty
  // salt, so that HashLen-zeros case is the one in use.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);  // clears its copy of the key material
  return ok;
}

// HMAC-SHA-256 of `message` under `key`.
bool sign(const SecretKey& key, std::string_view message, unsigned char (&mac)[kKeyBytes]) {
  unsigned int len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  // HMAC writes into `mac` only on success. A null return or a length other than kKeyBytes counts
  // as failure, and callers must then not trust `mac`.
  if (HMAC(EVP_sha256(), key.Data(), kKeyBytes, in, message.size(), mac, &len) == nullptr) {
    return false;
  }
  return len == kKeyBytes;
}

error::Result<SecretKey> deriveKey(std::string_view material) {
  // This check comes before any crypto, so short material never reaches HKDF.
  if (material.size() < kMinMaterialBytes) {
    return error::Error::Plain("capability: key material is " + std::to_string(material.size()) +
                               " bytes, need at least " + std::to_string(kMinMaterialBytes));
  }
  SecretKey key;
  // The key is derived with kKeyLabel as the HKDF info, written straight into the SecretKey's own
  // storage with no intermediate copy.
  if (!hkdfSHA256(asBytes(material), {}, asBytes(kKeyLabel), {key.MutableData(), kKeyBytes})) {
    return error::Error::Plain("capability: deriving the key failed in the crypto library");
  }
  return key;
}

// --- Payload -----------------------------------------------------------------------------------

struct Payload {
  int64_t v = 0;
  std::string jti;
  int64_t iat = 0;
  int64_t exp = 0;
  std::string host;
  std::string sub;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t del = 0;
  std::optional<std::string> opr;
  std::string root;
  std::vector<std::string> ops;

  // Binds each JSON member name to the field it fills, with its type. Only "opr" may be absent,
  // which leaves `opr` empty so that checkFields can tell it apart from an empty string.
  jsonr::Fields Fields() {
    jsonr::Fields f;
    f.Int("v", &v)
        .String("jti", &jti)
        .Int("iat", &iat)
        .Int("exp", &exp)
        .String("host", &host)
        .String("sub", &sub)
        .Int("uid", &uid)
        .Int("gid", &gid)
        .Int("del", &del)
        .OptionalString("opr", &opr)
        .String("root", &root)
        .StringList("ops", &ops);
    return f;
  }
};

error::Result<Payload> decodePayload(std::string_view json) {
  size_t consumed = 0;
  // ParseFirst reports how many bytes the first value used. Everything after that is checked
  // separately below.
  auto value = jsonr::ParseFirst(json, &consumed);
  if (!value) {
    return kindError(kMalformed, "payload is not the expected JSON: " + value.error().Text());
  }
  Payload p;
  auto decoded = p.Fields().Decode(*value);
  if (!decoded) {
    return kindError(kMalformed, "payload is not the expected JSON: " + decoded.error().Text());
  }
  // For example, a payload of {...} followed by "\n " is accepted, but {...}{} is refused as
  // trailing data.
  const std::string_view rest = json.substr(consumed);
  if (!std::all_of(rest.begin(), rest.end(), isJSONSpace)) {
    return kindError(kMalformed, "trailing data after the payload");
  }
  return p;
}

error::Result<void> checkOperator(const std::string& opr) {
  // An empty "opr" is refused rather than treated as absent. This keeps one accepted spelling per
  // capability, and EncodePayload omits the field for an empty Operator.
  if (opr.empty()) {
    return kindError(kMalformed,
                     "operator attribution is present but empty (a mint with no operator must "
                     "omit the field)");
  }
  if (opr.size() > kMaxOperatorBytes) {
    return kindError(kMalformed, "operator attribution is " + std::to_string(opr.size()) +
                                     " bytes, over the " + std::to_string(kMaxOperatorBytes) +
                                     " ceiling");
  }
  // Bytes 0x00 to 0x1F and 0x7F count as control bytes. Bytes 0x80 and above pass, so UTF-8 text
  // is allowed.
  const bool control = std::any_of(opr.begin(), opr.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x1F || b == 0x7F;
  });
  if (control) return kindError(kMalformed, "operator attribution contains a control byte");
  return error::Ok();
}

bool hasDotComponent(std::string_view root) {
  size_t start = 0;
  // Uses <= so that the component after the last slash is examined too. For "/a/.", the components
  // are "", "a" and ".", and the last one is caught. Empty components are not refused here.
  while (start <= root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    const std::string_view component = root.substr(start, end - start);
    if (component == "." || component == "..") return true;
    start = end + 1;
  }
  return false;
}

error::Result<void> checkRoot(std::string_view root) {
  // The order matters: the empty case must come before front() and back() are read.
  if (root.empty()) return kindError(kUnusableHomeRoot, "empty");
  if (root == "/") return kindError(kUnusableHomeRoot, "the filesystem root");
  if (root.front() != '/') return kindError(kUnusableHomeRoot, "not absolute");
  if (root.back() == '/') return kindError(kUnusableHomeRoot, "trailing slash");
  if (root.find('\0') != std::string_view::npos) return kindError(kUnusableHomeRoot, "NUL byte");
  if (hasDotComponent(root)) return kindError(kUnusableHomeRoot, "not canonical");
  return error::Ok();
}

error::Result<void> checkOps(const std::vector<std::string>& list) {
  // An unknown name is reported before an ordering problem at the same index. Strict > also
  // rejects duplicates, so ["stat","stat"] fails at index 1.
  for (size_t i = 0; i < list.size(); ++i) {
    if (!ops::IsKnownOp(list[i])) {
      return kindError(kMalformed, "unknown operation " + quoteCut(list[i]));
    }
    // std::string orders by unsigned byte value, as the token's rule does.
    if (i > 0 && !(list[i] > list[i - 1])) {
      return kindError(kMalformed, "operations are not sorted and unique");
    }
  }
  // Emptiness is checked after the loop, so an empty list is refused only here.
  if (list.empty()) return kindError(kMalformed, "empty operation set");
  return error::Ok();
}

// Checks 20 to 23: the lifetime and the clock. `nowSeconds` is the current time rounded down to
// whole seconds, which decides every comparison with the token's whole-second times exactly; it
// lies within a few hundred years of the epoch, so adding the leeway to it cannot overflow,
// whereas the token's times may be anything.
error::Result<void> checkTimes(int64_t iat, int64_t exp, int64_t nowSeconds) {
  // This also refuses equal times, so every accepted lifetime is at least one second.
  if (!(iat < exp)) return kindError(kMalformed, "exp is not after iat");
  // exp > iat, so the difference fits in 64 unsigned bits.
  const uint64_t lifetime = static_cast<uint64_t>(exp) - static_cast<uint64_t>(iat);
  if (lifetime > static_cast<uint64_t>(kMaxLifetimeSeconds)) {
    return kindError(kMalformed, "ttl " + durationText(lifetime) + " exceeds the " +
                                     durationText(kMaxLifetimeSeconds) + " ceiling");
  }
  // The leeway widens validity on both sides. With exp 1000 and leeway L, a nowSeconds of 999+L
  // still passes, while 1000+L is expired.
  if (nowSeconds + kLeewaySeconds < iat) {
    return kindError(kNotYetValid, "issued at " + rfc3339UTC(iat));
  }
  if (nowSeconds - kLeewaySeconds >= exp) {
    return kindError(kExpired, "expired at " + rfc3339UTC(exp));
  }
  return error::Ok();
}

// Checks 11 to 19: every field of the payload on its own.
error::Result<void> checkFields(const Payload& p, std::string_view host) {
  // The checks run in a fixed order, and the first failure decides the reported kind. A token for
  // another host with a bad root is therefore reported as kWrongHost.
  if (p.v != 1) return kindError(kUnsupportedVersion, "payload version " + std::to_string(p.v));
  if (p.host != host) return kindError(kWrongHost, "minted for " + quoteCut(p.host));
  if (p.sub.empty()) return kindError(kUnusableIdentity, "empty subject");
  if (p.uid < 1 || p.gid < 1) {
    return kindError(kUnusableIdentity, "refusing privileged uid/gid " + std::to_string(p.uid) +
                                            "/" + std::to_string(p.gid));
  }
  if (p.del < 0) return kindError(kUnusableIdentity, "negative delegate id");
  if (p.opr) {
    auto opr = checkOperator(*p.opr);
    if (!opr) return opr;
  }
  auto root = checkRoot(p.root);
  if (!root) return root;
  return checkOps(p.ops);
}

}  // namespace

// --- KeyMaterial -------------------------------------------------------------------------------

KeyMaterial::KeyMaterial(std::string_view bytes)
    : bytes_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
  // The material is held in a heap buffer so that Wipe can zero it in place before it is freed.
  std::memcpy(bytes_.get(), bytes.data(), bytes.size());
}

// The source is left with no buffer and size 0, so its Wipe and destructor have nothing to clear.
KeyMaterial::KeyMaterial(KeyMaterial&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

KeyMaterial& KeyMaterial::operator=(KeyMaterial&& other) noexcept {
  if (this != &other) {
    // The old material is zeroed before the pointer is replaced, so it is not freed unwiped.
    Wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void KeyMaterial::Wipe() noexcept {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

// --- LoadSaltFile ------------------------------------------------------------------------------

error::Result<KeyMaterial> LoadSaltFile(std::string_view path) {
  const std::string p(path);
  // c_str() would cut the path at an embedded NUL and open a different file, so such a path is
  // refused as EINVAL before open is tried.
  if (p.find('\0') != std::string::npos) {
    return error::Error::Sys(EINVAL).Wrap("open " + p).Wrap("capability: reading salt file");
  }
  // O_NONBLOCK: a FIFO planted at the path must be refused below, not hang start-up in open.
  fd::UniqueFd file(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.IsValid()) {
    return error::Error::Sys(errno).Wrap("open " + p).Wrap("capability: reading salt file");
  }
  struct stat st {};
  // The checks stat the open descriptor rather than the path, so they apply to the very file that
  // is read below.
  if (::fstat(file.Get(), &st) != 0) {
    return error::Error::Sys(errno).Wrap("capability: cannot stat the open salt file " + p);
  }
  // Directories, FIFOs, devices and sockets are all refused here, before any read.
  if (!S_ISREG(st.st_mode)) {
    return kindError(kUnusableKeyFile,
                     p + " is not a regular file (mode " + symbolicMode(st.st_mode) + ")");
  }
  // When FileOwner yields no value, the file is refused rather than assumed to be ours.
  const std::optional<uint32_t> owner = FileOwner(st);
  if (!owner) return kindError(kUnusableKeyFile, "cannot determine the owner of " + p);
  // Only the permission bits are kept. Setuid, setgid and sticky do not count toward the
  // group/other test.
  const unsigned perm = st.st_mode & 0777;
  if ((perm & 077) != 0) {
    return kindError(kUnusableKeyFile,
                     p + " is mode " + octal4(perm) +
                         "; every bit outside the owner's must be clear (0600), because a worker "
                         "running as a customer could otherwise read or rewrite the capability "
                         "minting key and mint for any account on this host");
  }
  const uint32_t euid = EffectiveUID();
  if (*owner != euid) {
    return kindError(kUnusableKeyFile,
                     p + " is owned by uid " + std::to_string(*owner) + " but this process is euid " +
                         std::to_string(euid) +
                         "; the owner chooses the contents, so an owner that is not us is an "
                         "account that can pick the capability minting key");
  }
  // One buffer of the full size, never grown, so that no stray copy of the key is left behind.
  WipedBuffer raw(kMaxKeyFileBytes);
  char* buf = raw.Data();
  size_t filled = 0;
  // Reads until end of file or until the buffer is full. Bytes past kMaxKeyFileBytes are never
  // read.
  while (filled < kMaxKeyFileBytes) {
    const ssize_t n = ::read(file.Get(), buf + filled, kMaxKeyFileBytes - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::Sys(errno).Wrap("capability: reading salt file " + p);
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // Leading and trailing ASCII and Unicode white space, such as a final newline, is not part of
  // the key. The minimum applies to what remains.
  const std::string_view usable = trimSpace(std::string_view(buf, filled));
  if (usable.size() < kMinMaterialBytes) {
    return error::Error::Plain("capability: salt file " + p + " holds " +
                               std::to_string(usable.size()) + " usable bytes, need at least " +
                               std::to_string(kMinMaterialBytes));
  }
  // The usable bytes are copied into KeyMaterial. `raw` then zeros the whole buffer as it goes out
  // of scope.
  return KeyMaterial(usable);
}

// --- SecretKey ---------------------------------------------------------------------------------

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  // Move copies the key bytes and zeros the source, so at most one live object holds the key.
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// --- Verifier ----------------------------------------------------------------------------------

error::Result<Capability> Verifier::Verify(std::string_view token,
                                           std::chrono::system_clock::time_point now,
                                           std::string_view op) const {
  // An empty or oversized token is refused before it is scanned at all.
  if (token.empty() || token.size() > kMaxTokenBytes) {
    return kindError(kMalformed, "length " + std::to_string(token.size()));
  }
  // Counting the dots first means every find below succeeds. Exactly two dots give three segments;
  // "a.b" gives 2 and "a.b.c.d" gives 4.
  const size_t segments = static_cast<size_t>(std::count(token.begin(), token.end(), '.')) + 1;
  if (segments != 3) return kindError(kMalformed, std::to_string(segments) + " segments");
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.find('.', dot1 + 1);
  const std::string_view prefix = token.substr(0, dot1);
  const std::string_view payloadText = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signatureText = token.substr(dot2 + 1);

  // The prefix is compared as raw text, so a different version's prefix is reported as
  // kUnsupportedVersion, not as malformed.
  if (prefix != kPrefix) return kindError(kUnsupportedVersion, "wire prefix " + quoteCut(prefix));
  if (payloadText.empty()) return kindError(kMalformed, "empty payload");
  // The signature is decoded strictly, so a re-spelled signature fails here even when its bytes
  // would match.
  const std::optional<std::string> signature = decodeBase64URL(signatureText);
  if (!signature) return kindError(kMalformed, "signature is not base64url");
  // A well-formed signature of the wrong length is a signature failure, not a malformed token.
  if (signature->size() != kKeyBytes) {
    return kindError(kSignature, "signature is " + std::to_string(signature->size()) +
                                     " bytes, want " + std::to_string(kKeyBytes));
  }
  unsigned char mac[kKeyBytes];
  // The signature covers the first two segments exactly as they arrived.
  const bool signedOK = sign(key_, token.substr(0, dot2), mac);
  // CRYPTO_memcmp examines every byte whatever the outcome: no timing hint about the right MAC.
  const bool match = signedOK && CRYPTO_memcmp(mac, signature->data(), kKeyBytes) == 0;
  // The right MAC for a forged payload is a forgery: leave none of it on the stack.
  OPENSSL_cleanse(mac, sizeof mac);
  // Nothing from the payload has been decoded yet. Only bytes signed with this key reach the
  // base64 and JSON decoders below.
  if (!match) return kindError(kSignature);

  const std::optional<std::string> json = decodeBase64URL(payloadText);
  if (!json) return kindError(kMalformed, "payload is not base64url");
  // The error is passed on unchanged, keeping the kind and text set by decodePayload.
  auto payload = decodePayload(*json);
  if (!payload) return std::unexpected(std::move(payload.error()));
  Payload& p = *payload;
  auto fields = checkFields(p, host_);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // floor, not truncation, rounds times before the epoch down, so whole-second comparisons stay
  // exact there too.
  const int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  auto times = checkTimes(p.iat, p.exp, nowSeconds);
  if (!times) return std::unexpected(std::move(times.error()));

  // An unknown op from the caller is out of scope even if the token somehow listed it.
  if (!ops::IsKnownOp(op)) {
    return kindError(kOutOfScope, "caller required unknown operation " + quoteCut(op));
  }
  // checkOps has already verified the list as sorted, unique and known, so a linear search
  // suffices.
  if (std::find(p.ops.begin(), p.ops.end(), op) == p.ops.end()) {
    return kindError(kOutOfScope, quoteCut(op) + " not in " + listText(p.ops));
  }

  // The fields are moved out only after every check has passed. A refused token never yields a
  // partial Capability.
  Capability c;
  c.Version = p.v;
  c.ID = std::move(p.jti);
  c.Host = std::move(p.host);
  c.IssuedAt = std::chrono::sys_seconds(std::chrono::seconds(p.iat));
  c.ExpiresAt = std::chrono::sys_seconds(std::chrono::seconds(p.exp));
  c.Subject = std::move(p.sub);
  c.UID = p.uid;
  c.GID = p.gid;
  c.DelegateID = p.del;
  c.Root = std::move(p.root);
  c.Ops = std::move(p.ops);
  if (p.opr) c.Operator = std::move(*p.opr);
  return c;
}

error::Result<Verifier> NewVerifier(std::string_view material, std::string_view host) {
  if (material.size() < kMinMaterialBytes) {
    return error::Error::Plain("capability: key material is " + std::to_string(material.size()) +
                               " bytes, need at least " + std::to_string(kMinMaterialBytes));
  }
  // An empty host is refused, since checkFields compares the payload's host against it exactly.
  if (host.empty()) return error::Error::Plain("capability: host must not be empty");
  auto key = deriveKey(material);
  if (!key) return std::unexpected(std::move(key.error()));
  return Verifier(std::move(*key), std::string(host));
}

// --- Minting -----------------------------------------------------------------------------------

std::string Minter::Mint(const Capability& c) const { return MintPayload(EncodePayload(c)); }

std::string Minter::MintPayload(std::string_view payloadJSON) const {
  // The signed text is built exactly as Verify recomputes it: prefix, dot, encoded payload.
  std::string token(kPrefix);
  token += '.';
  token += encodeBase64URL(asBytes(payloadJSON));
  unsigned char mac[kKeyBytes];
  // A failed MAC computation (out of memory in the crypto library) leaves a signature of zeros,
  // which no verifier accepts: the token is refused rather than mis-signed.
  if (!sign(key_, token, mac)) std::memset(mac, 0, sizeof mac);
  token += '.';
  // The MAC is appended as the third segment in the same strict base64url that Verify decodes.
  token += encodeBase64URL({mac, kKeyBytes});
  return token;
}

error::Result<Minter> NewMinter(std::string_view material) {
  // NewMinter takes no host, so the host comes entirely from the payload it signs.
  auto key = deriveKey(material);
  if (!key) return std::unexpected(std::move(key.error()));
  return Minter(std::move(*key));
}

std::string EncodePayload(const Capability& c) {
  jsonw::Writer w;
  w.BeginObject()
      .MemberInt("v", c.Version)
      .Member("jti", c.ID)
      .MemberInt("iat", c.IssuedAt.time_since_epoch().count())
      .MemberInt("exp", c.ExpiresAt.time_since_epoch().count())
      .Member("host", c.Host)
      .Member("sub", c.Subject)
      .MemberInt("uid", c.UID)
      .MemberInt("gid", c.GID)
      .MemberInt("del", c.DelegateID);
  // Omitting the field for an empty Operator is what lets a minted token pass checkOperator.
  if (!c.Operator.empty()) w.Member("opr", c.Operator);
  // The ops are written in the Capability's order. Verify accepts the result only when that order
  // is sorted, unique and known.
  w.Member("root", c.Root).Key("ops").BeginArray();
  for (const ops::Op& op : c.Ops) w.String(op);
  w.EndArray().EndObject();
  return std::move(w).Take();
}

}  // namespace capability
