// Path joins, retrying reads and writes, mkdir_p and remove_dir_recursive.
#include "fs.hpp"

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

int open_regular(const char *path) noexcept {
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return -1;
  struct stat st;
  // The check is made on the open descriptor, not the path, so the file examined is the one
  // returned even if the name is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Closed before errno is set, because closing may change errno.
    fd.reset();
    errno = EINVAL;
    return -1;
  }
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

// Empties the directory open at dir_fd. Every entry is named relative to its
// parent's descriptor, so no path is ever composed or cut, and O_NOFOLLOW
// keeps a link that replaces a directory meanwhile from being entered.
void remove_entries(int dir_fd) {
  // On success the stream owns dir_fd and closes it on return, so callers must not use the
  // descriptor afterwards. Each level of nesting keeps one descriptor open.
  dir_ptr dir(fdopendir(dir_fd));
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  while (const dirent *entry = readdir(dir.get())) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) remove_entries(child);
      // Tried even when the child could not be opened, as an empty directory can still go. A
      // directory with entries left makes this fail, and so each parent's removal too.
      unlinkat(dir_fd, name, AT_REMOVEDIR);
    } else {
      unlinkat(dir_fd, name, 0);
    }
  }
}

}  // namespace

int remove_dir_recursive(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link to a directory is removed as a link; nothing behind it is touched.
    struct stat st;
    struct stat target;
    // Links to plain files and dangling links fail here and stay in place.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) &&
        stat(path, &target) == 0 && S_ISDIR(target.st_mode)) {
      return unlink(path) == 0 ? 0 : -1;
    }
    return -1;
  }
  remove_entries(fd);
  // The failures ignored below surface here: rmdir refuses a directory that still has entries.
  return rmdir(path) == 0 ? 0 : -1;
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
