// What every command shares: its exit statuses and how it speaks on standard
// output and standard error.
#ifndef ZEL_CLI_CONSOLE_HPP
#define ZEL_CLI_CONSOLE_HPP

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace zel_cli {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // the command failed, or found nothing
constexpr int exit_usage = 2;   // the command line could not be parsed

void out(std::string_view text);

// "zel: REASON" on standard error; returns exit_failed.
int fail(std::string_view reason);

// A failed entry point: its recorded reason, or `fallback` when it recorded none.
int fail_with_last_error(std::string_view fallback);

std::string in_quotes(std::string_view text);

// A word as bash, zsh and fish all read it: as it is when it holds only
// characters none of them treats specially, else in single quotes.
std::string shell_word(std::string_view text);

bool is_file(const std::string &path);

// Owns a file descriptor: closed when the owner goes away.
class fd_owner {
 public:
  explicit fd_owner(int fd) noexcept : fd_(fd) {}
  fd_owner(fd_owner &&other) noexcept : fd_(other.release()) {}
  ~fd_owner();
  fd_owner(const fd_owner &) = delete;
  fd_owner &operator=(const fd_owner &) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

struct file_closer {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace zel_cli

#endif
