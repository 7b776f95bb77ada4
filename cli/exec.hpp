// zel exec and zel which: one command run with an installed version first on
// PATH, and the path of a version's node.
#ifndef ZEL_CLI_EXEC_HPP
#define ZEL_CLI_EXEC_HPP

#include <optional>
#include <string>
#include <vector>

namespace zel_cli {

// What a command line after "exec" holds: [--install] [name] -- command
// [args...] (--install before or after the name).
struct exec_request {
  std::optional<std::string> name;  // none: the project's version
  bool install = false;             // install the version when it is missing
  std::vector<std::string> command;
};

// Reads the words after "exec"; nothing when they are not of that form.
std::optional<exec_request> parse_exec(const std::vector<std::string> &words);

// Replaces zel with the command, the version's PATH directory first on PATH;
// returns only when it cannot: 1 when no version is found (or it is missing
// and cannot be installed), 126 or 127 (as shells do) when the command
// cannot be run. With installs on demand (--install,
// KESTAVOR_ZEL_INSTALL_MISSING=1, or onFail "download" in the project's
// devEngines.runtime) a missing version is installed first; the command
// never runs with another version than the one asked for.
int cmd_exec(const exec_request &request, const std::string &root);

// Prints the node (or node.exe) of the version named, or the project's.
int cmd_which(const std::optional<std::string> &name, const std::string &root);

}  // namespace zel_cli

#endif
