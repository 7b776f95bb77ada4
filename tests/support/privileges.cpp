/*
 * Forks a child that gives up root if it has it, runs the check and sends the text back through a
 * pipe; the parent reads to end of file, then reaps the child.
 */
#include "privileges.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zel_test {

std::string in_unprivileged_child(const std::string &tree, const std::function<std::string()> &check) {
  int fds[2];
  if (pipe(fds) != 0) return "SKIP: no pipe";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "SKIP: cannot fork";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      if (geteuid() == 0) {
        for (const auto &entry : fs::recursive_directory_iterator(tree)) {
          if (lchown(entry.path().c_str(), 65534, 65534) != 0) out = "SKIP: cannot hand over " + entry.path().string();
        }
        // The group changes before the user: after setuid the process would no longer have the
        // right to change it.
        if (chown(tree.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
          out = "SKIP: cannot drop privileges";
        }
        if (out.empty() && access(tree.c_str(), X_OK) != 0) out = "SKIP: " + tree + " is out of reach of user 65534";
      }
      if (out.empty()) out = check();
    } catch (const std::exception &e) {
      out = std::string("exception: ") + e.what();
    }
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed in both processes.
    _exit(0);
  }
  // While the parent held its own copy of the write end, read would never report end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reading comes before waitpid because a text larger than the pipe's buffer blocks the child
  // until it is drained.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace zel_test
