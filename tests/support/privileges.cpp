#include "privileges.hpp"

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace zel_test {

bool run_unprivileged(const std::function<bool()> &body) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(3);
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void give_to_unprivileged(const std::string &path) {
  if (geteuid() != 0) return;
  namespace fs = std::filesystem;
  if (lchown(path.c_str(), kNobody, kNobody) != 0) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (lchown(it->path().c_str(), kNobody, kNobody) != 0) return;
  }
}

}  // namespace zel_test
