// What `zel env` prints for a shell profile: the PATH entry of the active
// version and, on request, a hook that follows the project directory.
#ifndef ZEL_CLI_SHELL_ENV_HPP
#define ZEL_CLI_SHELL_ENV_HPP

#include <optional>
#include <string>
#include <string_view>

namespace zel_cli {

enum class shell_kind { bash, zsh, fish };

// "bash", "zsh" or "fish"; nothing for any other name.
std::optional<shell_kind> shell_named(std::string_view name);

// The line that puts `dir` first on PATH, as bash and zsh read it:
// export PATH="DIR:$PATH".
std::string export_path_line(std::string_view dir);

struct env_request {
  shell_kind shell = shell_kind::bash;
  std::string path_dir;  // R/current/bin or R/current
  bool use_on_cd = false;
  bool install_missing = false;  // the hook installs a missing version
  std::string zel;   // the zel the hook runs
  std::string root;  // the storage root it runs zel with
};

// Why a storage root cannot work on PATH (a line feed or a ":" in its path),
// or "" when it can. zel env refuses such a root for every shell.
std::string root_unfit_for_path(std::string_view root);

// The profile text: the PATH entry and, with use_on_cd, a hook that on each
// change of directory puts the PATH directory of the version the project
// asks for first on this shell's PATH (and takes the one it put there before
// away again), as `zel bin-dir --hook` answers.
std::string env_script(const env_request &request);

}  // namespace zel_cli

#endif
