#include "install_missing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console.hpp"
#include "kestavor-zel.h"
#include "progress.hpp"
#include "resolution.hpp"
#include "verification.hpp"
#include "version_names.hpp"

namespace zel_cli {

namespace {

// Takes the lock of version's installations, R/locks/V.lock (made when it
// is missing, and left in place: removing a lock file that another process
// may be waiting on would let a third take a new one beside it). Waits while
// another holds it, after saying so. The lock goes with the descriptor, also
// when the process is killed.
std::optional<fd_owner> lock_version(const std::string &root, const std::string &version, std::string &failure) {
  const std::string dir = root + "/locks";
  const std::string path = dir + "/" + version + ".lock";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    failure = "cannot make " + dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  fd_owner lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
  if (!lock) {
    failure = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  int status = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  if (status != 0 && errno == EWOULDBLOCK) {
    std::fprintf(stderr, "zel: another zel is installing %s; waiting for it\n", version.c_str());
    while ((status = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (status != 0) {
    failure = "cannot lock " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return lock;
}

}  // namespace

bool install_missing_wanted(bool asked) {
  const char *env = std::getenv("KESTAVOR_ZEL_INSTALL_MISSING");
  return asked || (env != nullptr && std::string_view(env) == "1");
}

std::optional<on_demand_install> install_on_demand(const std::string &name, const std::string &root,
                                                   const std::string &asked_by, std::string &failure) {
  resolution r = resolve_remote(name);
  if (!r.ok) {
    failure = r.failure;
    return std::nullopt;
  }
  const std::string version = canonical(r.version);
  if (!names_one_directory(version) || version == "v") {
    failure = in_quotes(version) + " is no version";
    return std::nullopt;
  }
  auto lock = lock_version(root, version, failure);
  if (!lock) return std::nullopt;
  // Whoever held the lock before may have installed it.
  if (auto dir = installed_dir(root, version)) return on_demand_install{version, *dir};
  std::fprintf(stderr, "zel: installing %s%s\n", version.c_str(), asked_by.c_str());
  install_progress progress(stderr, ::isatty(STDERR_FILENO) == 1, version);
  const int status = zel_install(r.version.c_str(), &install_progress::callback, &progress);
  progress.finish();
  auto dir = installed_dir(root, version);
  if (status != 0 || !dir) {
    std::string_view reason = zel_last_error();
    failure = reason.empty() ? "install failed" : std::string(reason);
    return std::nullopt;
  }
  std::fprintf(stderr, "zel: installed %s in %s; %s\n", version.c_str(), dir->c_str(),
               verification_line(*dir).c_str());
  return on_demand_install{version, *dir};
}

std::string not_installed_message(const std::string &name, const std::string &asked_by, const std::string &failure) {
  return in_quotes(trimmed(name)) + asked_by + " could not be installed: " + failure;
}

}  // namespace zel_cli
