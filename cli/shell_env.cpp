/*
 * Builds shell code as text: a line that puts a directory first on PATH and, on request, a
 * function that asks zel for a directory again whenever the working directory changes. env_script
 * picks the syntax by shell and joins the two pieces. Nothing is run here, so each path is quoted
 * for the shell that will read it. The generated hooks remember the directory they added in
 * __zel_path_dir and take it off PATH before adding the next.
 */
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

// The hook's command: zel with its storage root, quoted for the shell.
std::string zel_command(const env_request &r, std::string (*quote)(std::string_view)) {
  return quote(r.zel) + " --root " + quote(r.root) + " bin-dir 2>/dev/null";
}

std::string bash_hook(const env_request &r) {
  // The function runs from PROMPT_COMMAND before each prompt, so it returns early while PWD is
  // unchanged. Wrapping PATH in colons lets the old entry match at either end: /d:/a becomes
  // :/d:/a:, then :/a:, then /a. If zel fails, dir is empty and the old entry is still removed.
  return "__zel_use_on_cd() {\n"
         "  [ \"${__zel_last_pwd-}\" = \"$PWD\" ] && return 0\n"
         "  __zel_last_pwd=$PWD\n"
         "  local dir\n"
         "  dir=$(" + zel_command(r, sh_quote) + ") || dir=\n"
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
  // The path array is tied to PATH, so dropping the equal elements removes the old entry without
  // any colon handling.
  return "__zel_use_on_cd() {\n"
         "  local dir\n"
         "  dir=$(" + zel_command(r, sh_quote) + ") || dir=\n"
         "  if [[ -n ${__zel_path_dir-} ]]; then path=(${path:#$__zel_path_dir}); fi\n"
         "  typeset -g __zel_path_dir=$dir\n"
         "  if [[ -n $dir ]]; then path=($dir $path); fi\n"
         "  return 0\n"
         "}\n"
         "autoload -Uz add-zsh-hook\n"
         "add-zsh-hook chpwd __zel_use_on_cd\n"
         "__zel_use_on_cd\n";
}

std::string fish_hook(const env_request &r) {
  // The erase runs only if contains finds the entry, since set passes on the status of the command
  // substitution.
  return "function __zel_use_on_cd --on-variable PWD\n"
         "    set -l dir (" + zel_command(r, fish_quote) + ")\n"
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
