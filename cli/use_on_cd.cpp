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
  std::string path_dir;  // empty when the version is not installed
  std::string failure;   // why not, when it is not
};

project_path lookup(const std::string &dir, const std::string &root) {
  project_path p;
  p.project = find_project_version(dir);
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
  if (!p.project) return exit_ok;
  const std::string key = escaped(p.project->file) + "\t" + escaped(p.project->name);
  out(key + "\n" + p.path_dir + (p.path_dir.empty() ? "" : "\n"));
  if (!p.path_dir.empty() || key == previous_key) return exit_ok;
  const std::string &name = p.project->name;
  std::fflush(stdout);
  if (!p.failure.empty()) {
    std::fprintf(stderr, "zel: %s asks for %s: %s; PATH keeps the current version\n", p.project->shown.c_str(),
                 name.c_str(), p.failure.c_str());
  } else {
    std::fprintf(stderr, "zel: %s asks for %s, which is not installed (%s); PATH keeps the current version\n",
                 p.project->shown.c_str(), name.c_str(), install_command(root, name).c_str());
  }
  return exit_ok;
}

}  // namespace zel_cli
