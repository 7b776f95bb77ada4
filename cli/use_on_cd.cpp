#include "use_on_cd.hpp"

#include <cstdio>
#include <optional>

#include "console.hpp"
#include "project_version.hpp"
#include "resolution.hpp"

namespace zel_cli {

namespace {

struct project_path {
  std::optional<project_version> project;
  std::vector<passed_over> passed;  // nearer files that named no version
  std::string path_dir;  // empty when the version is not installed
  std::string failure;   // why not, when it is not
};

project_path lookup(const std::string &dir, const std::string &root) {
  project_path p;
  project_search search = search_project(dir);
  p.project = std::move(search.found);
  p.passed = std::move(search.passed);
  if (!p.project) return p;
  resolution r = resolve_installed(p.project->name, root, true);
  if (!r.ok) {
    if (!r.unmatched) p.failure = r.failure;
    return p;
  }
  auto version_dir = installed_dir(root, r.version);
  if (version_dir && fits_on_path(*version_dir)) p.path_dir = path_dir_of(*version_dir);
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
  if (p.project) return escaped(p.project->file) + "\t" + escaped(p.project->name);
  std::string key;
  for (const auto &passed : p.passed) key.append("\t").append(escaped(passed.file));
  return key;
}

}  // namespace

bool fits_on_path(const std::string &dir) { return dir.find_first_of(":\n") == std::string::npos; }

int cmd_bin_dir(const std::string &dir, const std::string &root) {
  project_path p = lookup(dir, root);
  if (p.path_dir.empty()) return exit_failed;
  out(p.path_dir + "\n");
  return exit_ok;
}

int cmd_hook_query(const std::string &previous_key, const std::string &root) {
  project_path p = lookup("", root);
  const std::string key = key_of(p);
  if (key.empty()) return exit_ok;
  out(key + "\n" + p.path_dir + (p.path_dir.empty() ? "" : "\n"));
  if (key == previous_key) return exit_ok;
  std::fflush(stdout);
  for (const auto &passed : p.passed) fail(passed.why);
  if (!p.project || !p.path_dir.empty()) return exit_ok;
  const std::string &name = p.project->name;
  if (!p.failure.empty()) {
    std::fprintf(stderr, "zel: %s asks for %s: %s; PATH keeps the current version\n", p.project->shown.c_str(),
                 name.c_str(), p.failure.c_str());
  } else {
    std::fprintf(stderr, "zel: %s asks for %s, which is not installed (%s); PATH keeps the current version%s\n",
                 p.project->shown.c_str(), name.c_str(), install_command(root, name).c_str(),
                 on_fail_suffix(*p.project).c_str());
  }
  return exit_ok;
}

}  // namespace zel_cli
