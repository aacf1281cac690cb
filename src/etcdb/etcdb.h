// etcdb: the local account files /etc/passwd and /etc/group, read directly. The daemon is linked
// statically and consults no other name service, so the files are the whole truth about accounts.
// Ids are returned as the text found in the file: parsing them, and the message when that fails,
// belongs to the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace etcdb {

inline constexpr std::string_view kPasswdPath = "/etc/passwd";
inline constexpr std::string_view kGroupPath = "/etc/group";

struct User {
  std::string Name;
  std::string UID;
  std::string GID;
  std::string Home;
};

struct Group {
  std::string Name;
  std::string GID;
  std::vector<std::string> Members;
};

// The first entry named `name`. Errors: the file cannot be read, or "user: unknown user NAME".
error::Result<User> LookupUser(std::string_view name, std::string_view path = kPasswdPath);
// The first group named `name`. Errors: unreadable file, or "group: unknown group NAME".
error::Result<Group> LookupGroup(std::string_view name, std::string_view path = kGroupPath);
// Every group, in file order.
error::Result<std::vector<Group>> ReadGroups(std::string_view path = kGroupPath);

// Parses a decimal unsigned 32-bit number (digits only, no sign, no spaces).
bool ParseUint32(std::string_view text, uint32_t* out);

}  // namespace etcdb
