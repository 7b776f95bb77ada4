// Temporary names of an installation's work, their owners, and the sweep of
// leftovers whose makers have ended.
#include "install_work.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the tests' seam: the boot id this process is taken to run
// under, "" for the kernel's.
char s_boot_id[64] = "";

const char *kind_name(work_kind kind) {
  switch (kind) {
    case work_kind::download:
      return "download";
    case work_kind::unpack:
      return "unpack";
    case work_kind::link:
      return "link";
    case work_kind::remove:
      return "remove";
    case work_kind::part:
      return "part";
  }
  return "unpack";
}

// FNV-1a; never 0, which stands for "could not be read".
uint64_t hash_text(const char *data, std::size_t len) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ull;
  }
  return h ? h : 1;
}

// The state letter and the start time (field 22) of a process from its
// /proc stat file. The command name in parentheses may hold anything,
// ")" and spaces included, so fields are counted from the last ")".
bool read_process_stat(const char *path, char *state, uint64_t *start) {
  char buf[2048];
  if (read_small_file(path, buf, sizeof buf) <= 0) return false;
  const char *p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    if (field == 3) *state = *p;
    if (field == 22) {
      char *end = nullptr;
      errno = 0;
      unsigned long long value = std::strtoull(p, &end, 10);
      if (errno != 0 || end == p) return false;
      *start = value;
      return true;
    }
    while (*p && *p != ' ') ++p;
  }
  return false;
}

// Reads one field of a temporary name, ending at sep: exactly 16 lower-case
// hexadecimal digits when base is 16, 1 to 20 decimal ones otherwise.
bool take_field(const char **p, int base, char sep, uint64_t *out) {
  const char *s = *p;
  std::size_t n = 0;
  while (s[n] && s[n] != sep) {
    const char c = s[n];
    const bool ok = base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : (c >= '0' && c <= '9');
    if (!ok) return false;
    ++n;
  }
  if (s[n] != sep || (base == 16 ? n != 16 : (n == 0 || n > 20))) return false;
  char digits[24];
  std::memcpy(digits, s, n);
  digits[n] = '\0';
  errno = 0;
  unsigned long long value = std::strtoull(digits, nullptr, base);
  if (errno != 0) return false;
  *out = value;
  *p = s + n + 1;
  return true;
}

// Whether a thread of process pid other than its main thread is still
// running (not a zombie): then the process lives on although its main
// thread has ended. Unknown counts as running.
bool other_thread_runs(uint64_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu64 "/task", pid);
  dir_ptr dir(opendir(path));
  if (!dir) return errno != ENOENT;
  while (const dirent *entry = readdir(dir.get())) {
    char *end = nullptr;
    const unsigned long long tid = std::strtoull(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || tid == pid) continue;
    char stat_path[96];
    std::snprintf(stat_path, sizeof stat_path, "/proc/%" PRIu64 "/task/%llu/stat", pid, tid);
    char state = 0;
    uint64_t start = 0;
    // A thread that ended between the listing and the read has ended.
    if (!read_process_stat(stat_path, &state, &start)) continue;
    if (state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The hash of this machine's id, 0 when it has none that can be read.
uint64_t machine_id_hash() {
  for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    char id[128];
    ssize_t n = read_small_file(path, id, sizeof id);
    while (n > 0 && (id[n - 1] == '\n' || id[n - 1] == ' ')) --n;
    // An image not yet booted holds "uninitialized", the same on every copy.
    static constexpr char k_unset[] = "uninitialized";
    if (n > 0 && !(n == sizeof k_unset - 1 && std::memcmp(id, k_unset, sizeof k_unset - 1) == 0)) {
      return hash_text(id, static_cast<std::size_t>(n));
    }
  }
  return 0;
}

}  // namespace

uint64_t random_nonce() {
  uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof nonce)) return nonce;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(now.tv_nsec) ^
         static_cast<uint64_t>(getpid()) << 40;
}

bool is_work_name(const char *name) { return std::strncmp(name, k_work_prefix, sizeof k_work_prefix - 1) == 0; }

uint64_t current_boot() {
  if (s_boot_id[0]) return hash_text(s_boot_id, std::strlen(s_boot_id));
  char boot[64];
  const ssize_t n = read_small_file("/proc/sys/kernel/random/boot_id", boot, sizeof boot);
  return n > 0 ? hash_text(boot, static_cast<std::size_t>(n)) : 0;
}

work_owner current_owner() {
  work_owner self{};
  self.host = machine_id_hash();
  char host[256];
  if (self.host == 0 && gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    self.host = hash_text(host, std::strlen(host));
  }
  self.boot = current_boot();
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) == 0) self.pidns = st.st_ino;
  self.pid = static_cast<uint64_t>(getpid());
  char state;
  uint64_t start;
  if (read_process_stat("/proc/self/stat", &state, &start)) self.start = start;
  return self;
}

bool owner_of_pid(uint64_t pid, work_owner *out) {
  work_owner owner = current_owner();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu64 "/stat", pid);
  char state;
  if (!read_process_stat(path, &state, &owner.start)) return false;
  owner.pid = pid;
  *out = owner;
  return true;
}

