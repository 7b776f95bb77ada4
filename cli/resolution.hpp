// Names resolved to versions: against the release index for install, against
// the installed versions for everything else; and the storage root's paths
// that a resolved version leads to.
#ifndef ZEL_CLI_RESOLUTION_HPP
#define ZEL_CLI_RESOLUTION_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listings.hpp"
#include "version_names.hpp"

namespace zel_cli {

// The storage root the library works in, as an absolute path: `given`, else
// $HOME/.kestavor-zel with the library's fallbacks for HOME.
std::string storage_root(const std::string &given);

// The library's canonical form of a version text, for the front end's own
// messages: blanks trimmed, one leading "v" or "V" replaced by "v".
std::string canonical(std::string_view text);

// The directory of a version directory to put on PATH: bin/ in a Linux build,
// which has bin/node, else the directory itself (a Windows build has node.exe
// at its top).
std::string path_dir_of(const std::string &version_dir);

std::vector<installed_version> installed_versions();

struct index_listing {
  bool readable = false;
  std::string reason;  // why it could not be read, or why it is stale
  std::vector<release> releases;
};

index_listing read_index();

std::vector<candidate> candidates_of(const std::vector<release> &releases);

// A name resolved to what the library is to be called with.
struct resolution {
  bool ok = false;
  std::string version;               // the text for the library
  std::vector<std::string> matches;  // installed resolution: every match, newest first
  std::string failure;               // the message when it failed
  bool unmatched = false;            // it failed because nothing installed matches
};

// A name for install: against the release index; an exact version goes
// through unchanged when no index can be read.
resolution resolve_remote(const std::string &text);

// A name for use, uninstall, exec, which and the shell hook: against the
// installed versions. Exact versions and latest go to the library as they
// are; the LTS names read the index (`offline`: only a fresh cache, so that
// nothing is downloaded), and lts takes the library's own meaning when no
// index can be read at all.
resolution resolve_installed(const std::string &text, const std::string &root, bool offline);

// The command that installs `name` into `root`, as the user would type it
// (--root only when the root is not the default one).
std::string install_command(const std::string &root, std::string_view name);

// The directory R/versions/V of a resolved version (the library's keywords
// taken as the newest installed version): nothing when it is no installed
// directory, or when V is no single directory name ("/" or NUL in it).
std::optional<std::string> installed_dir(const std::string &root, const std::string &version);

}  // namespace zel_cli

#endif
