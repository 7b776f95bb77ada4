// zel: the reference command-line front end of kestavor-zel. Each command is a
// thin call of the library's entry points; the library's reasons for a failure
// go to standard error and the exit status says how the command ended.
//
// The commands that shell hooks run on every prompt (current, ls, detect,
// bin-dir) are recognised before the option parser is built, so their cost is
// little more than loading the library.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestavor-zel.h"
#include "listings.hpp"
#include "progress.hpp"
#include "shell_env.hpp"
#include "verification.hpp"
#include "version_names.hpp"

namespace {

using namespace zel_cli;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // the command failed, or found nothing
constexpr int exit_usage = 2;   // the command line could not be parsed

// The release index is refreshed when it is this old; a younger cache is
// read without asking the server.
constexpr std::time_t k_index_max_age_s = 3600;

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int fail(std::string_view reason) {
  std::fprintf(stderr, "zel: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return exit_failed;
}

// A failed entry point: its recorded reason, or `fallback` when it recorded none.
int fail_with_last_error(std::string_view fallback) {
  std::string_view reason = zel_last_error();
  return fail(reason.empty() ? fallback : reason);
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The library's canonical form of a version text, for this front end's own
// messages: blanks trimmed, one leading "v" or "V" replaced by "v".
std::string canonical(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return "v" + std::string(text);
}

bool is_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct file_closer {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// ---- The storage root --------------------------------------------------------

// The storage root the library works in, as an absolute path: --root, else
// $HOME/.kestavor-zel with the library's fallbacks for HOME.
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

// The directory of a version directory to put on PATH: bin/ in a Linux build,
// which has bin/node, else the directory itself (a Windows build has node.exe
// at its top).
std::string path_dir_of(const std::string &version_dir) {
  return is_file(version_dir + "/bin/node") ? version_dir + "/bin" : version_dir;
}

std::vector<installed_version> installed_versions() {
  return read_installed(zel_list_installed_json()).value_or(std::vector<installed_version>{});
}

// ---- The release index -------------------------------------------------------

struct index_listing {
  bool readable = false;
  std::string reason;  // why it could not be read, or why it is stale
  std::vector<release> releases;
};

index_listing read_index() {
  index_listing index;
  std::string_view json = zel_list_remote_json(0);
  index.reason = zel_last_error();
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

// The index, but only where reading it downloads nothing: a cache younger
// than the refresh age. Shell hooks use it.
index_listing read_index_offline(const std::string &root) {
  struct stat st;
  std::string cache = root + "/index_cache.json";
  if (::stat(cache.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime >= k_index_max_age_s - 60) {
    index_listing none;
    none.reason = "no fresh cached copy of the release index";
    return none;
  }
  return read_index();
}

std::vector<candidate> candidates_of(const std::vector<release> &releases) {
  std::vector<candidate> list;
  list.reserve(releases.size());
  for (const auto &r : releases) list.push_back({r.version, r.lts});
  return list;
}

bool needs_index(const version_name &name) {
  return name.kind == name_kind::lts || name.kind == name_kind::lts_line || name.kind == name_kind::lts_back;
}

// ---- Resolution --------------------------------------------------------------

// A name resolved to what the library is to be called with.
struct resolution {
  bool ok = false;
  std::string version;  // the text for the library
  std::vector<std::string> matches;  // installed resolution: every match, newest first
  std::string failure;  // the message when it failed
};

// A name for install: against the release index; an exact version goes
// through unchanged when no index can be read.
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

// A name for use, uninstall and the shell hook: against the installed
// versions. Exact versions and latest go to the library as they are; the LTS
// names read the index (`offline`: only a fresh cache), and lts takes the
// library's own meaning when no index can be read at all.
resolution resolve_installed(const std::string &text, const std::string &root, bool offline) {
  resolution r;
  auto name = parse_name(text, r.failure);
  if (!name) return r;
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
    for (auto &c : installed)
      for (auto &rel : index.releases)
        if (zel_semver_compare(c.version.c_str(), rel.version.c_str()) == 0) c.lts = rel.lts;
    lines = lts_lines_of(candidates_of(index.releases));
  }
  auto chosen = select(*name, installed, lines);
  if (chosen.empty()) {
    r.failure = "no installed version matches " + in_quotes(name->text);
    return r;
  }
  r.ok = true;
  r.version = chosen.front().version;
  for (auto &c : chosen) r.matches.push_back(c.version);
  return r;
}

// ---- Project detection -------------------------------------------------------

// What a project directory asks for: the library's answer, the file that
// gave it and the text to resolve. The library drops the leading operators of
// a package.json range, so that range is read again from the file.
struct detection {
  std::string version;  // the library's answer, empty when none
  std::string file;     // the file that named it
  std::string name;     // the name to resolve
};

std::string first_line_trimmed(const std::string &path) {
  file_ptr f(std::fopen(path.c_str(), "r"));
  char line[256];
  if (!f || std::fgets(line, sizeof line, f.get()) == nullptr) return {};
  return std::string(trimmed(line));
}

std::string detect_message(const std::string &dir) {
  return "no version named in " + (dir.empty() ? std::string(".") : dir) +
         " (.zelrc, .node-version or engines.node of package.json)";
}

detection detect_project(const std::string &dir) {
  detection d;
  d.version = zel_detect_version_from_dir(dir.c_str());
  if (d.version.empty()) return d;
  // Files of the working directory are named as they are, others by path.
  const std::string base = dir.empty() ? "" : dir + "/";
  d.name = d.version.substr(1);  // the library's canonical form puts one "v" in front
  for (const char *file : {".zelrc", ".node-version"}) {
    std::string path = base + file;
    if (!first_line_trimmed(path).empty()) {
      d.file = path;
      return d;
    }
  }
  d.file = base + "package.json";
  file_ptr f(std::fopen(d.file.c_str(), "rb"));
  if (!f) return d;
  std::string text;
  char block[65536];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f.get())) > 0;) text.append(block, n);
  if (auto range = read_engines_node(text)) d.name = std::string(trimmed(*range));
  return d;
}

// ---- Commands ----------------------------------------------------------------

// Rows of cells, columns padded to their widest cell, no blanks at line ends.
std::string table(const std::vector<std::vector<std::string>> &rows) {
  std::vector<size_t> width;
  for (const auto &row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], row[i].size());
    }
  std::string text;
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + '\n';
  }
  return text;
}

