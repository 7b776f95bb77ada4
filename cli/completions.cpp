/*
 * Works out which words can complete a partly typed zel command line, and holds the shell scripts
 * that ask for them. One table gives each command its options and the kind of its operands. The
 * candidate function walks the words before the current one to find the command and how far its
 * operands have got, picks a list or a directive from that state, and filters the list by prefix.
 * The scripts call the same program back and hand a directive over to the shell's own completion.
 */
#include "completions.hpp"

#include <algorithm>
#include <string_view>

namespace zel_cli {

namespace {

// What a command's positional arguments are.
enum class operand { none, installed_version, install_name, directory, shell, exec };

// The options leave out --help, which is added to the list of any command when its options are
// completed.
struct command_spec {
  const char *name;
  std::vector<const char *> options;
  operand operands;
};

// The table is static, so a pointer to one of its rows stays valid after the call; the word loop
// below keeps such a pointer.
const std::vector<command_spec> &commands() {
  static const std::vector<command_spec> table = {
      {"ls-remote", {"--lts", "--json"}, operand::none},
      {"install", {"--skip-default-packages", "--reinstall-packages-from"}, operand::install_name},
      {"use", {"--install"}, operand::installed_version},
      {"ls", {}, operand::none},
      {"current", {}, operand::none},
      {"uninstall", {}, operand::installed_version},
      {"detect", {"--which"}, operand::directory},
      {"env", {"--shell", "--use-on-cd", "--install-missing"}, operand::none},
      {"bin-dir", {}, operand::directory},
      {"exec", {"--install"}, operand::exec},
      {"which", {}, operand::installed_version},
      {"completions", {}, operand::shell},
      {"compare", {}, operand::none},
  };
  return table;
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<std::string> completion_candidates(
    const std::vector<std::string> &words, std::vector<std::string> (*installed)(const std::string &root)) {
  const std::string current = words.empty() ? std::string() : words.back();
  std::vector<std::string> all;
  const std::string_view previous = words.size() >= 2 ? std::string_view(words[words.size() - 2]) : "";

  // The words before the current one: the storage root, the command, and
  // the operands given so far (for exec: whether "--" came, and what after).
  std::string root;
  const command_spec *command = nullptr;
  size_t operands = 0, after_dashes = 0;
  bool dashes = false;
  // The last word is still being typed, so the loop stops before it. With {"--root", "/r", "use",
  // ""} it sets root to "/r", finds "use" and counts no operands, so the versions installed under
  // "/r" are offered.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string &w = words[i];
    if (dashes) {
      ++after_dashes;
    } else if (command == nullptr && w == "--root" && i + 2 < words.size()) {
      // Only a value that comes before the current word is taken here. In {"--root", "/r"} the
      // path is still being typed, and the check on the previous word after the loop asks for
      // files instead.
      root = words[++i];
    } else if (command == nullptr && begins_with(w, "--root=")) {
      root = w.substr(7);
    } else if (command != nullptr && command->operands == operand::exec && w == "--") {
      dashes = true;
    } else if (!w.empty() && w.front() == '-') {
      // Skipping the value keeps it from counting as an operand. When the value is the word being
      // completed, the index passes the end and the loop stops.
      if (command != nullptr && (w == "--shell" || w == "--reinstall-packages-from")) ++i;  // its value
    } else if (command == nullptr) {
      for (const auto &c : commands())
        if (w == c.name) command = &c;
      if (command == nullptr) return {};
    } else {
      ++operands;
    }
  }

  if (previous == "--root" && command == nullptr) return {":files"};
  if (command == nullptr) {
    if (!current.empty() && current.front() == '-') all = {"--root", "--offline", "--help", "--version"};
    else
      for (const auto &c : commands()) all.push_back(c.name);
  } else if (dashes) {
    // The first word after "--" is the program to run, later ones its arguments. This comes before
    // the option checks, so a word such as "-x" there gets no zel options.
    return {after_dashes == 0 ? ":commands" : ":files"};
  } else if (previous == "--shell" && command->name == std::string_view("env")) {
    all = {"bash", "zsh", "fish"};
  } else if (previous == "--reinstall-packages-from" && command->name == std::string_view("install")) {
    all = installed(root);
  } else if (!current.empty() && current.front() == '-') {
    all.assign(command->options.begin(), command->options.end());
    all.push_back("--help");
    if (command->operands == operand::exec) all.push_back("--");
  } else if (operands == 0) {
    switch (command->operands) {
      case operand::none: break;
      case operand::directory: return {":files"};
      case operand::shell: all = {"bash", "zsh", "fish"}; break;
      case operand::install_name: all = {"lts", "latest"}; break;
      case operand::installed_version:
      case operand::exec: all = installed(root); break;
    }
  }
  std::vector<std::string> chosen;
  // Directives have returned before this point, because the filter would drop them: ":files" does
  // not begin with what the user typed. An empty current word keeps the whole list.
  for (auto &c : all)
    if (begins_with(c, current)) chosen.push_back(c);
  return chosen;
}

std::string completion_script(shell_kind shell) {
  switch (shell) {
    case shell_kind::bash:
      return R"(# bash completion for zel
_zel() {
  local IFS=$'\n' c
  c=($("${COMP_WORDS[0]}" completions --complete -- "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
  case ${c[0]-} in
    :files) COMPREPLY=() ;;
    :commands) COMPREPLY=($(compgen -c -- "${COMP_WORDS[COMP_CWORD]}")) ;;
    *) COMPREPLY=("${c[@]}") ;;
  esac
}
complete -o bashdefault -o default -F _zel zel
)";
    case shell_kind::zsh:
      return R"(#compdef zel
# zsh completion for zel
_zel() {
  local -a c
  c=("${(@f)$("${words[1]}" completions --complete -- "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  c=(${c:#})
  case ${c[1]-} in
    :files) _files ;;
    :commands) _command_names -e ;;
    *) compadd -a c ;;
  esac
}
if [[ ${funcstack[1]-} == _zel ]]; then
  _zel "$@"
elif (( $+functions[compdef] )); then
  compdef _zel zel
fi
)";
    case shell_kind::fish:
      return R"(# fish completion for zel
function __zel_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l c ($words[1] completions --complete -- $words[2..-1] "$current" 2>/dev/null)
    switch "$c[1]"
        case :files
            __fish_complete_path "$current"
        case :commands
            __fish_complete_command
        case '*'
            printf '%s\n' $c
    end
end
complete -c zel -f -a '(__zel_complete)'
)";
  }
  return {};
}

}  // namespace zel_cli
