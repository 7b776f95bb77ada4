// Path joins, retrying reads and writes, mkdir_p and remove_dir_recursive.
#include "fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raii.hpp"
#include "testing.hpp"

namespace zel {

// snprintf returns the length it wanted to write, without the NUL, so a result equal to size is
// already a cut. With size 8, "abc" and "def" need 7 characters and fit; "abc" and "defg" need 8
// and are refused.
bool path_join(char *out, std::size_t size, const char *dir, const char *name) noexcept {
  int n = std::snprintf(out, size, "%s%c%s", dir, '/', name);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

ssize_t read_retry(int fd, void *buf, std::size_t len) noexcept {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t read_full(int fd, void *buf, std::size_t len) noexcept {
  auto *at = static_cast<unsigned char *>(buf);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = read_retry(fd, at + got, len - got);
    // Bytes that arrived before the error are in buf, but their count is lost to the caller.
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t read_small_file(const char *path, char *buf, std::size_t size) noexcept {
  const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  // One byte is held back for the NUL, so size must be at least 1. A longer file is cut without
  // notice: a result of size - 1 may mean that more follows.
  const ssize_t n = read_full(fd.get(), buf, size - 1);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

bool write_all(int fd, const void *buf, std::size_t len) noexcept {
  const auto *at = static_cast<const unsigned char *>(buf);
  while (len > 0) {
    ssize_t n = write(fd, at, len);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, since retrying it could loop forever.
    if (n <= 0) return false;
    at += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_dir(const char *path) noexcept {
  const unique_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

int open_regular_nonblocking(const char *path, struct stat &st) noexcept {
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return -1;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
    return -1;
  }
  return fd.release();
}

int open_regular(const char *path) noexcept {
  struct stat st;
  unique_fd fd(open_regular_nonblocking(path, st));
  if (!fd) return -1;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

namespace {
bool s_durable = true;  // changed only through the test seam
}  // namespace

bool durability_enabled() noexcept { return s_durable; }

void testing::set_durability(bool enabled) { s_durable = enabled; }

bool sync_data(int fd) noexcept { return !s_durable || fdatasync(fd) == 0; }

bool sync_dir_durable(const char *path) noexcept { return !s_durable || sync_dir(path); }

bool make_dir_at(int dir_fd, const char *rel) noexcept {
  // EEXIST does not tell a directory from another kind of file at that name; a later use of the
  // path finds that out.
  return mkdirat(dir_fd, rel, k_dir_mode) == 0 || errno == EEXIST;
}

namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }
}  // namespace

// For "a/b/c/" the last separator is dropped, the loop makes "a" and "a/b", and the final call
// makes "a/b/c". Each prefix is cut off in place by a temporary NUL.
void mkdir_p(const char *path) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", path);
  std::size_t len = std::strlen(buf);
  if (len == 0) return;
  if (is_separator(buf[len - 1])) buf[--len] = '\0';
  // The first byte is never a split point, so "/a" never asks for "".
  for (std::size_t i = 1; i < len; ++i) {
    if (!is_separator(buf[i])) continue;
    char sep = buf[i];
    buf[i] = '\0';
    make_dir_at(AT_FDCWD, buf);
    buf[i] = sep;
  }
  make_dir_at(AT_FDCWD, buf);
}

namespace {

// The owner's read, write and search bits: what emptying a directory takes.
constexpr mode_t k_owner_bits = S_IRWXU;

// The test seam called after every entry a removal takes away.
void (*s_removal_hook)(void *) = nullptr;
void *s_removal_hook_context = nullptr;

// Opens the directory name below dir_fd (st its status) to empty it. A
// directory that lacks one of the owner's bits gets them back first, which
// its owner may always do; anyone else's stays as it is. One without the
// read bit cannot be opened for reading, so its mode is set through a
// descriptor of its path alone; O_NOFOLLOW keeps either from reaching
// through a link that took the name meanwhile. -1 with errno set when the
// directory cannot be opened.
int open_to_empty(int dir_fd, const char *name, const struct stat &st) {
  constexpr int k_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const mode_t mode = (st.st_mode & 07777) | k_owner_bits;
  const bool lacks_bits = (st.st_mode & k_owner_bits) != k_owner_bits;
  int fd = openat(dir_fd, name, k_flags);
  if (fd >= 0) {
    if (lacks_bits) fchmod(fd, mode);
    return fd;
  }
  if (errno != EACCES || !lacks_bits) return -1;
  unique_fd path_fd(openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path_fd.get());
  if (!path_fd || chmod(proc, mode) != 0) {
    errno = EACCES;
    return -1;
  }
  return openat(dir_fd, name, k_flags);
}

// One removal: the failure it reports, and the path of the directory being
// emptied relative to the removed one, kept for that report only (cut at the
// buffer's end: every entry is reached through its parent's descriptor).
struct removal {
  removal_failure *failure;
  char rel[sizeof removal_failure::path] = "";
  std::size_t len = 0;

  // Notes the first failure: of the entry name in the directory being
  // emptied, or of that directory itself when name is null.
  void fail(const char *name, int error) {
    if (!failure || failure->error != 0) return;
    std::snprintf(failure->path, sizeof failure->path, "%.*s%s%s", static_cast<int>(len), rel,
                  name && len ? "/" : "", name ? name : "");
    failure->error = error;
  }

  void removed() const {
    if (s_removal_hook) s_removal_hook(s_removal_hook_context);
  }

  // Empties the directory open at dir_fd (and closes it). Every entry is
  // named relative to its parent's descriptor, so no path is ever composed
  // or cut to act on. Goes on past entries it cannot remove.
  void empty(int dir_fd) {
    dir_ptr dir(fdopendir(dir_fd));
    if (!dir) {
      const int error = errno;
      ::close(dir_fd);
      fail(nullptr, error);
      return;
    }
    while (const dirent *entry = readdir(dir.get())) {
      const char *name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat st;
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail(name, errno);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const int child = open_to_empty(dir_fd, name, st);
        if (child < 0) {
          fail(name, errno);
        } else {
          const std::size_t saved = len;
          const int n = std::snprintf(rel + len, sizeof rel - len, "%s%s", len ? "/" : "", name);
          len = std::min(sizeof rel - 1, len + static_cast<std::size_t>(n > 0 ? n : 0));
          empty(child);
          len = saved;
          rel[len] = '\0';
        }
        if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
          if (errno != ENOENT) fail(name, errno);
          continue;
        }
      } else if (unlinkat(dir_fd, name, 0) != 0) {
        if (errno != ENOENT) fail(name, errno);
        continue;
      }
      removed();
    }
  }
};

}  // namespace

bool rename_noreplace(const char *from, const char *to) noexcept {
  int rc = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = rename(from, to);
  return rc == 0;
}

void testing::set_removal_hook(void (*hook)(void *context), void *context) {
  s_removal_hook = hook;
  s_removal_hook_context = context;
}

int remove_dir_recursive(const char *path, removal_failure *failure) {
  removal run{failure};
  struct stat st;
  if (lstat(path, &st) != 0) {
    run.fail(nullptr, errno);
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory is removed as a link; nothing behind it is touched.
    struct stat target;
    if (stat(path, &target) != 0 || !S_ISDIR(target.st_mode)) {
      run.fail(nullptr, ENOTDIR);
      return -1;
    }
    if (unlink(path) == 0) return 0;
    run.fail(nullptr, errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    run.fail(nullptr, ENOTDIR);
    return -1;
  }
  const int fd = open_to_empty(AT_FDCWD, path, st);
  if (fd >= 0) {
    run.empty(fd);
  } else {
    run.fail(nullptr, errno);
  }
  if (rmdir(path) == 0) return 0;
  run.fail(nullptr, errno);
  return -1;
}

}  // namespace zel

namespace zel {

long file_length(std::FILE *file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  long length = std::ftell(file);
  // Going back to the start lets the caller read from the first byte; any earlier position is
  // lost.
  if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return length;
}

}  // namespace zel
