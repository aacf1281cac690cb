// mint: the panel's half of a capability. A token is minted with the key file shared with the
// daemon, for one account and a set of ops, and checked with the daemon's own verifier before it
// is handed out, so that a token the daemon would refuse is never printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/ovk-fmctl/options.h"
#include "error/error.h"

namespace fmctl {

inline constexpr int64_t kDefaultTTLSeconds = 60;

struct MintRequest {
  std::string KeyPath;
  std::string Host;  // the daemon's host name as it knows itself
  std::string Account;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Root;
  std::vector<std::string> Ops;  // any order, repeats allowed: sorted and de-duplicated here
  int64_t TTLSeconds = kDefaultTTLSeconds;
  std::string Operator;  // empty when the account's owner acts
  int64_t Delegate = 0;
  std::string ID;  // empty: a random one
};

error::Result<std::string> MintToken(MintRequest request, std::chrono::system_clock::time_point now);

// The options that describe a mint (key, host, account, ...), shared by `mint` and `call`.
std::vector<OptionSpec> MintOptionSpecs();
// A MintRequest from those options; `ops` come from the caller (`call` mints for its one op).
error::Result<MintRequest> MintRequestFromOptions(const Options& o, std::vector<std::string> ops);

// This host's name as the daemon reads it (the kernel's node name).
std::string ThisHost();

}  // namespace fmctl
