/*
 * Turns a version name into the text the library is called with, and that text into a directory. A
 * name is parsed, matched by select() against the release index or the installed versions, and
 * returned in a resolution whose `failure` says why when `ok` is false. installed_dir() then looks
 * on the disk. The library's listing calls take no root, so a `root` passed here has to be the one
 * the library works in.
 */
#include "resolution.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "console.hpp"
#include "kestavor-zel.h"

namespace zel_cli {

namespace {

// The release index is refreshed when it is this old; a younger cache is
// read without asking the server.
constexpr std::time_t k_index_max_age_s = 3600;

// The index, but only where reading it downloads nothing: a cache younger
// than the refresh age. Shell hooks use it.
index_listing read_index_offline(const std::string &root) {
  struct stat st;
  std::string cache = root + "/index_cache.json";
  // A cache aged 3539 s passes, one aged 3540 s does not. The minute of margin keeps a cache
  // accepted here from reaching the refresh age before read_index() gets to it.
  if (::stat(cache.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime >= k_index_max_age_s - 60) {
    index_listing none;
    none.reason = "no fresh cached copy of the release index";
    return none;
  }
  return read_index();
}

// The kinds that match by LTS line. Installed candidates start without one, so resolve_installed()
// has to borrow it from the index.
bool needs_index(const version_name &name) {
  return name.kind == name_kind::lts || name.kind == name_kind::lts_line || name.kind == name_kind::lts_back;
}

}  // namespace

std::string storage_root(const std::string &given) {
  std::string root = given;
  if (root.empty()) {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      const passwd *pw = ::getpwuid(::getuid());
      home = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/tmp";
    }
    root = std::string(home) + "/.kestavor-zel";
  }
  if (root.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string canonical(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::string out;
  out.reserve(text.size() + 1);
  out.push_back('v');
  out.append(text);
  return out;
}

std::string path_dir_of(const std::string &version_dir) {
  return is_file(version_dir + "/bin/node") ? version_dir + "/bin" : version_dir;
}

std::vector<installed_version> installed_versions() {
  return read_installed(zel_list_installed_json()).value_or(std::vector<installed_version>{});
}

index_listing read_index() {
  index_listing index;
  std::string_view json = zel_list_remote_json(0);
  index.reason = zel_last_error();
  // Only an empty list with an error counts as unreadable. An empty list without one is a readable
  // index of no releases; a filled list with an error stays usable and keeps the reason.
  if (json == "[]" && !index.reason.empty()) return index;
  auto releases = read_releases(json);
  if (!releases) {
    index.reason = "the release listing is not a JSON array";
    return index;
  }
  index.readable = true;
  index.releases = std::move(*releases);
  return index;
}

std::vector<candidate> candidates_of(const std::vector<release> &releases) {
  std::vector<candidate> list;
  list.reserve(releases.size());
  for (const auto &r : releases) list.push_back({r.version, r.lts});
  return list;
}

resolution resolve_remote(const std::string &text) {
  resolution r;
  auto name = parse_name(text, r.failure);
  if (!name) return r;
  auto index = read_index();
  if (!index.readable) {
    if (name->kind == name_kind::exact) {
      r.ok = true;
      r.version = text;
      return r;
    }
    r.failure = "cannot resolve " + in_quotes(name->text) + ": the release index could not be read (" + index.reason + ")";
    return r;
  }
  auto releases = candidates_of(index.releases);
  auto chosen = select(*name, releases, lts_lines_of(releases));
  if (chosen.empty()) {
    r.failure = "no release matches " + in_quotes(name->text) + " in the release index";
    return r;
  }
  r.ok = true;
  r.version = chosen.front().version;
  return r;
}

resolution resolve_installed(const std::string &text, const std::string &root, bool offline) {
  resolution r;
  auto name = parse_name(text, r.failure);
  if (!name) return r;
  // Success here does not mean installed: nothing is looked up, and installed_dir() is what checks
  // the disk.
  if (name->kind == name_kind::exact || name->kind == name_kind::latest) {
    r.ok = true;
    r.version = name->kind == name_kind::latest ? "latest" : text;
    return r;
  }
  std::vector<candidate> installed;
  for (auto &v : installed_versions()) installed.push_back({v.version, {}});
  std::vector<std::string> lines;
  if (needs_index(*name)) {
    auto index = offline ? read_index_offline(root) : read_index();
    if (!index.readable) {
      if (name->kind == name_kind::lts) {
        r.ok = true;
        r.version = "lts";
        return r;
      }
      r.failure = "cannot tell the LTS line of the installed versions for " + in_quotes(name->text) +
                  ": the release index could not be read (" + index.reason + ")";
      return r;
    }
    // Each installed version takes the LTS line of the release that compares equal; one the index
    // does not hold keeps an empty line.
    for (auto &c : installed)
      for (auto &rel : index.releases)
        if (zel_semver_compare(c.version.c_str(), rel.version.c_str()) == 0) c.lts = rel.lts;
    lines = lts_lines_of(candidates_of(index.releases));
  }
  auto chosen = select(*name, installed, lines);
  if (chosen.empty()) {
    r.failure = "no installed version matches " + in_quotes(name->text);
    // Tells a missing installation from a bad name or an unreadable index, which both leave the
    // flag false.
    r.unmatched = true;
    return r;
  }
  r.ok = true;
  r.version = chosen.front().version;
  for (auto &c : chosen) r.matches.push_back(c.version);
  return r;
}

std::string install_command(const std::string &root, std::string_view name) {
  std::string command = "zel";
  // Compared as text, so `root` has to come from storage_root() too: the default root with a
  // trailing slash would count as another one.
  if (root != storage_root("")) command += " --root " + shell_word(root);
  return command + " install " + shell_word(trimmed(name));
}

std::optional<std::string> installed_dir(const std::string &root, const std::string &version) {
  std::string name = canonical(version);
  // The text as given is compared, since canonical() has already made "latest" into "vlatest". The
  // first listed version is taken as the newest.
  if (version == "latest" || version == "lts") {
    auto installed = installed_versions();
    if (installed.empty()) return std::nullopt;
    name = installed.front().version;
  }
  // Checked before the path is built: "20/../.." becomes "v20/../..", which would lead out of
  // versions/.
  if (!names_one_directory(name) || name == "v" || name == "." || name == "..") return std::nullopt;
  std::string dir = root + "/versions/" + name;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

}  // namespace zel_cli
