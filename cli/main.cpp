// zel: the reference command-line front end of kestavor-zel. Each command is a
// thin call of the library's entry points; the library's reasons for a failure
// go to standard error and the exit status says how the command ended. This
// unit reads the command line and dispatches; the commands' mechanisms live in
// units of their own (names, resolution, project versions, exec and which, the
// hook's queries, completions).
//
// The commands that shell hooks run on every prompt (current, ls, detect,
// bin-dir) are recognised before the option parser is built, so their cost is
// little more than loading the library.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "completions.hpp"
#include "console.hpp"
#include "exec.hpp"
#include "global_packages.hpp"
#include "install_missing.hpp"
#include "kestavor-zel.h"
#include "listings.hpp"
#include "progress.hpp"
#include "project_version.hpp"
#include "resolution.hpp"
#include "shell_env.hpp"
#include "use_on_cd.hpp"
#include "verification.hpp"
#include "version_names.hpp"

namespace {

using namespace zel_cli;

// ---- Commands ----------------------------------------------------------------

// Rows of cells, columns padded to their widest cell, no blanks at line ends.
std::string table(const std::vector<std::vector<std::string>> &rows) {
  std::vector<size_t> width;
  for (const auto &row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      // Rows may differ in length: the ls-remote heading has four cells and an installed release
      // has five, so a column is added when a row first reaches it.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], row[i].size());
    }
  std::string text;
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two blanks part the columns: a cell of 4 bytes in a column 8 wide is followed by 8 - 4 + 2
      // = 6 blanks. The last cell of a row gets none, and a row that ends in empty cells is
      // trimmed afterwards. Widths count bytes.
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + '\n';
  }
  return text;
}

// Lists the releases of the index, narrowed by a version name, by --lts or by both. The name is
// parsed first, so a malformed one fails before the library is asked for the listing.
int cmd_ls_remote(const std::string &filter, bool lts_only, bool json, const std::string &root) {
  std::optional<version_name> name;
  if (!filter.empty()) {
    std::string why;
    name = parse_name(filter, why);
    if (!name) return fail(why);
  }
  // The library's own LTS filter is used only without a name. With one, select needs the
  // candidates and LTS lines of the whole list, and --lts is applied to its choice further down.
  std::string_view listing = zel_list_remote_json(lts_only && !name ? 1 : 0);
  std::string_view reason = zel_last_error();
  // An empty listing with a reason is a failure; a listing with a reason comes
  // from an older cache that could not be refreshed.
  if (listing == "[]" && !reason.empty()) {
    if (!is_file(root + "/index_cache.json"))
      fail("the release server could not be reached, and no cached copy of its index exists");
    return fail(reason);
  }
  if (!reason.empty())
    std::fprintf(stderr, "zel: warning: the release index could not be refreshed: %.*s\n",
                 static_cast<int>(reason.size()), reason.data());
  // Without a name the library's text goes out unparsed, so this path does not load the JSON
  // reader.
  if (json && !name) {
    out(listing);
    out("\n");
    return exit_ok;
  }
  auto releases = read_releases(listing);
  if (!releases) return fail("the release listing is not a JSON array");
  if (name) {
    auto all = candidates_of(*releases);
    auto chosen = select(*name, all, lts_lines_of(all));
    std::vector<release> kept;
    for (auto &r : *releases) {
      bool in = std::any_of(chosen.begin(), chosen.end(), [&](const candidate &c) { return c.version == r.version; });
      // An "lts" of false was read as an empty string, so a codename that is not empty marks an
      // LTS release.
      if (in && (!lts_only || !r.lts.empty())) kept.push_back(r);
    }
    // Only a name that matches nothing is a failure. An empty listing without a name and without a
    // reason still prints its heading row, or [] with --json.
    if (kept.empty()) return fail("no release matches " + in_quotes(name->text) + " in the release index");
    // The index's order is newest first by date; a filter lists newest first
    // by version.
    std::stable_sort(kept.begin(), kept.end(), [](const release &a, const release &b) {
      // A positive result means that a is newer, so 20.11.1 comes before 18.20.0 whatever their
      // dates. Versions that rank equal keep the index's order, because the sort is stable.
      return zel_semver_compare(a.version.c_str(), b.version.c_str()) > 0;
    });
    releases = std::move(kept);
  }
  if (json) {
    out(write_releases(*releases));
    out("\n");
    return exit_ok;
  }
  auto installed = installed_versions();
  std::vector<std::vector<std::string>> rows{{"VERSION", "DATE", "LTS", "NPM"}};
  for (auto &r : *releases) {
    rows.push_back({r.version, r.date, r.lts, r.npm});
    // Only an installed release gets a fifth cell, and the heading row has no title for it. The
    // comparison is by exact text, so both listings must write a version alike.
    for (auto &v : installed)
      if (v.version == r.version) rows.back().push_back(v.current ? "installed, active" : "installed");
  }
  out(table(rows));
  return exit_ok;
}

