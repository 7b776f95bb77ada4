// File-system helpers over POSIX: path joins, reads and writes that retry
// when a signal interrupts them, and directory creation. None records a
// failure.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

namespace zel {

// Every directory the library makes gets this mode, as the umask allows.
inline constexpr mode_t k_dir_mode = 0755;

// Composes dir, "/" and name into out. False when the result does not fit
// into size bytes: out then holds a cut path, which must not be acted on, as
// it could name another file.
bool path_join(char *out, std::size_t size, const char *dir, const char *name) noexcept;

template <std::size_t N>
bool path_join(char (&out)[N], const char *dir, const char *name) noexcept {
  return path_join(out, N, dir, name);
}

// read(2), retried when a signal interrupts it before any byte arrives.
ssize_t read_retry(int fd, void *buf, std::size_t len) noexcept;

// Reads until len bytes have arrived or the file ends; the number of bytes
// read, or -1 on a read error.
ssize_t read_full(int fd, void *buf, std::size_t len) noexcept;

// Reads at most size - 1 bytes of a small file into buf, NUL-terminated;
// the number of bytes read, or -1.
ssize_t read_small_file(const char *path, char *buf, std::size_t size) noexcept;

// Writes all len bytes, retrying short and interrupted writes; false on an
// error (errno says which).
bool write_all(int fd, const void *buf, std::size_t len) noexcept;

// Makes the directory's entries durable (fsync of the directory itself), so a
// rename or creation in it survives a power cut. False when the directory
// cannot be opened or synced; some file systems cannot sync directories at
// all, which callers treat as nothing more to do.
bool sync_dir(const char *path) noexcept;

// Opens path for reading, with close-on-exec, only when it is a regular file:
// the open never waits (a FIFO or a device at the name would hold it up) and
// the descriptor it returns blocks as usual again. -1 for anything else, with
// errno set (EINVAL when the file is of another kind).
int open_regular(const char *path) noexcept;

// The same, for a file that is read at once and closed: the descriptor keeps
// O_NONBLOCK, which reads of a regular file ignore, and st receives its
// status (the size to read, for one).
int open_regular_nonblocking(const char *path, struct stat &st) noexcept;

// Whether the library makes what it publishes durable before announcing it
// (on unless a benchmark turns it off through the test seam).
bool durability_enabled() noexcept;

// fdatasync of an open file when durability is on; true otherwise.
bool sync_data(int fd) noexcept;

// sync_dir when durability is on; true otherwise.
bool sync_dir_durable(const char *path) noexcept;

// Makes the directory rel below dir_fd (AT_FDCWD for a plain path) with
// k_dir_mode. True when it was made or its name exists already.
bool make_dir_at(int dir_fd, const char *rel) noexcept;

// Creates path and its missing parents with mode 0755 (as the umask allows).
// Works on at most the first 1023 bytes of path; reports nothing.
void mkdir_p(const char *path);

// Renames from to to unless to exists (EEXIST then); where the file system
// cannot refuse to replace, a plain rename, which still never replaces a
// directory that holds anything. False with errno set on failure.
bool rename_noreplace(const char *from, const char *to) noexcept;

// What kept a removal from taking a tree away: the first entry that could
// not be removed (or opened to be emptied), as a path relative to the
// removed directory ("" for that directory itself), and errno's value then.
struct removal_failure {
  char path[1024] = "";
  int error = 0;
};

// Deletes the directory path and everything below it without following any
// symbolic link: a link inside the tree is removed as a link, and a path that
// is itself a link is unlinked, never entered. A directory of the tree that
// lacks one of its owner's read, write and search bits gets them back before
// it is emptied (its owner may always do that). Goes on past entries it
// cannot remove. Returns 0 when path itself is gone at the end, -1
// otherwise, with the first failure in *failure when it is given.
int remove_dir_recursive(const char *path, removal_failure *failure = nullptr);

}  // namespace zel

#include <cstdio>

namespace zel {

// The length of an open file found by seeking to its end and back to its
// start; -1 when it cannot be determined.
long file_length(std::FILE *file);

}  // namespace zel
