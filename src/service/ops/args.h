// The strict argument decoding every op family shares. A family declares its record's fields
// (jsonr::Fields) and its policy: whether empty argument bytes are refused, the sentence for
// undecodable arguments, and whether data after the value is tolerated (listing only).
#pragma once

#include <string_view>

#include "error/error.h"
#include "jsonr/jsonr.h"

namespace ops {

struct ArgsPolicy {
  bool refuseEmpty;
  std::string_view message;
  bool allowTrailing = false;
};

inline constexpr std::string_view kNotUnderstood = "That request was not understood.";

inline constexpr ArgsPolicy kListingArgs{false, "Those listing options are not valid.", true};
inline constexpr ArgsPolicy kRefuseEmptyArgs{true, kNotUnderstood};    // download, previews,
                                                                       // text, upload, thumb, image
inline constexpr ArgsPolicy kAcceptEmptyArgs{false, kNotUnderstood};   // mutations, archives

// Decodes `args` into `fields`. Every refusal is FM_E_BAD_REQUEST with the policy's sentence and
// the decoder's technical text as its cause.
error::Result<void> DecodeArgs(std::string_view args, const jsonr::Fields& fields,
                               const ArgsPolicy& policy);

}  // namespace ops
