// Directory helpers over the POSIX file system. Neither records a failure.
#pragma once

namespace zel {

// Creates path and its missing parents with mode 0755 (as the umask allows).
// Works on at most the first 1023 bytes of path; reports nothing.
void mkdir_p(const char *path);

// Deletes the directory path and everything below it without following any
// symbolic link: a link inside the tree is removed as a link, and a path that
// is itself a link is unlinked, never entered. Goes on past entries it cannot
// remove. Returns 0 when path itself is gone at the end, -1 otherwise.
int remove_dir_recursive(const char *path);

}  // namespace zel

#include <cstdio>

namespace zel {

// The length of an open file found by seeking to its end and back to its
// start; -1 when it cannot be determined.
long file_length(std::FILE *file);

}  // namespace zel
