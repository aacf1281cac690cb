#include "service/capability.h"

#include <chrono>
#include <utility>

#include "capability/capability.h"

namespace service {
namespace {

class capabilityVerifier final : public ops::CapabilityVerifier {
 public:
  explicit capabilityVerifier(capability::Verifier verifier) : verifier_(std::move(verifier)) {}

  error::Result<ops::Grant> VerifyCapability(const ctx::Context&, std::string_view token,
                                             std::string_view op) const override {
    auto verified = verifier_.Verify(token, std::chrono::system_clock::now(), op);
    if (!verified) return std::unexpected(std::move(verified.error()));
    capability::Capability& c = *verified;
    // The token's uid, gid, delegate and id stay behind: the account's identity comes from the
    // account files, never from the token.
    ops::Grant grant;
    grant.Account = std::move(c.Subject);
    grant.HomeRoot = std::move(c.Root);
    grant.Ops = std::move(c.Ops);
    grant.IssuedAt = c.IssuedAt.time_since_epoch().count();
    grant.ExpireAt = c.ExpiresAt.time_since_epoch().count();
    grant.Operator = std::move(c.Operator);
    return grant;
  }

 private:
  capability::Verifier verifier_;
};

}  // namespace

error::Result<std::shared_ptr<ops::CapabilityVerifier>> NewCapabilityVerifier(
    std::string_view path, std::string_view host) {
  auto material = capability::LoadSaltFile(path);
  if (!material) {
    return std::unexpected(std::move(material.error()).Wrap("service: capability key material"));
  }
  auto verifier = capability::NewVerifier(material->View(), host);
  // Only the derived key is kept; the raw material goes now, whatever the outcome.
  material->Wipe();
  if (!verifier) {
    return std::unexpected(std::move(verifier.error()).Wrap("service: capability verifier"));
  }
  return std::shared_ptr<ops::CapabilityVerifier>(
      std::make_shared<capabilityVerifier>(std::move(*verifier)));
}

}  // namespace service
