// The daemon's side of capabilities: the key file is loaded once at start-up, the verification
// key derived from it, the raw material wiped, and every request's token verified against this
// host's name and the wall clock. The returned verifier is immutable and shared by all request
// threads.
#pragma once

#include <memory>
#include <string_view>

#include "error/error.h"
#include "service/ops/ops.h"

namespace service {

// Loads the key file at `path` and builds the verifier for tokens minted for `host`.
// Errors: "service: capability key material: ..." (the key file refused or unreadable) and
// "service: capability verifier: ..." (no key could be built); none holds a byte of the key.
// VerifyCapability's errors are the capability module's, unchanged (kinds capability.*).
error::Result<std::shared_ptr<ops::CapabilityVerifier>> NewCapabilityVerifier(
    std::string_view path, std::string_view host);

}  // namespace service