// The version that a command without a version argument takes: what the
// working directory (or the nearest directory above it) asks for, said on
// standard error with the file that asked.
std::optional<project_version> version_from_project() {
  auto search = search_project("");
  say_passed_over(search);
  const auto &p = search.found;
  if (!p) {
    fail(nothing_named_message("."));
    return std::nullopt;
  }
  std::fprintf(stderr, "zel: %s asks for %s\n", p->shown.c_str(), p->name.c_str());
  return p;
}

// A command's version: the one given, else what the project asks for (then
// in *project when it is given); false, with the reason said, when there is
// neither.
bool given_or_project(std::string &version, bool given, std::optional<project_version> *project = nullptr) {
  // The flag decides, not the text: an empty version given on the command line stays as it is and
  // is not replaced by what the project asks for.
  if (given) return true;
  auto asked = version_from_project();
  if (!asked) return false;
  version = asked->name;
  if (project) *project = std::move(asked);
  return true;
}

// What an installation left for the global packages to follow it.
struct installed_outcome {
  // An empty dir means that the library reported success but its listing did not show the version;
  // no packages are installed then.
  std::string version, dir;
  bool fresh = false;
};

int cmd_install(std::string version, bool given, installed_outcome *outcome = nullptr) {
  if (!given_or_project(version, given)) return exit_failed;
  // A name of nothing but blanks is not resolved; it reaches zel_install as it stands, and the
  // library's answer decides.
  if (!trimmed(version).empty()) {
    resolution r = resolve_remote(version);
    if (!r.ok) return fail(r.failure);
    version = r.version;
  }
  // The listing is searched by the canonical name, such as v20.11.1, while zel_install gets the
  // text that the resolution gave.
  const std::string name = canonical(version);
  // Fetches the listing anew on each call, because it is used both before and after the
  // installation and the second answer must show the new version.
  auto installed_path = [&]() -> std::string {
    for (auto &v : installed_versions())
      if (v.version == name) return v.path;
    return {};
  };
  if (std::string path = version.empty() ? std::string() : installed_path(); !path.empty()) {
    // The library is called even for a version that is listed, only without a progress display, so
    // that a failure it reports is passed on and "already installed" is printed only after it
    // succeeded.
    if (zel_install(version.c_str(), nullptr, nullptr) != 0) return fail_with_last_error("install failed");
    std::printf("%s is already installed\n", name.c_str());
    if (outcome != nullptr) *outcome = {name, path, false};
    return exit_ok;
  }
  install_progress progress(stderr, isatty(STDERR_FILENO) == 1, name);
  int status = zel_install(version.c_str(), &install_progress::callback, &progress);
  // Comes before the status is looked at, so the progress display has ended on either outcome when
  // the next message is written.
  progress.finish();
  if (status != 0) return fail_with_last_error("install failed");
  std::string path = installed_path();
  // When the listing does not show the version there is no directory to name or to report a
  // verification for, so the short line has to do.
  if (path.empty()) std::printf("Installed %s\n", name.c_str());
  else std::printf("Installed %s in %s\n%s\n", name.c_str(), path.c_str(), verification_line(path).c_str());
  if (outcome != nullptr) *outcome = {name, path, true};
  return exit_ok;
}

// zel install: the installation, then the global packages that follow it,
// with its npm; the version to reinstall the packages of is checked first.
int cmd_install_with_packages(const std::string &version, bool given, const follow_request &follow,
                              const std::string &root) {
  auto source = reinstall_source(follow, root);
  // source is also empty when no reinstallation was asked for, so the request has to be tested as
  // well; otherwise every plain install would end here.
  if (follow.reinstall_from && !source) return exit_failed;
  installed_outcome installed;
  int status = cmd_install(version, given, &installed);
  // Without a directory there is no npm to run, and the status of the installation stands.
  if (status != exit_ok || installed.dir.empty()) return status;
  // Also reached when the version was installed before, with fresh false: the packages of source
  // are then still installed, while the default packages are left out.
  return install_following_packages(follow, source, root, installed.version, installed.dir, installed.fresh);
}

