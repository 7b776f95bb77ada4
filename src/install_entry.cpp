// The name mapping shared by the archive readers.
#include "install_entry.hpp"

#include <cstdio>
#include <cstring>

#include "fs.hpp"

namespace zel {

namespace {

// The entry name's path below the version directory.
const char *relative_name(const char *name, const char *prefix, std::size_t prefix_len) {
  if (std::strncmp(name, prefix, prefix_len) == 0) return name + prefix_len;
  const char *slash = std::strchr(name, '/');
  if (slash && slash[1]) return slash + 1;
  return name;
}

bool has_dotdot_component(const char *rel) {
  for (const char *p = rel;;) {
    const char *end = std::strchr(p, '/');
    const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) return false;
    p = end + 1;
  }
}

}  // namespace

bool map_entry_name(const char *name, const char *version_dir, std::size_t version_dir_len, const char *prefix,
                    std::size_t prefix_len, char (&dest)[2048], bool *dotdot) {
  char cut[512];  // names are taken as their first 511 bytes
  std::snprintf(cut, sizeof cut, "%s", name);
  const char *rel = relative_name(cut, prefix, prefix_len);
  if (!rel[0]) return false;

  // The final path, cut at the buffer's end (the path limits are applied to
  // it later); backslashes of the entry's part become separators.
  path_join(dest, version_dir, rel);
  for (char *p = dest + version_dir_len; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  *dotdot = has_dotdot_component(dest + version_dir_len + 1);
  return true;
}

}  // namespace zel
