#include "project_version.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "listings.hpp"
#include "resolution.hpp"
#include "version_names.hpp"

namespace zel_cli {

namespace {

// What is read of each file: the first line of a version file within the
// library's 255 bytes; .nvmrc up to 64 KiB; package.json whole, up to the
// library's limit, or not at all.
constexpr size_t k_first_line_max = 255;
constexpr size_t k_nvmrc_max = 64 * 1024;
constexpr size_t k_package_json_max = 1024 * 1024 - 1;

// The bytes of a regular file: at most `limit` of them, or none at all when
// `whole` and the file is larger. A project directory is anyone's: a FIFO, a
// socket or a device planted at a version file's name must never hold the
// search up, so the open never waits, and only a regular file is read, as
// the descriptor's own status tells. Most directories of a search hold none
// of the files: a status query finds a name missing more cheaply than a
// failed open.
std::optional<std::string> read_regular(const std::string &path, size_t limit, bool whole) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct fd_closer {
    int fd;
    ~fd_closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (whole && static_cast<unsigned long long>(st.st_size) > limit) return std::nullopt;
  // A file that grew since it was measured is read as it was measured.
  std::string text(whole ? static_cast<size_t>(st.st_size) : limit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// The first line of a version file as the library reads it: up to the first
// line feed within 255 bytes, cut at a NUL, trimmed.
std::string first_line(const std::string &path) {
  auto text = read_regular(path, k_first_line_max, false);
  if (!text) return {};
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  line = line.substr(0, line.find('\0'));
  return std::string(trimmed(line));
}

// Whether a JSON text may hold a member named `key` (given in its quotes):
// without a backslash no name is escaped, so each is in the text as it is.
// A package.json without one is never parsed: the JSON module is loaded only
// when it may answer.
bool may_hold_key(std::string_view json, std::string_view key) {
  return json.find(key) != std::string_view::npos || json.find('\\') != std::string_view::npos;
}

// The range characters that the library skips before the version of
// engines.node.
bool is_range_char(char c) {
  return c == '^' || c == '~' || c == '<' || c == '=' || c == '>' || std::isspace(static_cast<unsigned char>(c));
}

bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The working directory as the shell names it ($PWD, when it is this
// directory), so that a project reached through a link finds the parents
// the user sees; else the kernel's name for it.
std::string working_directory() {
  const char *pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/' && same_file(pwd, ".")) return pwd;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) return cwd;
  return {};  // removed, or too deep to name
}

// `dir` as an absolute path without "." components, repeated or trailing
// slashes; one that climbs with ".." is resolved by the file system. Empty
// when there is no working directory to start from.
std::string absolute(const std::string &dir, const std::string &cwd) {
  std::string path = dir.empty() ? cwd : dir.front() == '/' ? dir : cwd + "/" + dir;
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  bool climbs = false;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") climbs = true;
    parts.push_back(part);
  }
  if (climbs) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) return real;
  }
  std::string out;
  for (auto part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// What one directory names, in the order of the files; each file is read
// once, and the read that finds a version tells which file chose it.
std::optional<project_version> named_in(const std::string &dir) {
  const std::string base = dir == "/" ? "/" : dir + "/";
  project_version p;
  for (const char *file : {".zelrc", ".node-version"}) {
    std::string line = first_line(base + file);
    if (line.empty()) continue;
    p.version = canonical(line);
    p.name = p.version.substr(1);  // the canonical form puts one "v" in front
    p.file = base + file;
    return p;
  }
  auto json = read_regular(base + "package.json", k_package_json_max, true);
  if (json && may_hold_key(*json, "\"engines\"")) {
    if (auto range = read_engines_node(*json)) {
      std::string_view whole = *range;
      whole = trimmed(whole.substr(0, whole.find('\0')));
      std::string_view version = whole;
      while (!version.empty() && is_range_char(version.front())) version.remove_prefix(1);
      // Nothing but range characters names nothing.
      if (!version.empty()) {
        p.name = std::string(whole);
        p.version = canonical(version);
        p.file = base + "package.json";
        return p;
      }
    }
  }
  if (auto nvmrc = read_nvmrc(base + ".nvmrc")) {
    p.name = *nvmrc;
    p.version = canonical(*nvmrc);
    p.file = base + ".nvmrc";
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_nvmrc(const std::string &path) {
  auto text = read_regular(path, k_nvmrc_max, false);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = line.substr(0, line.find('\0'));
    line = trimmed(line.substr(0, line.find('#')));
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::optional<project_version> find_project_version(const std::string &dir) {
  const std::string cwd = working_directory();
  std::string at = absolute(dir, cwd);
  // A directory that is not there is no project, whatever its parents say.
  struct stat st;
  if (at.empty() || ::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  while (true) {
    if (auto p = named_in(at)) {
      p->shown = at == cwd ? p->file.substr(p->file.rfind('/') + 1) : p->file;
      return p;
    }
    if (at == "/") return std::nullopt;
    size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

std::string nothing_named_message(const std::string &dir) {
  return "no version named in " + (dir.empty() ? std::string(".") : dir) +
         " or above it (.zelrc, .node-version, engines.node of package.json or .nvmrc)";
}

}  // namespace zel_cli