int cmd_ls_remote(const std::string &filter, bool lts_only, bool json, const std::string &root) {
  std::optional<version_name> name;
  if (!filter.empty()) {
    std::string why;
    name = parse_name(filter, why);
    if (!name) return fail(why);
  }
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
      if (in && (!lts_only || !r.lts.empty())) kept.push_back(r);
    }
    if (kept.empty()) return fail("no release matches " + in_quotes(name->text) + " in the release index");
    // The index's order is newest first by date; a filter lists newest first
    // by version.
    std::stable_sort(kept.begin(), kept.end(), [](const release &a, const release &b) {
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
    for (auto &v : installed)
      if (v.version == r.version) rows.back().push_back(v.current ? "installed, active" : "installed");
  }
  out(table(rows));
  return exit_ok;
}

// The version that a command without a version argument takes: what the
// working directory asks for, said on standard error with the file that asked.
std::optional<std::string> version_from_project() {
  detection d = detect_project("");
  if (d.version.empty()) {
    fail(detect_message("."));
    return std::nullopt;
  }
  std::fprintf(stderr, "zel: %s asks for %s\n", d.file.c_str(), d.name.c_str());
  return d.name;
}

// A command's version: the one given, else what the working directory asks
// for; false, with the reason said, when there is neither.
bool given_or_project(std::string &version, bool given) {
  if (given) return true;
  auto asked = version_from_project();
  if (!asked) return false;
  version = *asked;
  return true;
}

