// The version a project asks for: the nearest directory, from the one given
// up to the file-system root, that names a version. In each directory the
// library's sources come first, read as its detection reads them (.zelrc,
// .node-version, engines.node of package.json), then .nvmrc. Only regular
// files are read, each once, and no read ever waits.
#ifndef ZEL_CLI_PROJECT_VERSION_HPP
#define ZEL_CLI_PROJECT_VERSION_HPP

#include <optional>
#include <string>

namespace zel_cli {

struct project_version {
  std::string name;     // the name to resolve, as the file writes it (a package.json range whole)
  std::string version;  // what detect prints: the library's canonical form
  std::string file;     // the absolute path of the file that named it
  std::string shown;    // the file as messages name it: bare when in the working directory
};

// Searches from `dir` (the working directory when empty) upwards; nothing
// when `dir` is no directory.
std::optional<project_version> find_project_version(const std::string &dir);

// The version an .nvmrc names: the first line that holds anything besides
// white space and a comment ("#" to the end of the line), trimmed; a NUL
// ends the line, as in the library's version files. Nothing when no line
// names anything or the file cannot be read.
std::optional<std::string> read_nvmrc(const std::string &path);

// What detect says when nothing is named from `dir` up to the root.
std::string nothing_named_message(const std::string &dir);

}  // namespace zel_cli

#endif
