// Installs on demand: the version a command or the shell hook needs,
// installed when it is missing, with progress on standard error and never a
// prompt. One installation of a version runs at a time: each holds an flock
// on R/locks/V.lock while it installs V, and another that needs V waits for
// it (saying so), then finds V installed.
#ifndef ZEL_CLI_INSTALL_MISSING_HPP
#define ZEL_CLI_INSTALL_MISSING_HPP

#include <optional>
#include <string>

namespace zel_cli {

// Whether installs on demand are on: asked for by the command's option, or
// by KESTAVOR_ZEL_INSTALL_MISSING=1 in the environment.
bool install_missing_wanted(bool asked);

// The version an installation on demand installed, or found installed.
struct on_demand_install {
  std::string version;  // its canonical name (v20.11.1)
  std::string dir;      // its directory, R/versions/V
};

// Installs the release that `name` selects in the release index, unless
// another installation on demand installed it meanwhile. Says "zel:
// installing V" followed by `asked_by` (such as " (asked for by .nvmrc)"),
// the progress, and the version's verification on standard error. Returns
// the installed version; nothing when the name selects no release or the
// installation fails, with the reason in `failure`.
std::optional<on_demand_install> install_on_demand(const std::string &name, const std::string &root,
                                                   const std::string &asked_by, std::string &failure);

// The message for a version that could not be installed: `"NAME" ASKED_BY
// could not be installed: FAILURE`.
std::string not_installed_message(const std::string &name, const std::string &asked_by, const std::string &failure);

}  // namespace zel_cli

#endif
