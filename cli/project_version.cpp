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
// library's 255 bytes; package.json whole, up to the library's limit, or not
// at all; .nvmrc and .tool-versions whole up to 64 KiB, since a line further
// on can change what they name.
constexpr size_t k_first_line_max = 255;
constexpr size_t k_package_json_max = 1024 * 1024 - 1;
constexpr size_t k_line_file_max = 64 * 1024;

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
  const fd_owner file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const int fd = file.get();
  if (!file || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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

// A version member of package.json, as written: trimmed, and cut at a NUL
// (an escaped one ends it, as in the library's reading). Nothing when it is
// missing, or holds nothing but range characters and white space, which the
// library reads as no version.
std::optional<std::string> json_version(const std::optional<std::string> &member) {
  if (!member) return std::nullopt;
  std::string_view text = *member;
  text = trimmed(text.substr(0, text.find('\0')));
  std::string_view rest = text;
  while (!rest.empty() && is_range_char(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(text);
}

on_fail on_fail_named(const std::optional<std::string> &text, bool last) {
  if (text == "ignore") return on_fail::ignore;
  if (text == "warn") return on_fail::warn;
  if (text == "error") return on_fail::error;
  if (text == "download") return on_fail::download;
  // Missing (or no setting that is known): an earlier entry of an array is
  // ignored, the last one, or a lone object, is an error.
  return last ? on_fail::error : on_fail::ignore;
}

// What a package.json names, in its order: devEngines.runtime, volta.node,
// engines.node.
bool from_package_json(std::string_view json, project_version &p) {
  if (!may_hold_key(json, "\"devEngines\"") && !may_hold_key(json, "\"volta\"") &&
      !may_hold_key(json, "\"engines\""))
    return false;
  auto node = read_package_node(json);
  if (!node) return false;
  if (auto version = node->runtime_found ? json_version(node->runtime_version) : std::nullopt) {
    p.name = *version;
    p.field = "devEngines.runtime";
    p.fail = on_fail_named(node->runtime_on_fail, node->runtime_last);
    return true;
  }
  if (auto version = json_version(node->volta_node)) {
    p.name = *version;
    p.field = "volta.node";
    return true;
  }
  if (auto version = json_version(node->engines_node)) {
    p.name = *version;
    p.field = "engines.node";
    return true;
  }
  return false;
}

// The lines of a text, each cut at a NUL and at "#", trimmed; blank ones
// left out.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find('\0'));
    line = trimmed(line.substr(0, line.find('#')));
    if (!line.empty()) each(line);
  }
}

// An .nvmrc option: key=value, the key a word of letters, digits, "_" and
// "-" that begins with a letter or "_". A range (>=18, =18) is none.
bool is_option(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  if (std::isdigit(static_cast<unsigned char>(line.front())) || line.front() == '-') return false;
  for (char c : line.substr(0, eq))
    if (!word(c)) return false;
  return true;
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

// The file as messages name it: bare when it is in the working directory.
std::string shown_name(const std::string &file, const std::string &dir, const std::string &cwd) {
  return dir == cwd ? file.substr(file.rfind('/') + 1) : file;
}

// What one directory names, in the order of the files; each file is read
// once, and the read that finds a version tells which file chose it. A file
// that holds something but names no version is added to `passed`.
std::optional<project_version> named_in(const std::string &dir, const std::string &cwd,
                                        std::vector<passed_over> &passed) {
  const std::string base = dir == "/" ? "/" : dir + "/";
  project_version p;
  auto chosen = [&](const char *file) {
    p.file = base + file;
    p.shown = shown_name(p.file, dir, cwd);
    p.version = as_written(p.name);
    return p;
  };
  for (const char *file : {".zelrc", ".node-version"}) {
    p.name = first_line(base + file);
    if (!p.name.empty()) return chosen(file);
  }
  auto json = read_regular(base + "package.json", k_package_json_max, true);
  if (json && from_package_json(*json, p)) return chosen("package.json");
  if (auto text = read_regular(base + ".nvmrc", k_line_file_max, true)) {
    nvmrc_reading nvmrc = read_nvmrc(*text);
    if (nvmrc.version) {
      p.name = *nvmrc.version;
      return chosen(".nvmrc");
    }
    if (!nvmrc.why.empty()) {
      const std::string file = base + ".nvmrc";
      passed.push_back({file, shown_name(file, dir, cwd) + " names no version: " + nvmrc.why});
    }
  }
  if (auto text = read_regular(base + ".tool-versions", k_line_file_max, true)) {
    if (auto version = read_tool_versions(*text)) {
      p.name = *version;
      return chosen(".tool-versions");
    }
  }
  return std::nullopt;
}

}  // namespace

nvmrc_reading read_nvmrc(std::string_view text) {
  std::vector<std::string_view> bare, options;
  for_each_line(text, [&](std::string_view line) { (is_option(line) ? options : bare).push_back(line); });
  nvmrc_reading r;
  if (bare.size() == 1) {
    r.version = std::string(bare.front());
  } else if (bare.size() > 1) {
    r.why = "it has " + std::to_string(bare.size()) + " version lines (" + std::string(bare[0]) + " and " +
            std::string(bare[1]) + (bare.size() > 2 ? ", ..." : "") + ")";
  } else if (!options.empty()) {
    r.why = "it holds only options (" + std::string(options.front()) + (options.size() > 1 ? ", ..." : "") + ")";
  }
  return r;
}

std::optional<std::string> read_tool_versions(std::string_view text) {
  std::optional<std::string> version;
  for_each_line(text, [&](std::string_view line) {
    if (version) return;
    auto word_end = [](std::string_view t) {
      size_t n = 0;
      while (n < t.size() && !std::isspace(static_cast<unsigned char>(t[n]))) ++n;
      return n;
    };
    size_t n = word_end(line);
    if (line.substr(0, n) != "nodejs") return;
    std::string_view rest = trimmed(line.substr(n));
    // The first nodejs line decides, with a version or without.
    version = std::string(rest.substr(0, word_end(rest)));
  });
  if (version && version->empty()) return std::nullopt;
  return version;
}

std::string as_written(std::string_view name) {
  std::string why;
  auto parsed = parse_name(name, why);
  if (parsed && parsed->kind == name_kind::exact) return parsed->exact;
  return std::string(trimmed(name));
}

project_search search_project(const std::string &dir) {
  project_search search;
  const std::string cwd = working_directory();
  std::string at = absolute(dir, cwd);
  // A directory that is not there is no project, whatever its parents say.
  struct stat st;
  if (at.empty() || ::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return search;
  while (true) {
    if ((search.found = named_in(at, cwd, search.passed))) return search;
    if (at == "/") return search;
    size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

std::optional<project_version> find_project_version(const std::string &dir) { return search_project(dir).found; }

void say_passed_over(const project_search &search) {
  for (const auto &p : search.passed) fail(p.why);
}

std::string nothing_named_message(const std::string &dir) {
  return "no version named in " + (dir.empty() ? std::string(".") : dir) +
         " or above it (.zelrc, .node-version, package.json, .nvmrc or .tool-versions)";
}

std::string on_fail_suffix(const project_version &p) {
  if (p.fail != on_fail::error) return {};
  return " (" + p.field + " in " + p.shown + ": onFail is \"error\")";
}

}  // namespace zel_cli
