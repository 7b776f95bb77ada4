// Global npm packages that follow an installation: the specs of
// R/default-packages, and the global packages of another installed version
// (--reinstall-packages-from), installed with the new version's own npm.
//
// zel starts npm as a child process once `zel install` has succeeded; the
// library never starts one. The installation stands whatever npm does.
#ifndef ZEL_CLI_GLOBAL_PACKAGES_HPP
#define ZEL_CLI_GLOBAL_PACKAGES_HPP

#include <optional>
#include <string>
#include <vector>

namespace zel_cli {

// R/default-packages: one npm package specifier per line, surrounding blanks
// trimmed. A "#" at the start of a line or after a blank starts a comment
// (one inside a specifier, as in a git URL's "#ref", stays part of it). A line
// that begins with "-" would reach npm as an option and is refused.
struct default_packages {
  std::vector<std::string> specs;
  std::vector<std::string> refused;  // a message for each refused line
  std::string failure;               // why the file could not be read; empty when it could
};

// A missing file holds no specs; anything else but a regular file of at most
// 64 KiB (or a link to one) is a failure.
default_packages read_default_packages(const std::string &path);

// The global packages of an installed version: each directory in
// lib/node_modules (node_modules in a Windows build), and in its @scope
// directories, whose package.json (a regular file of at most 1 MiB) names the
// package of that directory and a plain version (never a tag, range, path or
// URL, so that the specifier can only name that package's release). npm and
// corepack, which every release carries itself, are left out, and so are
// names that begin with ".".
struct global_packages {
  std::vector<std::string> specs;    // name@version
  std::vector<std::string> linked;   // "name -> target": links that `npm link` made
  std::vector<std::string> skipped;  // a message for each entry that is left out
};

global_packages read_global_packages(const std::string &version_dir);

// What `zel install` is asked to do after the installation.
struct follow_request {
  bool skip_default_packages = false;
  std::optional<std::string> reinstall_from;  // the name of an installed version
};

// The directory of the version named by --reinstall-packages-from, checked
// before anything is installed; says why on standard error and returns
// nothing when it is not installed.
std::optional<std::string> reinstall_source(const follow_request &request, const std::string &root);

// After `zel install` installed `version` into `version_dir` (`fresh`: just
// now rather than before): the packages of `source_dir` when given, then,
// after a fresh installation, the default packages of `root`. Returns 0, or
// 1 after saying on standard error what failed, with npm's exit status.
// npm's output goes to standard error, so standard output keeps zel's lines.
int install_following_packages(const follow_request &request, const std::optional<std::string> &source_dir,
                               const std::string &root, const std::string &version, const std::string &version_dir,
                               bool fresh);

// Runs `DIR/bin/npm install --global --prefix DIR -- SPECS...` with DIR/bin
// first on PATH, its standard input /dev/null and its standard output on
// standard error; waits for it. True when npm exited with 0; else false, with
// `why` saying how npm ended or why it could not be started.
bool run_npm_install(const std::string &version_dir, const std::vector<std::string> &specs, std::string &why);

}  // namespace zel_cli

#endif
