/*
 * Runs a command with an installed version's directory first on PATH, or prints the path of a
 * version's node. Both commands share one lookup, which turns a name or the project's own version
 * into an installed directory, installs it first where the caller's mode allows, and reports its
 * own failures, so the callers only return a status.
 */
#include "exec.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.hpp"
#include "install_missing.hpp"
#include "kestavor-zel.h"
#include "project_version.hpp"
#include "resolution.hpp"

namespace zel_cli {

namespace {

// How a command takes a version that is missing.
enum class missing { fails, installs_on_request, installs };

// The installed directory of a name, or of the project's version; one that
// is missing is installed first with `installs`, and with
// `installs_on_request` when the project's onFail says "download". Says why
// on standard error when there is none, naming the file that asked.
std::optional<std::string> version_dir_for(const std::optional<std::string> &name, const std::string &root,
                                           missing when_missing) {
  bool install = when_missing == missing::installs;
  std::string text;
  std::string asked_by;
  std::string suffix;
  project_search search;
  if (name) {
    text = *name;
  } else {
    search = search_project("");
    if (!search.found) {
      say_passed_over(search);
      fail(nothing_named_message("."));
      return std::nullopt;
    }
    text = search.found->name;
    asked_by = " (asked for by " + search.found->shown + ")";
    suffix = on_fail_suffix(*search.found);
    // The project's setting counts only where the caller permits installs: zel which passes
    // `fails`, so it never installs anything.
    install = install || (when_missing != missing::fails && search.found->fail == on_fail::download);
  }
  resolution r = resolve_installed(text, root, false);
  std::optional<std::string> dir = r.ok ? installed_dir(root, r.version) : std::nullopt;
  if (dir) return dir;
  // An install is tried only for a version that is not there or a name that matched nothing
  // installed. Other resolution failures go on to their own message below.
  if (install && (r.ok || r.unmatched)) {
    std::string failure;
    if (auto installed = install_on_demand(text, root, asked_by, failure)) return installed->dir;
    say_passed_over(search);
    fail(not_installed_message(text, asked_by, failure));
    return std::nullopt;
  }
  say_passed_over(search);
  if (!r.ok && !r.unmatched) {
    fail(r.failure + asked_by);
  } else {
    std::string what = r.ok ? canonical(r.version) : in_quotes(trimmed(text));
    fail(what + asked_by + " is not installed: " + install_command(root, text) + suffix);
  }
  return std::nullopt;
}

}  // namespace

std::optional<exec_request> parse_exec(const std::vector<std::string> &words) {
  exec_request request;
  size_t at = 0;
  // The first "--" ends zel's own words, so in "20 -- sh -- x" the command is "sh -- x". A second
  // --install or a second name is refused.
  for (; at < words.size() && words[at] != "--"; ++at) {
    if (words[at] == "--install" && !request.install) {
      request.install = true;
    } else if (!request.name && (words[at].empty() || words[at].front() != '-')) {
      request.name = words[at];
    } else {
      return std::nullopt;
    }
  }
  if (at >= words.size()) return std::nullopt;
  request.command.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
  // This ensures that argv[0] exists and is not empty when the command is run.
  if (request.command.empty() || request.command.front().empty()) return std::nullopt;
  return request;
}

int cmd_exec(const exec_request &request, const std::string &root) {
  auto dir = version_dir_for(request.name, root,
                             install_missing_wanted(request.install) ? missing::installs : missing::installs_on_request);
  if (!dir) return exit_failed;
  const char *path = std::getenv("PATH");
  std::string value = path_dir_of(*dir) + ":" + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  // PATH has to change before execvp, which searches this process's PATH for the command; that is
  // how a program of the chosen version is found first.
  if (::setenv("PATH", value.c_str(), 1) != 0) return fail(std::string("cannot set PATH: ") + std::strerror(errno));
  std::vector<char *> argv;
  for (const auto &word : request.command) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  zel_cleanup();
  // A successful execvp discards this process's stdio buffers, so pending output must be written
  // now.
  std::fflush(stdout);
  ::execvp(argv[0], argv.data());
  // Saved at once, since printing the message can change errno and the exit status still depends
  // on it.
  int error = errno;
  fail("cannot run " + request.command.front() + ": " + std::strerror(error));
  return error == ENOENT ? 127 : 126;
}

int cmd_which(const std::optional<std::string> &name, const std::string &root) {
  auto dir = version_dir_for(name, root, missing::fails);
  if (!dir) return exit_failed;
  for (const char *node : {"/bin/node", "/node.exe"}) {
    if (is_file(*dir + node)) {
      out(*dir + node + "\n");
      return exit_ok;
    }
  }
  return fail("no node in " + *dir);
}

}  // namespace zel_cli
