// Project version detection: .zelrc, .node-version, then the "node" member of
// the "engines" object of package.json.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"
#include "fs.hpp"
#include "json.hpp"
#include "kestavor-zel.h"
#include "raii.hpp"
#include "version.hpp"

namespace zel {
namespace {

// Largest package.json that is read: one byte less than 1 MiB.
constexpr off_t k_max_package_json = 1048575;

// Composes dir, "/" and name into a 1024-byte path. False when the path does
// not fit: a cut path could name another file, so that source is passed over
// rather than read under the wrong name.
bool project_file(char (&path)[1024], const char *dir, const char *name) { return path_join(path, dir, name); }

// Reads the first line of the file into line as fgets would: at most 255
// bytes, up to and including the first line feed. False when the file does
// not open or yields nothing (empty, a directory, a read error).
bool read_first_line(const char *path, char (&line)[256]) {
  // Most projects have no such file: a status query finds that out more
  // cheaply than a failed open, which sets up a file before it looks. Only a
  // regular file is read: a FIFO or a terminal in a project directory would
  // block the caller. Opening without blocking keeps a file swapped for one
  // meanwhile from blocking too; it then reads as nothing.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  std::size_t used = 0;
  while (used < sizeof line - 1) {
    ssize_t n = read_retry(fd.get(), line + used, sizeof line - 1 - used);
    if (n < 0) return false;
    if (n == 0) break;
    if (const void *feed = std::memchr(line + used, '\n', static_cast<std::size_t>(n))) {
      used = static_cast<std::size_t>(static_cast<const char *>(feed) - line) + 1;
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  if (used == 0) return false;
  line[used] = '\0';
  return true;
}

// A version file names a version when its first line is not blank.
bool from_version_file(const char *dir, const char *name) {
  char path[1024];
  char line[256];
  if (!project_file(path, dir, name) || !read_first_line(path, line)) return false;
  trim_inplace(line);
  if (!line[0]) return false;
  normalize_version(line, s_detect_buf, sizeof s_detect_buf);
  return true;
}

bool is_range_char(char c) {
  return c == '^' || c == '~' || c == '<' || c == '=' || c == '>' || is_space(c);
}

// engines.node of package.json, read straight into a padded buffer and
// parsed once.
bool from_package_json(const char *dir) {
  char path[1024];
  if (!project_file(path, dir, "package.json")) return false;
  // As for the version files, only a regular file is read.
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > k_max_package_json) {
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  json::padded_text text(size);
  if (!text.data()) return false;
  // Only the bytes actually read are parsed: a file that shrank since it was
  // measured is parsed as read, never with bytes that were not.
  const ssize_t read_bytes = read_full(fd.get(), text.data(), size);
  fd.reset();

  json::document doc;
  if (read_bytes < 0 || !doc.parse(text, static_cast<std::size_t>(read_bytes))) return false;
  simdjson::dom::object root;
  simdjson::dom::object engines;
  if (doc.root().get_object().get(root) != simdjson::SUCCESS) return false;
  // The first member of each name counts; a later duplicate is not looked at.
  if (root.at_key("engines").get_object().get(engines) != simdjson::SUCCESS) return false;
  const char *node = json::string_member(engines, "node");
  if (!node) return false;
  while (*node && is_range_char(*node)) ++node;
  normalize_version(node, s_detect_buf, sizeof s_detect_buf);
  return true;
}

const char *detect(const char *dir) {
  s_detect_buf[0] = '\0';
  if (!dir || !dir[0]) dir = ".";
  if (from_version_file(dir, ".zelrc") || from_version_file(dir, ".node-version") || from_package_json(dir)) {
    return s_detect_buf;
  }
  return k_empty_text;
}

}  // namespace
}  // namespace zel

using namespace zel;

// Needs no storage root, so it never initialises the library.
extern "C" const char *zel_detect_version_from_dir(const char *dir) {
  return guarded<const char *>(k_empty_text, [dir] { return detect(dir); });
}