int cmd_use(std::string version, bool given, bool install, const std::string &root) {
  std::optional<project_version> project;
  if (!given_or_project(version, given, &project)) return exit_failed;
  // Three things turn installing on: the option, the environment variable, and a project entry
  // whose fail is download. With a version on the command line project stays empty, so the third
  // cannot apply.
  install = install_missing_wanted(install) || (project && project->fail == on_fail::download);
  if (!trimmed(version).empty()) {
    resolution r = resolve_installed(version, root, false);
    // Two cases count as missing: no installed version matched, or the resolution gave a version
    // that has no directory. Any other failed resolution is reported below, since installing would
    // not answer it.
    if (install && (r.unmatched || (r.ok && !installed_dir(root, r.version)))) {
      const std::string asked_by = project ? " (asked for by " + project->shown + ")" : std::string();
      std::string failure;
      auto installed = install_on_demand(version, root, asked_by, failure);
      if (!installed) return fail(not_installed_message(version, asked_by, failure));
      // Overwrites the failed or unmatched resolution, so that the code below treats an installed
      // version and one found earlier alike.
      r.ok = true;
      r.version = installed->version;
    }
    if (!r.ok) return fail(r.failure);
    version = r.version;
  }
  if (zel_use(version.c_str()) != 0) return fail_with_last_error("use failed");
  // Asked of the library instead of taken from version, which may still be a keyword or blank and
  // would not name the directory tested below.
  std::string current = zel_get_current_version();
  std::printf("Now using %s\n", current.c_str());
  // A Linux build runs from bin/: say what puts it on PATH.
  if (is_file(root + "/versions/" + current + "/bin/node"))
    std::printf("%s\n", export_path_line(root + "/current/bin").c_str());
  return exit_ok;
}

int cmd_uninstall(std::string version, const std::string &root) {
  if (!trimmed(version).empty()) {
    resolution r = resolve_installed(version, root, false);
    if (!r.ok) return fail(r.failure);
    // Removal does not choose among several matches as activation may: with v20.9.0 and v20.11.1
    // installed, a name that matches both is refused and both are listed.
    if (r.matches.size() > 1) {
      std::string list;
      for (auto &m : r.matches) list += (list.empty() ? "" : ", ") + m;
      return fail(in_quotes(trimmed(version)) + " matches several installed versions (" + list +
                  "): name the one to remove");
    }
    // The library's keywords select versions for activation only.
    if (r.version == "lts")
      return fail("cannot tell which installed version is an LTS release: the release index could not be read");
    // This keyword can be settled without the release index: the installed listing is newest
    // first, so its front is the version meant. An empty listing has no front and must be turned
    // away first.
    if (r.version == "latest") {
      auto installed = installed_versions();
      if (installed.empty()) return fail("no installed version matches " + in_quotes(trimmed(version)));
      r.version = installed.front().version;
    }
    version = r.version;
  }
  if (zel_uninstall(version.c_str()) != 0)
    return fail_with_last_error("could not remove all of " + canonical(version));
  std::printf("Uninstalled %s\n", canonical(version).c_str());
  return exit_ok;
}

// Marks the active version with "* " and indents the others by two blanks, so the names line up.
// With nothing installed the short listing is empty and the exit status is still 0. The default
// argument serves run_fast, which handles only the short form.
int cmd_ls(bool long_listing = false) {
  std::string text;
  if (long_listing) text = verification_listing(installed_versions());
  else for (auto &v : installed_versions()) text += (v.current ? "* " : "  ") + v.version + '\n';
  out(text);
  return exit_ok;
}

int cmd_current() {
  std::string_view current = zel_get_current_version();
  // An empty text means that none is active. It becomes a failure status, so a script can tell the
  // two apart without reading the output.
  if (current.empty()) return fail("no version is active");
  out(current);
  out("\n");
  return exit_ok;
}

// Must work without zel_init, because both of its callers run it before the library is
// initialised.
int cmd_detect(const std::string &dir, bool which) {
  auto search = search_project(dir);
  say_passed_over(search);
  const auto &p = search.found;
  if (!p) return fail(nothing_named_message(dir));
  // With --which the file follows after a tab, as in v20.11.1, a tab, then /app/.nvmrc, so the
  // first field reads the same with and without the option.
  out(p->version + (which ? "\t" + p->file : std::string()) + "\n");
  return exit_ok;
}

