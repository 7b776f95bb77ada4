// Project version detection: .zelrc, .node-version, then the "node" member of
// the "engines" object of package.json.
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Opens a version file of a project: only a regular file. A FIFO, a socket
// or a device in a project directory, which anyone who can write there may
// plant, names nothing and is never waited on: the open never blocks, and
// the descriptor's own status decides. `probe` asks first whether the name is
// there at all: for a file that few projects have, a status query finds it
// missing more cheaply than a failed open, which sets up a file before it
// looks, and the open then costs a present file little more.
int open_project_file(const char *path, bool probe, struct stat &st) {
  if (probe && stat(path, &st) != 0) return -1;
  return open_regular_nonblocking(path, st);
}

// Reads the first line of the file into line as fgets would: at most 255
// bytes, up to and including the first line feed. False when the file does
// not open or yields nothing (empty, no regular file, a read error).
bool read_first_line(const char *path, bool probe, char (&line)[256]) {
  struct stat st;
  unique_fd fd(open_project_file(path, probe, st));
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
bool from_version_file(const char *dir, const char *name, bool probe) {
  char path[1024];
  char line[256];
  if (!project_file(path, dir, name) || !read_first_line(path, probe, line)) return false;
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
  struct stat st;
  unique_fd fd(open_project_file(path, false, st));
  if (!fd || st.st_size < 1 || st.st_size > k_max_package_json) return false;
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
  // .zelrc, this library's own name, is rarely there; .node-version and
  // package.json are common.
  if (from_version_file(dir, ".zelrc", true) || from_version_file(dir, ".node-version", false) ||
      from_package_json(dir)) {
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