bool format_work_name(char *out, std::size_t size, work_kind kind, const work_owner &owner, uint64_t nonce,
                      const char *subject) {
  int n = std::snprintf(out, size, "%s%s-%016" PRIx64 "-%016" PRIx64 "-%" PRIu64 "-%" PRIu64 "-%" PRIu64 "-%016" PRIx64 ".%s",
                        k_work_prefix, kind_name(kind), owner.host, owner.boot, owner.pidns, owner.pid, owner.start,
                        nonce, subject);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

bool parse_work_name(const char *name, work_kind *kind, work_owner *owner, const char **subject) {
  const std::size_t prefix_len = sizeof k_work_prefix - 1;
  if (std::strncmp(name, k_work_prefix, prefix_len) != 0) return false;
  const char *p = name + prefix_len;
  // The kind's name, as format_work_name writes it, and a "-".
  work_kind k;
  bool known = false;
  for (const work_kind candidate :
       {work_kind::download, work_kind::unpack, work_kind::link, work_kind::remove, work_kind::part}) {
    const char *kind = kind_name(candidate);
    const std::size_t len = std::strlen(kind);
    if (std::strncmp(p, kind, len) == 0 && p[len] == '-') {
      k = candidate;
      p += len + 1;
      known = true;
      break;
    }
  }
  if (!known) return false;
  work_owner o{};
  uint64_t nonce;
  if (!take_field(&p, 16, '-', &o.host) || !take_field(&p, 16, '-', &o.boot) || !take_field(&p, 10, '-', &o.pidns) ||
      !take_field(&p, 10, '-', &o.pid) || !take_field(&p, 10, '-', &o.start) || !take_field(&p, 16, '.', &nonce)) {
    return false;
  }
  *kind = k;
  *owner = o;
  *subject = p;
  return true;
}

bool owner_has_ended(const work_owner &owner, const work_owner &self) {
  // Another machine id (or host name) may be another machine sharing the
  // storage root.
  if (owner.host == 0 || owner.host != self.host) return false;
  if (owner.boot == 0 || self.boot == 0) return false;
  // The same machine under another boot id: that machine has restarted since,
  // and no process survives a restart.
  if (owner.boot != self.boot) return true;
  // Process ids of another pid namespace (another container) mean nothing here.
  if (owner.pidns == 0 || owner.pidns != self.pidns) return false;
  if (owner.pid == 0 || owner.pid > static_cast<uint64_t>(INT_MAX)) return false;
  if (kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu64 "/stat", owner.pid);
  char state = 0;
  uint64_t start = 0;
  if (!read_process_stat(path, &state, &start)) return false;
  // A zombie's main thread has ended; the process has ended only when no
  // other thread of it still runs.
  if (state == 'Z' || state == 'X') return !other_thread_runs(owner.pid);
  // A process id taken over by a later process; without the maker's start
  // time there is no telling.
  return owner.start != 0 && start != owner.start;
}

temp_file::~temp_file() {
  if (path_[0]) unlink(path_);
}

bool temp_file::create(const char *dir, const char *subject, const work_owner &self) {
  return create_work_name(path_, sizeof path_, dir, work_kind::download, subject, self, [](const char *path) {
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    return static_cast<bool>(fd);
  });
}

bool work_dir::create_staging(const char *dir, const char *subject, const work_owner &self) {
  if (!create_work_name(path_, sizeof path_, dir, work_kind::unpack, subject, self,
                        [](const char *path) { return mkdir(path, k_dir_mode) == 0; })) {
    return false;
  }
  fd_.reset(open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd_) return true;
  rmdir(path_);
  path_[0] = '\0';
  return false;
}

void work_dir::keep() {
  fd_.reset();
  path_[0] = '\0';
}

void work_dir::discard() {
  fd_.reset();
  if (path_[0]) remove_dir_recursive(path_);
  path_[0] = '\0';
}

namespace {

// Whether name in the directory dfd (AT_FDCWD: name is a path) is a part
// that can still be resumed; its record and status into rec and st when
// given. Only a regular file is opened, and the open never waits.
bool part_resumable_at(int dfd, const char *name, part_record *rec = nullptr, struct stat *st = nullptr) {
  unique_fd fd(openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat own;
  struct stat &status = st ? *st : own;
  return fd && fstat(fd.get(), &status) == 0 && resumable_part(fd.get(), status, rec);
}

// The kept parts of subject in dir, and of them the one that holds the most
// bytes (best, "" without any); the others are removed.
void keep_one_part(const char *dir, const char *subject, char (&best)[256]) {
  best[0] = '\0';
  dir_ptr stream(opendir(dir));
  if (!stream) return;
  const int dfd = dirfd(stream.get());
  off_t best_size = -1;
  while (const dirent *entry = readdir(stream.get())) {
    work_kind kind;
    work_owner owner;
    const char *name_subject;
    if (!parse_work_name(entry->d_name, &kind, &owner, &name_subject) || kind != work_kind::part ||
        std::strcmp(name_subject, subject) != 0) {
      continue;
    }
    struct stat st;
    if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size > best_size) {
      if (best[0]) unlinkat(dfd, best, 0);
      best_size = st.st_size;
      std::snprintf(best, sizeof best, "%s", entry->d_name);
    } else {
      unlinkat(dfd, entry->d_name, 0);
    }
  }
}

// What wanted(kind) gives for a kind whose every subject is swept.
constexpr const char k_any_subject[] = "";

// Removes every temporary name in dir of a kind whose subject wanted(kind)
// gives (k_any_subject: any), once its maker has ended, and whose file type
// suits the kind.
template <class Wanted>
void sweep(const char *dir, const work_owner &self, Wanted &&wanted) {
  dir_ptr stream(opendir(dir));
  if (!stream) return;
  const int dfd = dirfd(stream.get());
  while (const dirent *entry = readdir(stream.get())) {
    work_kind kind;
    work_owner owner;
    const char *subject;
    if (!parse_work_name(entry->d_name, &kind, &owner, &subject)) continue;
    const char *want = wanted(kind);
    if (!want || (want != k_any_subject && std::strcmp(subject, want) != 0)) continue;
    if (kind == work_kind::part) {
      // Owned by no process: kept while it can be resumed.
      if (!part_resumable_at(dfd, entry->d_name)) unlinkat(dfd, entry->d_name, 0);
      continue;
    }
    if (!owner_has_ended(owner, self)) continue;
    struct stat st;
    if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kind == work_kind::download && S_ISREG(st.st_mode) && part_resumable_at(dfd, entry->d_name)) {
      // What a dead maker downloaded is kept for the next call to continue.
      char part[256];
      if (format_work_name(part, sizeof part, work_kind::part, work_owner{}, random_nonce(), subject) &&
          renameat(dfd, entry->d_name, dfd, part) == 0) {
        continue;
      }
    }
    if ((kind == work_kind::download && S_ISREG(st.st_mode)) || (kind == work_kind::link && S_ISLNK(st.st_mode))) {
      unlinkat(dfd, entry->d_name, 0);
    } else if ((kind == work_kind::unpack || kind == work_kind::remove) && S_ISDIR(st.st_mode)) {
      char path[1024];
      if (path_join(path, dir, entry->d_name)) remove_dir_recursive(path);
    }
  }
}

}  // namespace

