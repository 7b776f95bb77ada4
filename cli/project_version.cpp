#include "project_version.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "kestavor-zel.h"
#include "listings.hpp"
#include "resolution.hpp"
#include "version_names.hpp"

namespace zel_cli {

namespace {

// Version files are small; .nvmrc is read up to this size, package.json up
// to the library's own limit.
constexpr size_t k_nvmrc_max = 64 * 1024;
constexpr size_t k_package_json_max = 1024 * 1024 - 1;

std::string read_file(const std::string &path, size_t limit) {
  file_ptr f(std::fopen(path.c_str(), "rb"));
  std::string text;
  if (!f) return text;
  char block[16384];
  for (size_t n; text.size() < limit && (n = std::fread(block, 1, sizeof block, f.get())) > 0;) text.append(block, n);
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string first_line_trimmed(const std::string &path) {
  file_ptr f(std::fopen(path.c_str(), "r"));
  char line[256];
  if (!f || std::fgets(line, sizeof line, f.get()) == nullptr) return {};
  return std::string(trimmed(line));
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

// What one directory names, in the order of the files.
std::optional<project_version> named_in(const std::string &dir) {
  const std::string base = dir == "/" ? "/" : dir + "/";
  project_version p;
  std::string_view detected = zel_detect_version_from_dir(dir.c_str());
  // The library's "v" is an empty name: that file names nothing.
  if (detected.size() > 1) {
    p.version = std::string(detected);
    p.name = p.version.substr(1);  // the library's canonical form puts one "v" in front
    for (const char *file : {".zelrc", ".node-version"}) {
      if (!first_line_trimmed(base + file).empty()) {
        p.file = base + file;
        return p;
      }
    }
    // The library drops the leading operators of a range: read it again.
    p.file = base + "package.json";
    if (auto range = read_engines_node(read_file(p.file, k_package_json_max))) {
      std::string_view whole = trimmed(*range);
      p.name = std::string(whole.substr(0, whole.find('\0')));
    }
    return p;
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
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text = read_file(path, k_nvmrc_max);
  std::string_view rest = text;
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