int cmd_install(std::string version, bool given) {
  if (!given_or_project(version, given)) return exit_failed;
  if (!trimmed(version).empty()) {
    resolution r = resolve_remote(version);
    if (!r.ok) return fail(r.failure);
    version = r.version;
  }
  const std::string name = canonical(version);
  auto installed_path = [&]() -> std::string {
    for (auto &v : installed_versions())
      if (v.version == name) return v.path;
    return {};
  };
  if (!version.empty() && !installed_path().empty()) {
    if (zel_install(version.c_str(), nullptr, nullptr) != 0) return fail_with_last_error("install failed");
    std::printf("%s is already installed\n", name.c_str());
    return exit_ok;
  }
  install_progress progress(stderr, isatty(STDERR_FILENO) == 1, name);
  int status = zel_install(version.c_str(), &install_progress::callback, &progress);
  progress.finish();
  if (status != 0) return fail_with_last_error("install failed");
  std::string path = installed_path();
  if (path.empty()) std::printf("Installed %s\n", name.c_str());
  else std::printf("Installed %s in %s\n%s\n", name.c_str(), path.c_str(), verification_line(path).c_str());
  return exit_ok;
}

int cmd_use(std::string version, bool given, const std::string &root) {
  if (!given_or_project(version, given)) return exit_failed;
  if (!trimmed(version).empty()) {
    resolution r = resolve_installed(version, root, false);
    if (!r.ok) return fail(r.failure);
    version = r.version;
  }
  if (zel_use(version.c_str()) != 0) return fail_with_last_error("use failed");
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
    if (r.matches.size() > 1) {
      std::string list;
      for (auto &m : r.matches) list += (list.empty() ? "" : ", ") + m;
      return fail(in_quotes(trimmed(version)) + " matches several installed versions (" + list +
                  "): name the one to remove");
    }
    // The library's keywords select versions for activation only.
    if (r.version == "lts")
      return fail("cannot tell which installed version is an LTS release: the release index could not be read");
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

int cmd_ls(bool long_listing = false) {
  std::string text;
  if (long_listing) text = verification_listing(installed_versions());
  else for (auto &v : installed_versions()) text += (v.current ? "* " : "  ") + v.version + '\n';
  out(text);
  return exit_ok;
}

int cmd_current() {
  std::string_view current = zel_get_current_version();
  if (current.empty()) return fail("no version is active");
  out(current);
  out("\n");
  return exit_ok;
}

int cmd_detect(const std::string &dir) {
  std::string_view version = zel_detect_version_from_dir(dir.c_str());
  if (version.empty()) return fail(detect_message(dir));
  out(version);
  out("\n");
  return exit_ok;
}

// The directory that the shell hook puts first on PATH: that of the installed
// version the project directory asks for. Quiet, and downloads nothing.
int cmd_bin_dir(const std::string &dir, const std::string &root) {
  detection d = detect_project(dir);
  if (d.version.empty()) return exit_failed;
  resolution r = resolve_installed(d.name, root, true);
  if (!r.ok) return exit_failed;
  std::string version = r.version;
  if (version == "latest" || version == "lts") {
    auto installed = installed_versions();
    if (installed.empty()) return exit_failed;
    version = installed.front().version;
  }
  std::string version_dir = root + "/versions/" + canonical(version);
  struct stat st;
  if (::stat(version_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return exit_failed;
  out(path_dir_of(version_dir) + "\n");
  return exit_ok;
}

// The directory the profile puts on PATH: R/current/bin for a Linux build,
// R/current for a Windows one, told by the active version, else by the
// installed ones; with nothing installed, bin/, the layout of the builds that
// run on this system.
std::string profile_path_dir(const std::string &root) {
  const std::string current = root + "/current";
  struct stat st;
  if (::stat(current.c_str(), &st) == 0) return path_dir_of(current);
  auto installed = installed_versions();
  if (!installed.empty()) return is_file(installed.front().path + "/bin/node") ? current + "/bin" : current;
  return current + "/bin";
}

std::string own_executable(const char *argv0) {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<size_t>(n));
  return argv0;
}

int cmd_env(const std::string &shell, bool use_on_cd, const std::string &root, const char *argv0) {
  std::string name = shell;
  if (name.empty()) {
    const char *login = std::getenv("SHELL");
    std::string_view s = login != nullptr ? login : "";
    s = s.substr(s.rfind('/') == std::string_view::npos ? 0 : s.rfind('/') + 1);
    name = shell_named(s) ? std::string(s) : "bash";
  }
  env_request request;
  request.shell = *shell_named(name);
  request.path_dir = profile_path_dir(root);
  request.use_on_cd = use_on_cd;
  request.zel = own_executable(argv0);
  request.root = root;
  out(env_script(request));
  return exit_ok;
}

int cmd_compare(const std::string &a, const std::string &b) {
  std::printf("%d\n", zel_semver_compare(a.c_str(), b.c_str()));
  return exit_ok;
}

// ---- Command line ------------------------------------------------------------

// The hot commands with plain arguments, run without building the option
// parser: [--root DIR] current | ls | detect [DIR] | bin-dir [DIR]. Anything
// else (help, options, extra arguments) returns nothing and goes to CLI11.
std::optional<int> run_fast(int argc, char **argv) {
  int i = 1;
  std::string root;
  bool root_given = false;
  if (i < argc && std::string_view(argv[i]) == "--root" && i + 1 < argc) {
    root = argv[i + 1];
    root_given = true;
    i += 2;
  } else if (i < argc && std::string_view(argv[i]).rfind("--root=", 0) == 0) {
    root = argv[i] + 7;
    root_given = true;
    i += 1;
  }
  if (i >= argc) return std::nullopt;
  std::string_view command = argv[i];
  int rest = argc - i - 1;
  const char *arg = rest == 1 ? argv[i + 1] : "";
  if (rest > 1 || (rest == 1 && arg[0] == '-')) return std::nullopt;
  if (root_given && root.empty()) return std::nullopt;
  if (command == "detect") return cmd_detect(arg);
  int status;
  if (command == "current" && rest == 0) {
    zel_init(root_given ? root.c_str() : nullptr);
    status = cmd_current();
  } else if (command == "ls" && rest == 0) {
    zel_init(root_given ? root.c_str() : nullptr);
    status = cmd_ls();
  } else if (command == "bin-dir") {
    zel_init(root_given ? root.c_str() : nullptr);
    status = cmd_bin_dir(arg, storage_root(root));
  } else {
    return std::nullopt;
  }
  zel_cleanup();
  return status;
}

int run(int argc, char **argv) {
  if (auto status = run_fast(argc, argv)) return *status;

  CLI::App app{"zel: side-by-side installations of the Node.js runtime for one user.", "zel"};
  app.set_version_flag("--version", "zel " ZEL_CLI_VERSION);
  app.require_subcommand(1);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.footer(
      "Versions may be named exactly (20.11.1, v20.11.1), by prefix (20, 20.11), as latest or node,\n"
      "lts or lts/*, lts/<codename> or <codename> (iron), lts/-1 (the LTS line before the newest),\n"
      "or as a range (>=18, ^18.17, ~20.11, 18.x, \">=18 <21\", \"16 || 18\").\n"
      "The storage root is $HOME/.kestavor-zel unless --root is given before the command.\n"
      "Exit status: 0 on success, 1 when the command fails or finds nothing, 2 for a usage error.");
  std::string root;
  app.add_option("--root", root, "Storage root directory (default $HOME/.kestavor-zel)")
      ->type_name("DIR");

  bool lts_only = false, json = false;
  std::string filter;
  auto *ls_remote = app.add_subcommand(
      "ls-remote", "List the releases on the release server: version, date, LTS codename, npm, "
                   "and whether it is installed");
  ls_remote->add_option("filter", filter, "Only the releases a version name matches, such as 20 or lts/iron");
  ls_remote->add_flag("--lts", lts_only, "Only releases with an LTS codename");
  ls_remote->add_flag("--json", json, "Print the JSON listing (the library's text when there is no filter)");

  std::string version;
  auto *install = app.add_subcommand(
      "install", "Download a version's release archive (unless it is there) and unpack it");
  auto *install_version = install->add_option(
      "version", version, "Version name, such as 20, lts/iron or 20.11.1 (default: what the project asks for)");

  auto *use = app.add_subcommand("use", "Make an installed version the active one");
  auto *use_version = use->add_option(
      "version", version, "Installed version name, such as 20 or lts (default: what the project asks for)");

  auto *ls = app.add_subcommand("ls", "List the installed versions, newest first; * marks the active one");
  bool long_listing = false;
  ls->add_flag("--long,-l", long_listing, "Also how each version was verified when it was installed");
  auto *current = app.add_subcommand("current", "Print the active version; exit status 1 when none is");

  auto *uninstall = app.add_subcommand("uninstall", "Remove an installed version (its archive stays)");
  uninstall->add_option("version", version, "Installed version, or a name that matches only one")->required();

  std::string dir;
  auto *detect = app.add_subcommand(
      "detect", "Print the version a project asks for in .zelrc, .node-version or package.json; "
                "exit status 1 when it names none");
  detect->add_option("dir", dir, "Project directory (default: the working directory)");

  std::string shell;
  bool use_on_cd = false;
  auto *env = app.add_subcommand("env", "Print the lines a shell profile needs to run the active version");
  env->add_option("--shell", shell, "bash, zsh or fish (default: from $SHELL, else bash)")
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  env->add_flag("--use-on-cd", use_on_cd,
                "Also a hook that puts the installed version a directory asks for first on PATH on each cd");

  auto *bin_dir = app.add_subcommand(
      "bin-dir", "Print the PATH directory of the installed version a project asks for (the hook's query)");
  bin_dir->add_option("dir", dir, "Project directory (default: the working directory)");

  std::string a, b;
  auto *compare = app.add_subcommand(
      "compare", "Compare two versions: print 1 when a is newer, -1 when b is, 0 when they rank equal");
  compare->add_option("a", a, "First version")->required();
  compare->add_option("b", b, "Second version")->required();

  for (CLI::App *command : app.get_subcommands({})) command->group("Commands");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? exit_ok : exit_usage;
  }

  // Version detection and comparison do not touch the storage root.
  if (app.got_subcommand(detect)) return cmd_detect(dir);
  if (app.got_subcommand(compare)) return cmd_compare(a, b);

  zel_init(root.empty() ? nullptr : root.c_str());
  const std::string root_dir = storage_root(root);
  int status = exit_failed;
  if (app.got_subcommand(ls_remote)) status = cmd_ls_remote(filter, lts_only, json, root_dir);
  else if (app.got_subcommand(install)) status = cmd_install(version, install_version->count() > 0);
  else if (app.got_subcommand(use)) status = cmd_use(version, use_version->count() > 0, root_dir);
  else if (app.got_subcommand(ls)) status = cmd_ls(long_listing);
  else if (app.got_subcommand(current)) status = cmd_current();
  else if (app.got_subcommand(uninstall)) status = cmd_uninstall(version, root_dir);
  else if (app.got_subcommand(env)) status = cmd_env(shell, use_on_cd, root_dir, argv[0]);
  else if (app.got_subcommand(bin_dir)) status = cmd_bin_dir(dir, root_dir);
  zel_cleanup();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    int status = run(argc, argv);
    if (std::fflush(stdout) != 0) return fail("cannot write the output");
    return status;
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}
