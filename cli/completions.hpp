// Shell completion: the scripts `zel completions bash|zsh|fish` prints, and
// the candidates they ask zel for (`zel completions --complete -- WORDS...`),
// so that the three shells complete the same words from one table.
#ifndef ZEL_CLI_COMPLETIONS_HPP
#define ZEL_CLI_COMPLETIONS_HPP

#include <optional>
#include <string>
#include <vector>

#include "shell_env.hpp"

namespace zel_cli {

// The completion script for a shell; it runs the zel it completes for (the
// command line's first word) to ask for candidates.
std::string completion_script(shell_kind shell);

// The candidates for the last of `words` (the words after "zel", the last
// the one being completed, possibly empty), one per line, each beginning
// with it. Installed versions are listed through `installed`, which gets the
// storage root named on the command line ("" for the default). A directive
// stands alone instead where the shell completes by itself: ":files" or
// ":commands".
std::vector<std::string> completion_candidates(
    const std::vector<std::string> &words, std::vector<std::string> (*installed)(const std::string &root));

}  // namespace zel_cli

#endif
