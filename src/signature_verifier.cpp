// Starting zel-verifier and talking to it. Everything the library makes
// here is close-on-exec, so no other child of the host inherits it; the
// helper gets its descriptors through posix_spawn's file actions alone.
#include "signature_verifier.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "protocol.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the tests' seams.
std::string s_verifier_path;
double s_time_limit = 0;  // seconds; 0 for the default
pid_t s_last_pid = -1;

// The longest the library waits for the helper at one step: loading
// librnp, checking a release's signature or a keyring of a few keys takes
// milliseconds.
constexpr double k_default_time_limit = 5.0;

double now() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double deadline() noexcept { return now() + (s_time_limit > 0 ? s_time_limit : k_default_time_limit); }

// Milliseconds left until the deadline, for poll; 0 once it has passed.
int remaining_ms(double deadline) noexcept {
  const double left = deadline - now();
  if (left <= 0) return 0;
  return left > INT_MAX / 1000 ? INT_MAX : static_cast<int>(left * 1000) + 1;
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0 the
// deadline passed, -1 failed.
int wait_for(int fd, short events, double deadline) noexcept {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && now() < deadline) continue;  // woken a little early
    return n < 0 ? -1 : n;
  }
}

// A path to a file beside which the library is: the shared object holding
// this function, or the executable that links the library's objects.
std::string own_file() {
  Dl_info info{};
  link_map *map = nullptr;
  if (dladdr1(reinterpret_cast<void *>(&own_file), &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) &&
      map && map->l_name && map->l_name[0]) {
    return map->l_name;
  }
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

bool printable(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Splits "zel-verdict 1 OUTCOME SUBJECT REASON" into out.
bool parse_answer(std::string_view line, verifier_answer *out) {
  const std::string_view prefix = verifier::k_answer_prefix;
  if (line.substr(0, prefix.size()) != prefix || !printable(line)) return false;
  line.remove_prefix(prefix.size());
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  out->outcome.assign(line.substr(0, first));
  out->subject.assign(line.substr(first + 1, second - first - 1));
  out->reason.assign(line.substr(second + 1));
  return !out->outcome.empty() && !out->subject.empty() && !out->reason.empty();
}

}  // namespace

std::string verifier_path() {
  if (!s_verifier_path.empty()) return s_verifier_path;
  const std::string file = own_file();
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
  return dir + "/kestavor-zel/" + verifier::k_program_name;
}

verifier_process::start_status verifier_process::start(const std::string &path, std::string *reason) {
  finish();
  // Told apart before the spawn: where posix_spawn cannot report a failed
  // exec (an emulated vfork, as under valgrind), the child would only exit.
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    *reason = "no verifier at " + path;
    return start_status::missing;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *reason = std::string("the verifier could not be started: ") + std::strerror(errno);
    return start_status::failed;
  }
  unique_fd ours(pair[0]);
  unique_fd theirs_low(pair[1]);
  // Above the descriptors the file actions set up, so that moving it into
  // place never meets one of them (and always clears close-on-exec).
  unique_fd theirs(fcntl(theirs_low.get(), F_DUPFD_CLOEXEC, verifier::k_channel_fd + 1));
  theirs_low.reset();
  if (!theirs) {
    *reason = std::string("the verifier could not be started: ") + std::strerror(errno);
    return start_status::failed;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), verifier::k_channel_fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, verifier::k_channel_fd + 1);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
  char *envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    if (rc == ENOENT || rc == EACCES || rc == ENOTDIR || rc == ENOEXEC || rc == ELOOP || rc == ENAMETOOLONG) {
      *reason = "no verifier at " + path;
      return start_status::missing;
    }
    *reason = std::string("the verifier could not be started: ") + std::strerror(rc);
    return start_status::failed;
  }
  pid_ = pid;
  reaped_ = false;
  s_last_pid = pid;
  // Its own descriptor for the process, so that a signal reaches exactly
  // it even once the host has reaped it; close-on-exec by nature.
  pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  theirs.reset();
  fcntl(ours.get(), F_SETFL, fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  channel_ = std::move(ours);
  pending_.clear();
  heard_ = false;
  return start_status::started;
}

bool verifier_process::send(std::string_view bytes) {
  if (!channel_) return false;
  const double until = deadline();
  while (!bytes.empty()) {
    const ssize_t n = ::send(channel_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(channel_.get(), POLLOUT, until) == 1) continue;
    }
    return false;  // it stopped reading, or did not read in time
  }
  return true;
}

verifier_process::answer_status verifier_process::answer(verifier_answer *out, std::string *reason) {
  if (!channel_) {
    *reason = "the verifier ended without a verdict";
    return answer_status::failed;
  }
  const double until = deadline();
  for (;;) {
    const std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      const std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (parse_answer(line, out)) return answer_status::answered;
      *reason = "the verifier's answer could not be read";
      return answer_status::failed;
    }
    if (pending_.size() >= verifier::k_answer_limit) {
      *reason = "the verifier's answer could not be read";
      return answer_status::failed;
    }
    char block[verifier::k_answer_limit];
    const ssize_t n = recv(channel_.get(), block, verifier::k_answer_limit - pending_.size(), MSG_DONTWAIT);
    if (n > 0) {
      heard_ = true;
      pending_.append(block, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = wait_for(channel_.get(), POLLIN, until);
      if (ready == 1) continue;
      if (ready == 0) {
        finish();
        *reason = "the verifier timed out";
        return answer_status::failed;
      }
    }
    // The end of its output, or a failure to read it.
    const bool silent = !heard_;
    channel_.reset();
    const int status = reap_by(until);
    if (silent && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127) return answer_status::no_openpgp;
    *reason = "the verifier ended without a verdict";
    return answer_status::failed;
  }
}

int verifier_process::reap_by(double until) noexcept {
  if (reaped_) return -1;
  // The helper's end makes its process descriptor readable; without one,
  // waitpid blocks, which an ended output makes short.
  if (pidfd_ && wait_for(pidfd_.get(), POLLIN, until) != 1) return -1;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid_, &status, 0);
    if (got == pid_) break;
    if (got < 0 && errno == EINTR) continue;
    status = -1;  // ECHILD: the host reaped it (or ignores SIGCHLD)
    break;
  }
  reaped_ = true;
  pidfd_.reset();
  return status;
}

void verifier_process::finish() noexcept {
  channel_.reset();
  if (reaped_) return;
  if (pidfd_) {
    syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    kill(pid_, SIGKILL);
  }
  pidfd_.reset();
  for (;;) {
    const pid_t got = waitpid(pid_, nullptr, 0);
    if (got >= 0 || errno != EINTR) break;
  }
  reaped_ = true;
}

void testing::set_verifier_path(const char *path) { s_verifier_path = path ? path : ""; }
void testing::set_verifier_time_limit(double seconds) { s_time_limit = seconds; }
pid_t testing::last_verifier_pid() { return s_last_pid; }

}  // namespace zel