// The directory the profile puts on PATH: R/current/bin for a Linux build,
// R/current for a Windows one, told by the active version, else by the
// installed ones; with nothing installed, bin/, the layout of the builds that
// run on this system.
std::string profile_path_dir(const std::string &root) {
  const std::string current = root + "/current";
  struct stat st;
  // stat follows links, so a current that points nowhere counts as no active version and the
  // installed ones are asked.
  if (::stat(current.c_str(), &st) == 0) return path_dir_of(current);
  auto installed = installed_versions();
  // The newest installed version alone decides the layout. The answer still lies under R/current
  // and not in that version's own directory, so the profile's line keeps working when another
  // version is made active.
  if (!installed.empty()) return is_file(installed.front().path + "/bin/node") ? current + "/bin" : current;
  return current + "/bin";
}

std::string own_executable(const char *argv0) {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminating zero, so the string is built from the length it returned. If it
  // fails, argv[0] is used as the shell passed it, which may be a bare name.
  if (n > 0) return std::string(path, static_cast<size_t>(n));
  return argv0;
}

int cmd_env(const std::string &shell, bool use_on_cd, bool install_missing, const std::string &root,
            const char *argv0) {
  std::string name = shell;
  if (name.empty()) {
    const char *login = std::getenv("SHELL");
    std::string_view s = login != nullptr ? login : "";
    // Keeps what follows the last slash: in /usr/bin/zsh that slash is at index 8, so the name
    // starts at 9. Without a slash the whole text is the name; an unset SHELL leaves it empty,
    // which the next line turns into bash.
    s = s.substr(s.rfind('/') == std::string_view::npos ? 0 : s.rfind('/') + 1);
    name = shell_named(s) ? std::string(s) : "bash";
  }
  // Tested before the first line is written, so a profile that evaluates the output gets either
  // the whole script or nothing.
  std::string unfit = root_unfit_for_path(root);
  if (!unfit.empty()) return fail(unfit);
  env_request request;
  // Dereferenced without a test, because the name is known here: a given one passed the option's
  // IsMember check, and one taken from SHELL was tested above or replaced by bash.
  request.shell = *shell_named(name);
  request.path_dir = profile_path_dir(root);
  request.use_on_cd = use_on_cd;
  request.install_missing = install_missing;
  request.zel = own_executable(argv0);
  request.root = root;
  out(env_script(request));
  return exit_ok;
}

// The result goes to standard output and not into the exit status, which is 0 for each of the
// outcomes 1, 0 and -1.
int cmd_compare(const std::string &a, const std::string &b) {
  std::printf("%d\n", zel_semver_compare(a.c_str(), b.c_str()));
  return exit_ok;
}

// ---- Command line ------------------------------------------------------------

// The words before the command: --root DIR or --root=DIR, if given.
struct leading_words {
  std::string root;
  bool root_given = false;
  int command = 1;  // argv index of the command
};

// Takes one --root, and only as the very first word. When its DIR is missing, or another option
// such as --offline comes first, command stays at 1; the word there is then no command the
// shortcuts know, and they leave the line to CLI11.
leading_words read_leading(int argc, char **argv) {
  leading_words l;
  if (1 < argc && std::string_view(argv[1]) == "--root" && 2 < argc) {
    l.root = argv[2];
    l.root_given = true;
    l.command = 3;
  } else if (1 < argc && std::string_view(argv[1]).rfind("--root=", 0) == 0) {
    // Skips the 7 characters of "--root=".
    l.root = argv[1] + 7;
    l.root_given = true;
    l.command = 2;
  }
  return l;
}

