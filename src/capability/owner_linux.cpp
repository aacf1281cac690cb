/*
 * Supplies a file's owner uid from its stat record, and this process's effective uid.
 */
#include "capability/owner_linux.h"

#include <unistd.h>

namespace capability {

std::optional<uint32_t> FileOwner(const struct stat& st) { return static_cast<uint32_t>(st.st_uid); }

uint32_t EffectiveUID() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace capability
