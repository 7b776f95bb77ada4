// The queries behind the --use-on-cd hook: the PATH directory of the
// installed version a project asks for, and the hook's own answer, which
// tells it when a change of directory changes nothing.
#ifndef ZEL_CLI_USE_ON_CD_HPP
#define ZEL_CLI_USE_ON_CD_HPP

#include <string>

namespace zel_cli {

// zel bin-dir [DIR]: prints the PATH directory of the installed version the
// project asks for; exit status 1, quietly, when there is none. Downloads
// nothing.
int cmd_bin_dir(const std::string &dir, const std::string &root);

// zel bin-dir --hook KEY, for the working directory: prints the project's key
// (the file that chose the version and the name it gives, with "\" and line
// feeds escaped; without a project, the files that were passed over for a
// reason, each after a tab; empty when there are none) and, on a second line,
// the PATH directory of that version when it is installed. When the key
// differs from KEY, the answer of the last change of directory, standard
// error says why each file passed over names no version and, when the
// version is not installed, names it, the file and the command that installs
// it in one line. With installs on demand (`install_missing`,
// KESTAVOR_ZEL_INSTALL_MISSING=1, or onFail "download" in the project's
// devEngines.runtime), a missing version is installed first, its progress
// on standard error, and a failure named in that line instead. Always exit
// status 0.
int cmd_hook_query(const std::string &previous_key, const std::string &root, bool install_missing);

// Whether a directory can stand on PATH as one entry: no ":" and no line feed.
bool fits_on_path(const std::string &dir);

}  // namespace zel_cli

#endif
