// The version a project asks for: the nearest directory, from the one given
// up to the file-system root, that names a version. In each directory the
// first of these that names one decides:
//
//   .zelrc, .node-version   the first line, trimmed (as the library reads them)
//   package.json            devEngines.runtime (its entry for node), then
//                           volta.node, then engines.node
//   .nvmrc                  its one bare line (nvm's grammar)
//   .tool-versions          the first version of its nodejs line
//
// Only regular files are read, each once, and no read ever waits.
#ifndef ZEL_CLI_PROJECT_VERSION_HPP
#define ZEL_CLI_PROJECT_VERSION_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel_cli {

// What devEngines.runtime asks to be done when its version is not installed.
enum class on_fail {
  none,      // the source has no such setting (every source but devEngines)
  ignore,
  warn,
  error,     // zel exec fails, and the hook's notice says that the project requires it
  download,  // the version is installed when it is missing
};

struct project_version {
  std::string name;     // the name to resolve, as the file writes it (trimmed)
  std::string version;  // what detect prints: the name, an exact version with its "v"
  std::string file;     // the absolute path of the file that named it
  std::string shown;    // the file as messages name it: bare when in the working directory
  std::string field;    // where in package.json: "devEngines.runtime", "volta.node", "engines.node"
  on_fail fail = on_fail::none;
};

// Why a file that holds something names no version, for the user: such as
// ".nvmrc names no version: it has two version lines (18 and 20)".
struct passed_over {
  std::string file;  // the absolute path
  std::string why;   // the whole sentence, the file as messages name it
};

struct project_search {
  std::optional<project_version> found;
  std::vector<passed_over> passed;  // nearer files that name no version, and why
};

// Searches from `dir` (the working directory when empty) upwards; nothing
// found when `dir` is no directory.
project_search search_project(const std::string &dir);

// Says on standard error, one line each, why the nearer files named none.
void say_passed_over(const project_search &search);

// The same without the reasons.
std::optional<project_version> find_project_version(const std::string &dir);

// What an .nvmrc names, by nvm's grammar: "#" starts a comment that runs to
// the end of its line, and a NUL ends a line; a line of the form key=value
// (npm=10) is an option; the version is the one bare line left, trimmed. A
// file of options alone, or with two bare lines, names none, and `why` says
// so; blank and comment lines alone name none without a reason.
struct nvmrc_reading {
  std::optional<std::string> version;
  std::string why;  // "it has two version lines (18 and 20)", "it holds only options (npm=10)"
};
nvmrc_reading read_nvmrc(std::string_view text);

// The first version of the nodejs line of a .tool-versions text: its lines
// are a tool's name and its versions, separated by white space, and "#"
// starts a comment. Nothing when no line names nodejs with a version.
std::optional<std::string> read_tool_versions(std::string_view text);

// What detect prints for a name as written: an exact version in the
// canonical form (v20.11.1), anything else (20, ^18.17, lts/*) as it is.
std::string as_written(std::string_view name);

// What detect says when nothing is named from `dir` up to the root.
std::string nothing_named_message(const std::string &dir);

// The words that end a message about a version that is not installed, when
// the project's setting makes it more than a notice: for onFail "error",
// " (devEngines.runtime in package.json: onFail is \"error\")"; else "".
std::string on_fail_suffix(const project_version &p);

}  // namespace zel_cli

#endif
