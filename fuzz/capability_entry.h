// The one entry through which both the fuzzer and the corpus replay test drive token
// verification. Input layout: byte 0 selects the mode (even: the rest is a token as sent; odd:
// the rest is a payload JSON text, minted with the fuzz key so that it passes the signature and
// reaches the payload checks), byte 1 picks the requested op (the 28 ops, or an unknown one),
// byte 2 is the clock's offset in seconds (signed) from the fixed fuzz time. Whatever the outcome
// must obey the verifier's contract; a breach traps, which the fuzzer reports as a crash.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capability/capability.h"
#include "service/ops/ops.h"

namespace capability_fuzz {

inline constexpr std::string_view kMaterial = "fuzz-material-0123456789abcdefghijklmnop";
inline constexpr std::string_view kHost = "fm.fuzz";
inline constexpr int64_t kNow = 1787504239;  // 2026-08-23T16:57:19Z

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool knownKind(const error::Error& e) {
  for (std::string_view kind :
       {capability::kMalformed, capability::kUnsupportedVersion, capability::kSignature,
        capability::kExpired, capability::kNotYetValid, capability::kOutOfScope,
        capability::kUnusableIdentity, capability::kUnusableHomeRoot, capability::kWrongHost}) {
    if (e.Kind() == kind) return true;
  }
  return false;
}

// What a verified capability must satisfy, whatever the token said.
inline void checkVerified(const capability::Capability& c, std::string_view op) {
  require(c.Version == 1);
  require(c.Host == kHost);
  require(!c.Subject.empty() && c.UID >= 1 && c.GID >= 1 && c.DelegateID >= 0);
  require(c.Root.size() > 1 && c.Root.front() == '/' && c.Root.back() != '/');
  require(c.Root.find('\0') == std::string::npos);
  for (std::string_view dots : {"/./", "/../"}) require(c.Root.find(dots) == std::string::npos);
  require(!c.Root.ends_with("/.") && !c.Root.ends_with("/.."));
  require(!c.Ops.empty());
  bool found = false;
  for (size_t i = 0; i < c.Ops.size(); ++i) {
    require(ops::IsKnownOp(c.Ops[i]));
    require(i == 0 || c.Ops[i - 1] < c.Ops[i]);
    found = found || c.Ops[i] == op;
  }
  require(found);
  const int64_t lifetime = (c.ExpiresAt - c.IssuedAt).count();
  require(lifetime >= 1 && lifetime <= capability::kMaxLifetimeSeconds);
  require(c.Operator.size() <= capability::kMaxOperatorBytes);
}

inline int VerifyOne(const uint8_t* data, size_t size) {
  static const capability::Verifier* verifier = [] {
    auto v = capability::NewVerifier(kMaterial, kHost);
    require(v.has_value());
    return new capability::Verifier(std::move(*v));
  }();
  static const capability::Minter* minter = [] {
    auto m = capability::NewMinter(kMaterial);
    require(m.has_value());
    return new capability::Minter(std::move(*m));
  }();
  if (size < 3) return 0;
  const bool mintIt = (data[0] & 1) != 0;
  const size_t opIndex = data[1] % (ops::kAllOps.size() + 1);
  const std::string_view op = opIndex < ops::kAllOps.size() ? ops::kAllOps[opIndex] : "no-such-op";
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::seconds(kNow + static_cast<int8_t>(data[2])));
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string token = mintIt ? minter->MintPayload(rest) : std::string(rest);

  auto got = verifier->Verify(token, now, op);
  if (!got) {
    require(knownKind(got.error()));
    require(got.error().Text().starts_with("capability: "));
    return 0;
  }
  checkVerified(*got, op);
  // Minting what was verified gives a token that verifies to the same capability.
  auto again = verifier->Verify(minter->Mint(*got), now, op);
  require(again.has_value());
  require(again->ID == got->ID && again->Subject == got->Subject && again->Root == got->Root &&
          again->Ops == got->Ops && again->Operator == got->Operator &&
          again->IssuedAt == got->IssuedAt && again->ExpiresAt == got->ExpiresAt &&
          again->UID == got->UID && again->GID == got->GID && again->DelegateID == got->DelegateID);
  return 0;
}

}  // namespace capability_fuzz
