#include "console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "kestavor-zel.h"

namespace zel_cli {

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int fail(std::string_view reason) {
  std::fprintf(stderr, "zel: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return exit_failed;
}

int fail_with_last_error(std::string_view fallback) {
  std::string_view reason = zel_last_error();
  return fail(reason.empty() ? fallback : reason);
}

std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

std::string shell_word(std::string_view text) {
  bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789._-+=/:@,%") == std::string_view::npos;
  if (plain) return std::string(text);
  // Inside single quotes only the quote itself is special to bash and zsh
  // (fish also reads a backslash before a quote or a backslash there).
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') word += "'\"'\"'";
    else word += c;
  }
  return word + "'";
}

fd_owner::~fd_owner() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zel_cli
