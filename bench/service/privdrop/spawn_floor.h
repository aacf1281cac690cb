// The floor every worker pays: start a static executable as an account exactly the way the
// spawner does (privdrop::Spawn: clone(CLONE_VM|CLONE_VFORK), the credential drop, the descriptor
// placement, execve) and reap it, with nothing else around it (no pipes to read, no protocol).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/privdrop/child.h"

namespace benchfloor {

class SpawnFloor {
 public:
  // `exe` is started with `args` (argv[0] is added) as uid/gid in `workdir`; descriptors 0 to 4
  // are /dev/null.
  SpawnFloor(std::string exe, std::vector<std::string> args, uint32_t uid, uint32_t gid,
             std::string workdir)
      : exe_(std::move(exe)), workdir_(std::move(workdir)), gid_(gid) {
    args_.push_back(exe_);
    for (auto& a : args) args_.push_back(std::move(a));
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    env_ = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    null_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    plan_.path = exe_.c_str();
    plan_.argv = argv_.data();
    plan_.envp = envp_.data();
    plan_.workdir = workdir_.c_str();
    plan_.uid = uid;
    plan_.gid = gid;
    plan_.groups = &gid_;
    plan_.groupCount = 1;
    for (int& fd : plan_.childFds) fd = null_;
  }
  ~SpawnFloor() { ::close(null_); }
  SpawnFloor(const SpawnFloor&) = delete;
  SpawnFloor& operator=(const SpawnFloor&) = delete;

  // One start and reap; false when the start failed or the process did not exit 0.
  bool Once(std::string* why) const {
    auto started = privdrop::Spawn(plan_);
    if (!started) {
      *why = started.error().Text();
      return false;
    }
    int status = 0;
    while (::waitpid(started->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *why = "floor process ended with status " + std::to_string(status);
      return false;
    }
    return true;
  }

 private:
  std::string exe_;
  std::string workdir_;
  gid_t gid_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  int null_ = -1;
  privdrop::ChildPlan plan_;
};

}  // namespace benchfloor
