/*
 * Opens the account root either from a fixed path or from the process's working directory; the two
 * entry points differ only in how a getcwd failure is reported.
 */
#include "service/ops/root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace ops {

namespace {

error::Result<std::string> workingDirectory() {
  // getcwd with a null buffer and size 0 allocates a buffer of the needed size, which is copied
  // and then freed.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return error::Error::Sys(errno);
  std::string real(cwd);
  ::free(cwd);
  return real;
}

}  // namespace

error::Result<fspath::Root> OpenRootFromWorkdir(std::string_view fixedRoot) {
  if (!fixedRoot.empty()) return fspath::OpenRoot(fixedRoot);
  auto cwd = workingDirectory();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  return fspath::OpenRoot(*cwd);
}

error::Result<fspath::Root> OpenFamilyRoot(std::string_view family, std::string_view fixedRoot) {
  if (!fixedRoot.empty()) return fspath::OpenRoot(fixedRoot);
  auto cwd = workingDirectory();
  if (!cwd) {
    return std::move(cwd.error()).Wrap(std::string(family) + ": cannot determine the account root");
  }
  return fspath::OpenRoot(*cwd);
}

}  // namespace ops
