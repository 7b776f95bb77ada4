// zel: the reference command-line front end of kestavor-zel. Each command is a
// thin call of the library's entry points; the library's reasons for a failure
// go to standard error and the exit status says how the command ended.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kestavor-zel.h"
#include "listings.hpp"
#include "progress.hpp"

namespace {

using namespace zel_cli;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // the command failed, or found nothing
constexpr int exit_usage = 2;   // the command line could not be parsed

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

// The library's canonical form of a version text, for this front end's own
// messages: blanks trimmed, one leading "v" or "V" replaced by "v".
std::string canonical(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return "v" + std::string(text);
}

std::vector<Installed> installed_versions() {
  return read_installed(zel_list_installed_json()).value_or(std::vector<Installed>{});
}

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

int cmd_ls_remote(bool lts_only, bool json) {
  std::string_view listing = zel_list_remote_json(lts_only ? 1 : 0);
  std::string_view reason = zel_last_error();
  // An empty listing with a reason is a failure; a listing with a reason comes
  // from an older cache that could not be refreshed.
  if (listing == "[]" && !reason.empty()) return fail(reason);
  if (!reason.empty())
    std::fprintf(stderr, "zel: warning: the release index could not be refreshed: %.*s\n",
                 static_cast<int>(reason.size()), reason.data());
  if (json) {
    out(listing);
    out("\n");
    return exit_ok;
  }
  auto releases = read_releases(listing);
  if (!releases) return fail("the release listing is not a JSON array");
  std::vector<std::vector<std::string>> rows{{"VERSION", "DATE", "LTS", "NPM"}};
  for (auto &r : *releases) rows.push_back({r.version, r.date, r.lts, r.npm});
  out(table(rows));
  return exit_ok;
}

int cmd_install(const std::string &version) {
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
  InstallProgress progress(stderr, isatty(STDERR_FILENO) == 1, name);
  int status = zel_install(version.c_str(), &InstallProgress::callback, &progress);
  progress.finish();
  if (status != 0) return fail_with_last_error("install failed");
  std::string path = installed_path();
  if (path.empty()) std::printf("Installed %s\n", name.c_str());
  else std::printf("Installed %s in %s\n", name.c_str(), path.c_str());
  return exit_ok;
}

int cmd_use(const std::string &version) {
  if (zel_use(version.c_str()) != 0) return fail_with_last_error("use failed");
  std::printf("Now using %s\n", zel_get_current_version());
  return exit_ok;
}

int cmd_ls() {
  std::string text;
  for (auto &v : installed_versions()) text += (v.current ? "* " : "  ") + v.version + '\n';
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

int cmd_uninstall(const std::string &version) {
  if (zel_uninstall(version.c_str()) != 0)
    return fail_with_last_error("could not remove all of " + canonical(version));
  std::printf("Uninstalled %s\n", canonical(version).c_str());
  return exit_ok;
}

int cmd_detect(const std::string &dir) {
  std::string_view version = zel_detect_version_from_dir(dir.c_str());
  if (version.empty())
    return fail("no version named in " + (dir.empty() ? std::string(".") : dir) +
                " (.zelrc, .node-version or engines.node of package.json)");
  out(version);
  out("\n");
  return exit_ok;
}

int cmd_compare(const std::string &a, const std::string &b) {
  std::printf("%d\n", zel_semver_compare(a.c_str(), b.c_str()));
  return exit_ok;
}

int run(int argc, char **argv) {
  CLI::App app{"zel: side-by-side installations of the Node.js runtime for one user.", "zel"};
  app.set_version_flag("--version", "zel " ZEL_CLI_VERSION);
  app.require_subcommand(1);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.footer(
      "The storage root is $HOME/.kestavor-zel unless --root is given before the command.\n"
      "Exit status: 0 on success, 1 when the command fails or finds nothing, 2 for a usage error.");
  std::string root;
  app.add_option("--root", root, "Storage root directory (default $HOME/.kestavor-zel)")
      ->type_name("DIR");

  bool lts_only = false, json = false;
  auto *ls_remote = app.add_subcommand(
      "ls-remote", "List the releases on the release server, newest first: version, date, LTS codename, npm");
  ls_remote->add_flag("--lts", lts_only, "Only releases with an LTS codename");
  ls_remote->add_flag("--json", json, "Print the library's JSON listing as it is");

  std::string version;
  auto *install = app.add_subcommand(
      "install", "Download a version's release archive (unless it is there) and unpack it");
  install->add_option("version", version, "Version, such as 20.11.1 or v20.11.1")->required();

  auto *use = app.add_subcommand("use", "Make an installed version the active one");
  use->add_option("version", version, "Installed version, or latest or lts for the newest installed")
      ->required();

  auto *ls = app.add_subcommand("ls", "List the installed versions, newest first; * marks the active one");
  auto *current = app.add_subcommand("current", "Print the active version; exit status 1 when none is");

  auto *uninstall = app.add_subcommand("uninstall", "Remove an installed version (its archive stays)");
  uninstall->add_option("version", version, "Installed version")->required();

  std::string dir;
  auto *detect = app.add_subcommand(
      "detect", "Print the version a project asks for in .zelrc, .node-version or package.json; "
                "exit status 1 when it names none");
  detect->add_option("dir", dir, "Project directory (default: the working directory)");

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
  int status = exit_failed;
  if (app.got_subcommand(ls_remote)) status = cmd_ls_remote(lts_only, json);
  else if (app.got_subcommand(install)) status = cmd_install(version);
  else if (app.got_subcommand(use)) status = cmd_use(version);
  else if (app.got_subcommand(ls)) status = cmd_ls();
  else if (app.got_subcommand(current)) status = cmd_current();
  else if (app.got_subcommand(uninstall)) status = cmd_uninstall(version);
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
