#include "service/ops/root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace ops {

error::Result<fspath::Root> OpenRootFromWorkdir(std::string_view fixedRoot) {
  if (!fixedRoot.empty()) return fspath::OpenRoot(fixedRoot);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return error::Error::Sys(errno);
  const std::string real(cwd);
  ::free(cwd);
  return fspath::OpenRoot(real);
}

}  // namespace ops
