// Owners for the C handles the library takes. Each deleter is an empty struct,
// so an owner is a plain pointer in size and cannot be forgotten on an early
// return.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <archive.h>
#include <zip.h>

namespace zel {

struct file_closer {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
struct dir_closer {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
// The archive libraries are loaded on first use (install_libs.hpp), where
// these three are defined.
struct zip_discarder {
  void operator()(zip_t *z) const noexcept;
};
struct zip_file_closer {
  void operator()(zip_file_t *f) const noexcept;
};
struct archive_read_freer {
  void operator()(archive *a) const noexcept;
};

using file_ptr = std::unique_ptr<std::FILE, file_closer>;
using dir_ptr = std::unique_ptr<DIR, dir_closer>;
using zip_ptr = std::unique_ptr<zip_t, zip_discarder>;
using zip_file_ptr = std::unique_ptr<zip_file_t, zip_file_closer>;
using archive_read_ptr = std::unique_ptr<archive, archive_read_freer>;

// An owned file descriptor; -1 when empty.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace zel
