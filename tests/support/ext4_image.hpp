// A fresh journaled ext4 file system in an image file, mounted through a loop
// device for the length of a test, that can be shut down as by a power cut
// (EXT4_IOC_SHUTDOWN) and mounted again, replaying its journal as after a
// restart. Needs root, loop devices and mkfs.ext4.
#pragma once

#include <cstdint>
#include <string>

namespace zel_test {

// The shutdown modes of EXT4_IOC_SHUTDOWN.
enum class ext4_shutdown : uint32_t {
  logflush = 1,    // the journal is committed first: what it holds survives
  nologflush = 2,  // nothing more reaches the disk: a power cut
};

class Ext4Image {
 public:
  // Makes an image of size_mib MiB in dir and mounts it at dir/mnt. When
  // anything of that fails, ok() is false and why() says what.
  Ext4Image(const std::string &dir, int size_mib);
  ~Ext4Image();
  Ext4Image(const Ext4Image &) = delete;
  Ext4Image &operator=(const Ext4Image &) = delete;

  bool ok() const { return mounted_; }
  const std::string &why() const { return why_; }
  const std::string &mount_point() const { return mount_point_; }

  // Shuts the file system down: every later operation on it fails. Safe
  // to call from any thread of the test process, and more than once.
  bool shut_down(ext4_shutdown how) const;
  // Unmounts and mounts the image again, as the next boot would.
  bool remount();

 private:
  bool mount_image();
  void unmount();

  std::string image_;
  std::string mount_point_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace zel_test
