#include "use_on_cd.hpp"

#include <cstdio>
#include <optional>

#include "console.hpp"
#include "install_missing.hpp"
#include "project_version.hpp"
#include "resolution.hpp"

namespace zel_cli {

namespace {

struct project_path {
  project_search search;  // the version found, and the nearer files that named none
  std::string path_dir;  // empty when the version is not installed
  std::string failure;   // why not, when it is not
  bool missing = false;  // it names a version that is not installed
};

// `offline`: the LTS names are resolved only with a fresh cached index, so
// that nothing is downloaded.
project_path lookup(const std::string &dir, const std::string &root, bool offline) {
  project_path p;
  p.search = search_project(dir);
  if (!p.search.found) return p;
  resolution r = resolve_installed(p.search.found->name, root, offline);
  if (!r.ok) {
    if (!r.unmatched) p.failure = r.failure;
    p.missing = r.unmatched;
    return p;
  }
  auto version_dir = installed_dir(root, r.version);
  if (version_dir && fits_on_path(*version_dir)) p.path_dir = path_dir_of(*version_dir);
  p.missing = !version_dir;
  return p;
}

std::string escaped(const std::string &text) {
  std::string e;
  for (char c : text) {
    if (c == '\\') e += "\\\\";
    else if (c == '\n') e += "\\n";
    else e += c;
  }
  return e;
}

// The hook's key: the file that chose the version and the name it gives;
// without a project, the files passed over, so that their reasons are said
// once too; empty when there is neither.
std::string key_of(const project_path &p) {
  if (p.search.found) return escaped(p.search.found->file) + "\t" + escaped(p.search.found->name);
  std::string key;
  for (const auto &passed : p.search.passed) key.append("\t").append(escaped(passed.file));
  return key;
}

}  // namespace

bool fits_on_path(const std::string &dir) { return dir.find_first_of(":\n") == std::string::npos; }

int cmd_bin_dir(const std::string &dir, const std::string &root) {
  project_path p = lookup(dir, root, true);
  if (p.path_dir.empty()) return exit_failed;
  out(p.path_dir + "\n");
  return exit_ok;
}

int cmd_hook_query(const std::string &previous_key, const std::string &root, bool install_missing) {
  project_path p = lookup("", root, true);
  const std::string key = key_of(p);
  if (key.empty()) return exit_ok;
  // A move within one project changes nothing: the notice is said, and an
  // installation tried, once for each key.
  const bool changed = key != previous_key;
  if (changed) say_passed_over(p.search);
  const bool install = changed && p.search.found &&
                       (install_missing_wanted(install_missing) || p.search.found->fail == on_fail::download);
  // Installing may download: so may the index that tells what an LTS name
  // selects among the installed versions.
  if (install && !p.failure.empty()) p = lookup("", root, false);
  std::string install_failure;
  if (install && p.missing) {
    const std::string asked_by = " (asked for by " + p.search.found->shown + ")";
    auto installed = install_on_demand(p.search.found->name, root, asked_by, install_failure);
    if (installed && fits_on_path(installed->dir)) p.path_dir = path_dir_of(installed->dir);
  }
  out(key + "\n" + p.path_dir + (p.path_dir.empty() ? "" : "\n"));
  if (!changed || !p.search.found || !p.path_dir.empty()) return exit_ok;
  std::fflush(stdout);
  const std::string &name = p.search.found->name;
  if (!install_failure.empty()) {
    std::fprintf(stderr, "zel: %s asks for %s, which could not be installed: %s; PATH keeps the current version\n",
                 p.search.found->shown.c_str(), name.c_str(), install_failure.c_str());
  } else if (!p.failure.empty()) {
    std::fprintf(stderr, "zel: %s asks for %s: %s; PATH keeps the current version\n", p.search.found->shown.c_str(),
                 name.c_str(), p.failure.c_str());
  } else {
    std::fprintf(stderr, "zel: %s asks for %s, which is not installed (%s); PATH keeps the current version%s\n",
                 p.search.found->shown.c_str(), name.c_str(), install_command(root, name).c_str(),
                 on_fail_suffix(*p.search.found).c_str());
  }
  return exit_ok;
}

}  // namespace zel_cli