// The hot commands with plain arguments, run without building the option
// parser: [--root DIR] current | ls | detect [--which] [DIR] | bin-dir [DIR] |
// bin-dir --hook KEY [--install-missing]. Anything else (help, other options, extra arguments)
// returns nothing and goes to CLI11.
std::optional<int> run_fast(int argc, char **argv) {
  const leading_words l = read_leading(argc, argv);
  int i = l.command;
  // An empty root, as in "--root=", is not handled here and goes on to the option parser.
  if (i >= argc || (l.root_given && l.root.empty())) return std::nullopt;
  std::string_view command = argv[i];
  std::vector<std::string_view> rest(argv + i + 1, argv + argc);
  // Tested before the general rule below, which turns away a first word that begins with a dash
  // and would send the hook's query through CLI11 on each prompt.
  if (command == "bin-dir" && (rest.size() == 2 || (rest.size() == 3 && rest[2] == "--install-missing")) &&
      rest[0] == "--hook") {
    zel_init(l.root_given ? l.root.c_str() : nullptr);
    int status = cmd_hook_query(std::string(rest[1]), storage_root(l.root), rest.size() == 3);
    zel_cleanup();
    return status;
  }
  bool which = command == "detect" && !rest.empty() && rest[0] == "--which";
  // With --which taken out, detect is held to the same limit as the others: at most one plain
  // word.
  if (which) rest.erase(rest.begin());
  // An empty word or one that begins with a dash may be an option or need an error message, so
  // CLI11 gets it. Thus "ls -l" and "detect --help" leave here.
  if (rest.size() > 1 || (rest.size() == 1 && (rest[0].empty() || rest[0][0] == '-'))) return std::nullopt;
  const std::string arg = rest.empty() ? std::string() : std::string(rest[0]);
  // Returns ahead of the zel_init calls below, so there is nothing to clean up.
  if (command == "detect") return cmd_detect(arg, which);
  int status;
  if (command == "current" && rest.empty()) {
    zel_init(l.root_given ? l.root.c_str() : nullptr);
    status = cmd_current();
  } else if (command == "ls" && rest.empty()) {
    zel_init(l.root_given ? l.root.c_str() : nullptr);
    status = cmd_ls();
  } else if (command == "bin-dir") {
    zel_init(l.root_given ? l.root.c_str() : nullptr);
    status = cmd_bin_dir(arg, storage_root(l.root));
  } else {
    // No branch above has called zel_init when this is reached, so run can go on to its own
    // initialisation.
    return std::nullopt;
  }
  zel_cleanup();
  return status;
}

// Handed to completion_candidates as a function. It has its own zel_init and zel_cleanup, because
// run_verbatim has not initialised the library when it completes words.
std::vector<std::string> installed_for_completion(const std::string &root) {
  zel_init(root.empty() ? nullptr : root.c_str());
  std::vector<std::string> versions;
  for (auto &v : installed_versions()) versions.push_back(v.version);
  zel_cleanup();
  return versions;
}

// The commands whose words CLI11 cannot take as they are: exec's command
// after "--", and the completion scripts' query. Nothing for anything else
// (exec --help, for one), which goes to CLI11.
std::optional<int> run_verbatim(int argc, char **argv) {
  const leading_words l = read_leading(argc, argv);
  if (l.command >= argc || (l.root_given && l.root.empty())) return std::nullopt;
  std::string_view command = argv[l.command];
  std::vector<std::string> words(argv + l.command + 1, argv + argc);
  if (command == "completions" && words.size() >= 2 && words[0] == "--complete" && words[1] == "--") {
    // Leaves only the words being completed, which may themselves look like options of zel; that
    // is why CLI11 must not see them.
    words.erase(words.begin(), words.begin() + 2);
    for (auto &c : completion_candidates(words, installed_for_completion)) out(c + "\n");
    return exit_ok;
  }
  // A "--" anywhere among the words is enough to keep the line here; parse_exec then judges the
  // words on both sides of it.
  if (command != "exec" || std::find(words.begin(), words.end(), "--") == words.end()) return std::nullopt;
  auto request = parse_exec(words);
  if (!request) {
    std::fprintf(stderr, "zel exec: give the command after \"--\": zel exec [--install] [VERSION] -- COMMAND [ARGS...]\n");
    return exit_usage;
  }
  zel_init(l.root_given ? l.root.c_str() : nullptr);
  int status = cmd_exec(*request, storage_root(l.root));
  zel_cleanup();
  return status;
}

