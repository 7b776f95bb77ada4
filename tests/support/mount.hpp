// A mount for the length of a test; a test skips where mounting is not
// allowed (ok() is false).
#pragma once

#include <string>
#include <sys/mount.h>

namespace zel_test {

class Mount {
 public:
  Mount(const std::string &target, const char *type, unsigned long flags, const std::string &source)
      : target_(target) {
    ok_ = mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0;
  }
  ~Mount() {
    if (ok_) umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

}  // namespace zel_test
