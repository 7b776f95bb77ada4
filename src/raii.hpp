// Owners for the C handles the library takes. Each deleter is an empty struct,
// so an owner is a plain pointer in size and cannot be forgotten on an early
// return.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <zip.h>

namespace zel {

struct FileCloser {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
struct DirCloser {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
struct ZipDiscard {
  void operator()(zip_t *z) const noexcept { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t *f) const noexcept { zip_fclose(f); }
};
struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
using DirPtr = std::unique_ptr<DIR, DirCloser>;
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// An owned file descriptor; -1 when empty.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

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
