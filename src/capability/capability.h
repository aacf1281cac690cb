// capability: the short-lived tokens through which the panel grants one account's ops, and the key
// they are signed with. A token is "ovkfm1." + payload + "." + signature: the payload is a JSON
// object in unpadded URL-safe Base64, the signature the HMAC-SHA-256 of the first two segments
// under a key derived (HKDF-SHA-256) from the key file shared with the panel.
//
// Secrets: the key file's bytes live only in a KeyMaterial and the derived key only in a Verifier
// or Minter; each wipes its bytes when destroyed or moved from, and no error text holds any of
// them. OpenSSL is first touched when a key is derived, never before main.
// A Verifier and a Minter are immutable after creation and safe to share between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "service/ops/ops.h"

namespace capability {

// The wire's format marker, the first segment of every token.
inline constexpr std::string_view kPrefix = "ovkfm1";
// HKDF "info": the context label the panel derives its signing key with. Exactly 20 bytes.
inline constexpr std::string_view kKeyLabel = "ovkfm1 capability v1";

inline constexpr size_t kMaxTokenBytes = 4096;
inline constexpr size_t kKeyBytes = 32;           // derived key and signature
inline constexpr size_t kMinMaterialBytes = 32;   // usable key-file bytes
inline constexpr size_t kMaxKeyFileBytes = 65536; // bytes beyond are ignored
inline constexpr size_t kMaxOperatorBytes = 64;
inline constexpr int64_t kMaxLifetimeSeconds = 120;
inline constexpr int64_t kLeewaySeconds = 2;
inline constexpr size_t kQuoteCutBytes = 32;  // token values are quoted cut to this, then "..."

// Error kinds (error::Error::Kind, tested with Is()). Each error's text is the kind's fixed text,
// usually followed by ": " and a detail, for example "capability: malformed: length 4097".
inline constexpr std::string_view kMalformed = "capability.malformed";
inline constexpr std::string_view kUnsupportedVersion = "capability.unsupported_version";
inline constexpr std::string_view kSignature = "capability.signature";
inline constexpr std::string_view kExpired = "capability.expired";
inline constexpr std::string_view kNotYetValid = "capability.not_yet_valid";
inline constexpr std::string_view kOutOfScope = "capability.out_of_scope";
inline constexpr std::string_view kUnusableIdentity = "capability.unusable_identity";
inline constexpr std::string_view kUnusableHomeRoot = "capability.unusable_home_root";
inline constexpr std::string_view kWrongHost = "capability.wrong_host";
inline constexpr std::string_view kUnusableKeyFile = "capability.unusable_key_file";

// The raw key material: the key file's bytes with white space trimmed. Move-only; the bytes are
// overwritten with zeros when it is destroyed, moved from or wiped.
class KeyMaterial {
 public:
  KeyMaterial() = default;
  // Copies `bytes` (for callers that hold material elsewhere, such as tests).
  explicit KeyMaterial(std::string_view bytes);
  KeyMaterial(KeyMaterial&& other) noexcept;
  KeyMaterial& operator=(KeyMaterial&& other) noexcept;
  KeyMaterial(const KeyMaterial&) = delete;
  KeyMaterial& operator=(const KeyMaterial&) = delete;
  ~KeyMaterial() { Wipe(); }

  // A borrow of the bytes, valid until the material is wiped, moved from or destroyed.
  std::string_view View() const { return {bytes_.get(), size_}; }
  size_t Size() const { return size_; }
  // Overwrites the bytes with zeros and releases them.
  void Wipe() noexcept;

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

// Reads the key file at `path` (symbolic links followed; the target is checked): it must be a
// regular file owned by this process's effective uid with no permission bit for group or others,
// holding at least 32 bytes after trimming. Errors: "capability: reading salt file: ...",
// "capability: cannot stat the open salt file ...", kind kUnusableKeyFile
// ("capability: unusable key file: ..."), "capability: salt file ... holds %d usable bytes, need
// at least 32". No error text contains key bytes.
error::Result<KeyMaterial> LoadSaltFile(std::string_view path);

// A verified token, in payload order.
struct Capability {
  int64_t Version = 0;
  std::string ID;  // "jti"
  std::string Host;
  std::chrono::sys_seconds IssuedAt{};
  std::chrono::sys_seconds ExpiresAt{};
  std::string Subject;  // "sub"
  int64_t UID = 0;
  int64_t GID = 0;
  int64_t DelegateID = 0;  // "del"
  std::string Root;
  std::vector<ops::Op> Ops;
  std::string Operator;  // empty when "opr" was omitted
};

// The derived signing key. Move-only; wiped when destroyed or moved from.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  const unsigned char* Data() const { return bytes_.data(); }
  unsigned char* MutableData() { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeyBytes> bytes_{};
};

class Verifier {
 public:
  // Checks `token` for the requested `op` at time `now`; the first failed check is returned, as
  // an error of one of the kinds above. No side effects.
  error::Result<Capability> Verify(std::string_view token, std::chrono::system_clock::time_point now,
                                   std::string_view op) const;

  const std::string& Host() const { return host_; }

 private:
  friend error::Result<Verifier> NewVerifier(std::string_view material, std::string_view host);
  Verifier(SecretKey key, std::string host) : key_(std::move(key)), host_(std::move(host)) {}

  SecretKey key_;
  std::string host_;
};

// Derives the key from `material` (at least 32 bytes) for tokens minted for `host` (not empty).
// The caller still owns and wipes `material`.
error::Result<Verifier> NewVerifier(std::string_view material, std::string_view host);

// Minting: what the panel does. One implementation of the format for the panel-side client and
// for tests. Nothing is checked here: a Minter signs whatever it is given, bad tokens included.
class Minter {
 public:
  // The token for `c`: its payload JSON (EncodePayload) encoded and signed.
  std::string Mint(const Capability& c) const;
  // The token for a payload JSON text given byte for byte.
  std::string MintPayload(std::string_view payloadJSON) const;

 private:
  friend error::Result<Minter> NewMinter(std::string_view material);
  explicit Minter(SecretKey key) : key_(std::move(key)) {}

  SecretKey key_;
};

error::Result<Minter> NewMinter(std::string_view material);

// The payload JSON object of `c`, keys in the table's order; "opr" is left out when the operator
// is empty. The times are written as whole seconds since the Unix epoch.
std::string EncodePayload(const Capability& c);

}  // namespace capability
