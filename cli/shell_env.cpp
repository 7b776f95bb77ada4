#include "shell_env.hpp"

namespace zel_cli {

namespace {

// A word in single quotes for bash and zsh: a quote inside becomes '\''.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // The escape closes the quotes, adds a literal quote and opens them again: it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A word in single quotes for fish, where \ and ' are escaped with \.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The hook's query: zel with its storage root, quoted for the shell, given
// the key of the last answer. Its standard error is the hook's: the notice
// of a version that is not installed goes to the user.
std::string zel_query(const env_request &r, std::string (*quote)(std::string_view), const char *key) {
  return quote(r.zel) + " --root " + quote(r.root) + " bin-dir --hook " + key +
         (r.install_missing ? " --install-missing" : "");
}

// Each hook asks zel only when the working directory changed, and changes
// PATH only when zel's answer did: a move within one project whose version
// and version file stay the same changes nothing. Bash checks on each prompt
// (one comparison), zsh and fish are told of the change.
std::string bash_hook(const env_request &r) {
  return "__zel_use_on_cd() {\n"
         "  [ \"${__zel_last_pwd-}\" = \"$PWD\" ] && return 0\n"
         "  __zel_last_pwd=$PWD\n"
         "  local answer dir=\n"
         "  answer=$(" + zel_query(r, sh_quote, "\"${__zel_key-}\"") + ") || return 0\n"
         "  [ \"$answer\" = \"${__zel_answer-}\" ] && return 0\n"
         "  __zel_answer=$answer\n"
         "  __zel_key=${answer%%$'\\n'*}\n"
         "  case $answer in *$'\\n'*) dir=${answer#*$'\\n'} ;; esac\n"
         "  if [ -n \"${__zel_path_dir-}\" ]; then\n"
         "    PATH=\":$PATH:\"\n"
         "    PATH=${PATH//\":$__zel_path_dir:\"/:}\n"
         "    PATH=${PATH#:}\n"
         "    PATH=${PATH%:}\n"
         "  fi\n"
         "  __zel_path_dir=$dir\n"
         "  if [ -n \"$dir\" ]; then PATH=\"$dir:$PATH\"; fi\n"
         "  return 0\n"
         "}\n"
         "PROMPT_COMMAND=\"__zel_use_on_cd${PROMPT_COMMAND:+;$PROMPT_COMMAND}\"\n"
         "__zel_use_on_cd\n";
}

std::string zsh_hook(const env_request &r) {
  return "__zel_use_on_cd() {\n"
         "  local answer dir=\n"
         "  answer=$(" + zel_query(r, sh_quote, "\"${__zel_key-}\"") + ") || return 0\n"
         "  [[ $answer == \"${__zel_answer-}\" ]] && return 0\n"
         "  typeset -g __zel_answer=$answer\n"
         "  typeset -g __zel_key=${answer%%$'\\n'*}\n"
         "  if [[ $answer == *$'\\n'* ]]; then dir=${answer#*$'\\n'}; fi\n"
         "  if [[ -n ${__zel_path_dir-} ]]; then path=(${path:#$__zel_path_dir}); fi\n"
         "  typeset -g __zel_path_dir=$dir\n"
         "  if [[ -n $dir ]]; then path=($dir $path); fi\n"
         "  return 0\n"
         "}\n"
         "autoload -Uz add-zsh-hook\n"
         "add-zsh-hook chpwd __zel_use_on_cd\n"
         "__zel_use_on_cd\n";
}

// fish splits the answer into its lines: the key (escaped, so one line) and
// the directory (which zel never answers with a line feed in it).
std::string fish_hook(const env_request &r) {
  return "function __zel_use_on_cd --on-variable PWD\n"
         "    set -l lines (" + zel_query(r, fish_quote, "\"$__zel_key\"") + "); or return 0\n"
         "    set -l answer (string join \\n -- $lines)\n"
         "    test \"$answer\" = \"$__zel_answer\"; and return 0\n"
         "    set -g __zel_answer \"$answer\"\n"
         "    set -g __zel_key \"$lines[1]\"\n"
         "    set -l dir \"$lines[2]\"\n"
         "    if test -n \"$__zel_path_dir\"\n"
         "        if set -l i (contains -i -- $__zel_path_dir $PATH)\n"
         "            set -e PATH[$i]\n"
         "        end\n"
         "    end\n"
         "    set -g __zel_path_dir \"$dir\"\n"
         "    if test -n \"$dir\"\n"
         "        set -gx PATH $dir $PATH\n"
         "    end\n"
         "end\n"
         "__zel_use_on_cd\n";
}

}  // namespace

std::optional<shell_kind> shell_named(std::string_view name) {
  if (name == "bash") return shell_kind::bash;
  if (name == "zsh") return shell_kind::zsh;
  if (name == "fish") return shell_kind::fish;
  return std::nullopt;
}

std::string export_path_line(std::string_view dir) {
  std::string out = "export PATH=\"";
  for (char c : dir) {
    // These four characters stay special inside double quotes, which are needed here so that $PATH
    // still expands.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + ":$PATH\"";
}

std::string root_unfit_for_path(std::string_view root) {
  std::string why;
  if (root.find('\n') != std::string_view::npos) why = "a line feed";
  else if (root.find(':') != std::string_view::npos) why = "a \":\"";
  else return {};
  return "the storage root " + std::string(root) + " cannot stand on PATH: its path holds " + why +
         " (PATH separates its entries with \":\", and shells split a command's answer at line feeds); "
         "choose another with --root";
}

std::string env_script(const env_request &r) {
  std::string text;
  if (r.shell == shell_kind::fish) text = "set -gx PATH " + fish_quote(r.path_dir) + " $PATH\n";
  else text = export_path_line(r.path_dir) + "\n";
  // The zel and root fields matter only past this point.
  if (!r.use_on_cd) return text;
  switch (r.shell) {
    case shell_kind::bash: return text + bash_hook(r);
    case shell_kind::zsh: return text + zsh_hook(r);
    case shell_kind::fish: return text + fish_hook(r);
  }
  return text;
}

}  // namespace zel_cli
