/*
 * Provisions the uploads folder in an account home. It refuses a home path that is not absolute,
 * root ownership, and a non-root caller asking for another uid, then passes the descriptor-based
 * work to cachepath::ProvisionFolder with "uploadpath" as its error label.
 */
#include "service/uploadpath/uploadpath.h"

#include <unistd.h>

#include <string>

namespace uploadpath {

error::Result<cachepath::State> Provision(std::string_view home, uint32_t uid, uint32_t gid) {
  // An empty home is refused before home[0] would be read.
  if (home.empty() || home[0] != '/') {
    return error::Error::Plain("uploadpath: the account home " + error::Quote(home) +
                               " is not an absolute path");
  }
  // Unlike the other refusals here, this one carries a kind, provision.root_ownership, that
  // callers can test for.
  if (uid == 0 || gid == 0) {
    return error::Error::Plain(
               "uploadpath: refusing to give an uploads directory root ownership: asked for uid=" +
               std::to_string(uid) + " gid=" + std::to_string(gid) + " under " + std::string(home))
        .WithKind("provision.root_ownership");
  }
  // Without root the process may provision only for its own uid; euid 1000 may do so for uid 1000
  // but not for 1001.
  if (const uid_t euid = ::geteuid(); euid != 0 && uid != euid) {
    return error::Error::Plain("uploadpath: provisioning the uploads directory for uid " +
                               std::to_string(uid) + " under " + std::string(home) +
                               " requires root; this process is euid " + std::to_string(euid) +
                               ". Provisioning belongs in the daemon, before the privilege drop");
  }
  return cachepath::ProvisionFolder(
      {"uploadpath", "the account home", home, kFolderName, uid, gid});
}

}  // namespace uploadpath