void remove_dead_work(const char *dir, work_kind kind, const char *subject, const work_owner &self) {
  sweep(dir, self, [&](work_kind k) { return k == kind ? subject : nullptr; });
}

void remove_dead_removals(const char *dir, const work_owner &self) {
  sweep(dir, self, [](work_kind k) { return k == work_kind::remove ? k_any_subject : nullptr; });
}

void remove_leftovers(const char *dir, const char *archive_name, const char *staging_subject,
                      const work_owner &self) {
  sweep(dir, self, [&](work_kind k) {
    return k == work_kind::download || k == work_kind::part ? archive_name
           : k == work_kind::unpack                         ? staging_subject
                                                            : nullptr;
  });
  char best[256];  // only the removals of the others matter here
  keep_one_part(dir, archive_name, best);
}

bool temp_file::adopt_part(const char *dir, const char *subject, const work_owner &self, part_record *rec) {
  char name[256];
  keep_one_part(dir, subject, name);
  char from[1024];
  if (!name[0] || !path_join(from, dir, name)) return false;
  // The rename makes it this call's: another process that got there first
  // has taken it away, and nothing is taken.
  if (!create_work_name(path_, sizeof path_, dir, work_kind::download, subject, self,
                        [&](const char *path) { return rename_noreplace(from, path); })) {
    return false;
  }
  struct stat st;
  if (part_resumable_at(AT_FDCWD, path_, rec, &st)) {
    // Within the boot that wrote it, the file holds what was written, also
    // after its maker was killed; after a restart, only what was recorded
    // as written back can be taken for the body's bytes: the file's length
    // may have outlived the data beyond it.
    rec->written = rec->boot == self.boot ? static_cast<long long>(st.st_size)
                                          : std::min(rec->written, static_cast<long long>(st.st_size));
    if (rec->written < static_cast<long long>(st.st_size) && truncate(path_, rec->written) != 0) rec->written = 0;
    return true;
  }
  // No longer one that can be resumed: it goes.
  unlink(path_);
  path_[0] = '\0';
  return false;
}

void testing::set_boot_id(const char *id) {
  std::snprintf(s_boot_id, sizeof s_boot_id, "%s", id ? id : "");
}

bool temp_file::keep_part(const char *dir, const char *subject) {
  char to[1024];
  if (!path_[0] || !create_work_name(to, sizeof to, dir, work_kind::part, subject, work_owner{},
                                     [&](const char *path) { return rename_noreplace(path_, path); })) {
    return false;
  }
  path_[0] = '\0';
  return true;
}

}  // namespace zel