int run(int argc, char **argv) {
  // Both shortcuts look at the raw arguments and return nothing for what they do not take, without
  // having initialised the library. Only then is the cost of building the option parser paid.
  if (auto status = run_fast(argc, argv)) return *status;
  if (auto status = run_verbatim(argc, argv)) return *status;

  CLI::App app{"zel: side-by-side installations of the Node.js runtime for one user.", "zel"};
  app.set_version_flag("--version", "zel " ZEL_CLI_VERSION);
  app.require_subcommand(1);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.footer(
      "Versions may be named exactly (20.11.1, v20.11.1), by prefix (20, 20.11), as latest or node,\n"
      "lts or lts/*, lts/<codename> or <codename> (iron), lts/-1 (the LTS line before the newest),\n"
      "or as a range (>=18, ^18.17, ~20.11, 18.x, \">=18 <21\", \"16 || 18\").\n"
      "The storage root is $HOME/.kestavor-zel unless --root is given before the command;\n"
      "--offline before it keeps zel off the network.\n"
      "Exit status: 0 on success, 1 when the command fails or finds nothing, 2 for a usage error.");
  std::string root;
  app.add_option("--root", root, "Storage root directory (default $HOME/.kestavor-zel)")
      ->type_name("DIR");
  bool offline = false;
  app.add_flag("--offline", offline,
               "Touch no network: listings from the cache, installations from kept archives only "
               "(sets KESTAVOR_ZEL_OFFLINE=1)");

  bool lts_only = false, json = false;
  std::string filter;
  auto *ls_remote = app.add_subcommand(
      "ls-remote", "List the releases on the release server: version, date, LTS codename, npm, "
                   "and whether it is installed");
  ls_remote->add_option("filter", filter, "Only the releases a version name matches, such as 20 or lts/iron");
  ls_remote->add_flag("--lts", lts_only, "Only releases with an LTS codename");
  ls_remote->add_flag("--json", json, "Print the JSON listing (the library's text when there is no filter)");

  // One variable serves install, use, uninstall and which. That works because exactly one command
  // is accepted on a line.
  std::string version;
  auto *install = app.add_subcommand(
      "install", "Download a version's release archive (unless it is there) and unpack it");
  // Kept so that its count() can later tell a version that was left out from one given as an empty
  // text; the variable looks the same in both cases.
  auto *install_version = install->add_option(
      "version", version, "Version name, such as 20, lts/iron or 20.11.1 (default: what the project asks for)");
  follow_request follow;
  install->add_flag("--skip-default-packages", follow.skip_default_packages,
                    "Do not install the packages of the storage root's default-packages file");
  install->add_option("--reinstall-packages-from", follow.reinstall_from,
                      "Also install the global npm packages of this installed version")
      ->type_name("VERSION");

  auto *use = app.add_subcommand("use", "Make an installed version the active one");
  auto *use_version = use->add_option(
      "version", version, "Installed version name, such as 20 or lts (default: what the project asks for)");
  bool use_install = false;
  use->add_flag("--install", use_install, "Install the version first when it is missing");

  auto *ls = app.add_subcommand("ls", "List the installed versions, newest first; * marks the active one");
  bool long_listing = false;
  ls->add_flag("--long,-l", long_listing, "Also how each version was verified when it was installed");
  auto *current = app.add_subcommand("current", "Print the active version; exit status 1 when none is");

  auto *uninstall = app.add_subcommand("uninstall", "Remove an installed version (its archive stays)");
  uninstall->add_option("version", version, "Installed version, or a name that matches only one")->required();

  std::string dir;
  bool which_file = false;
  auto *detect = app.add_subcommand(
      "detect", "Print what a project asks for, as written (an exact version with its v): the nearest of the "
                "directory and its parents with .zelrc, .node-version, package.json (devEngines.runtime, "
                "volta.node, engines.node), .nvmrc or .tool-versions; exit status 1 when none names one");
  detect->add_option("dir", dir, "Project directory (default: the working directory)");
  detect->add_flag("--which", which_file, "Also print the path of the file that names it, after a tab");

  std::string shell;
  bool use_on_cd = false, install_missing = false;
  auto *env = app.add_subcommand("env", "Print the lines a shell profile needs to run the active version");
  env->add_option("--shell", shell, "bash, zsh or fish (default: from $SHELL, else bash)")
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  env->add_flag("--use-on-cd", use_on_cd,
                "Also a hook that puts the installed version a directory asks for first on PATH on each cd");
  env->add_flag("--install-missing", install_missing,
                "With --use-on-cd: the hook installs the version a directory asks for when it is missing");

  auto *bin_dir = app.add_subcommand(
      "bin-dir", "Print the PATH directory of the installed version a project asks for (the hook's query)");
  bin_dir->add_option("dir", dir, "Project directory (default: the working directory)");
  std::string hook_key;
  // The empty group name keeps an option out of the help text. It can still be given.
  bin_dir->add_option("--hook", hook_key, "The --use-on-cd hook's query, given its last key")->group("");
  bin_dir->add_flag("--install-missing", install_missing, "The hook's query installs a missing version")->group("");

  std::string exec_version;
  auto *exec = app.add_subcommand(
      "exec", "Run a command with an installed version first on PATH: zel exec [--install] [VERSION] -- COMMAND "
              "[ARGS...]; its exit status is the command's");
  exec->add_option("version", exec_version, "Installed version name (default: what the project asks for)");
  bool exec_install = false;
  exec->add_flag("--install", exec_install, "Install the version first when it is missing");

  auto *which = app.add_subcommand("which", "Print the path of the node of an installed version");
  auto *which_version = which->add_option(
      "version", version, "Installed version name (default: what the project asks for)");

  std::string completion_shell;
  auto *completions = app.add_subcommand("completions", "Print the completion script for bash, zsh or fish");
  completions->add_option("shell", completion_shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));

  std::string a, b;
  auto *compare = app.add_subcommand(
      "compare", "Compare two versions: print 1 when a is newer, -1 when b is, 0 when they rank equal");
  compare->add_option("a", a, "First version")->required();
  compare->add_option("b", b, "Second version")->required();

  // Comes after the last add_subcommand, so that it reaches each command. The empty filter
  // argument matters: called without any argument, get_subcommands returns only those found by a
  // parse, and none has run yet.
  for (CLI::App *command : app.get_subcommands({})) command->group("Commands");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version arrive as exceptions too; CLI11 prints their text and gives 0. Its
    // various error codes are all folded into exit_usage.
    return app.exit(e) == 0 ? exit_ok : exit_usage;
  }

  // Version detection and comparison do not touch the storage root.
  if (app.got_subcommand(detect)) return cmd_detect(dir, which_file);
  if (app.got_subcommand(completions)) {
    out(completion_script(*shell_named(completion_shell)));
    return exit_ok;
  }
  // Runs no command: exec is carried out in run_verbatim, which passes on the words after "--" as
  // they were typed. What gets here is answered with the usage line.
  if (app.got_subcommand(exec)) {
    std::fprintf(stderr, "zel exec: give the command after \"--\": zel exec [--install] [VERSION] -- COMMAND [ARGS...]\n");
    return exit_usage;
  }
  if (app.got_subcommand(compare)) return cmd_compare(a, b);

  // The library reads it on every call, as do the processes zel starts.
  if (offline) setenv("KESTAVOR_ZEL_OFFLINE", "1", 1);
  // From here on the branches store their status and do not return, so that zel_cleanup below is
  // reached after whichever command ran.
  zel_init(root.empty() ? nullptr : root.c_str());
  const std::string root_dir = storage_root(root);
  int status = exit_failed;
  if (app.got_subcommand(ls_remote)) status = cmd_ls_remote(filter, lts_only, json, root_dir);
  else if (app.got_subcommand(install))
    status = cmd_install_with_packages(version, install_version->count() > 0, follow, root_dir);
  else if (app.got_subcommand(use)) status = cmd_use(version, use_version->count() > 0, use_install, root_dir);
  else if (app.got_subcommand(ls)) status = cmd_ls(long_listing);
  else if (app.got_subcommand(current)) status = cmd_current();
  else if (app.got_subcommand(uninstall)) status = cmd_uninstall(version, root_dir);
  else if (app.got_subcommand(env)) status = cmd_env(shell, use_on_cd, install_missing, root_dir, argv[0]);
  else if (app.got_subcommand(bin_dir) && bin_dir->get_option("--hook")->count() > 0)
    status = cmd_hook_query(hook_key, root_dir, install_missing);
  else if (app.got_subcommand(bin_dir)) status = cmd_bin_dir(dir, root_dir);
  else if (app.got_subcommand(which))
    status = cmd_which(which_version->count() > 0 ? std::optional<std::string>(version) : std::nullopt, root_dir);
  zel_cleanup();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    int status = run(argc, argv);
    // Standard output is buffered, so a write error such as a full disk may show only at this
    // flush. The command's own status is then replaced by a failure, as the caller did not get the
    // whole output.
    if (std::fflush(stdout) != 0) return fail("cannot write the output");
    return status;
  } catch (const std::exception &e) {
    // Turns what the commands let through, such as the std::runtime_error of a JSON reader that
    // cannot be loaded, into a message and a failure status.
    return fail(e.what());
  }
}
