/*
 * Builds an ext4 image with shell tools, mounts it through a loop device and takes it down again.
 * The constructor checks its prerequisites in turn and stops at the first one lacking, with the
 * reason in why_ and mounted_ still false. From then on mounted_ steers the clean-up: unmount acts
 * only while it is set.
 */
#include "ext4_image.hpp"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zel_test {

namespace {

// From the kernel's ext4 interface, which no installed header carries.
constexpr unsigned long k_ext4_ioc_shutdown = _IOR('X', 125, uint32_t);

// Runs a shell command quietly; true when it succeeded.
bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

Ext4Image::Ext4Image(const std::string &dir, int size_mib) : image_(dir + "/ext4.img"), mount_point_(dir + "/mnt") {
  if (geteuid() != 0) {
    why_ = "not root: no loop device can be set up";
    return;
  }
  if (access("/dev/loop-control", F_OK) != 0) {
    why_ = "no /dev/loop-control: this kernel or container has no loop devices";
    return;
  }
  if (!run("command -v mkfs.ext4")) {
    why_ = "mkfs.ext4 is not installed (e2fsprogs)";
    return;
  }
  // With both lazy options off, mkfs writes the inode tables and the journal in full now, so the
  // kernel has no inode tables left to initialise after mounting.
  if (!run("truncate -s " + std::to_string(size_mib) + "M '" + image_ + "'") ||
      !run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 '" + image_ + "'")) {
    why_ = "cannot make an ext4 image in " + dir;
    return;
  }
  mkdir(mount_point_.c_str(), 0755);
  if (!mount_image()) why_ = "cannot mount the ext4 image through a loop device";
}

Ext4Image::~Ext4Image() {
  unmount();
  unlink(image_.c_str());
}

bool Ext4Image::mount_image() {
  mounted_ = run("mount -t ext4 -o loop '" + image_ + "' '" + mount_point_ + "'");
  return mounted_;
}

void Ext4Image::unmount() {
  // A plain umount2 fails while something still uses the mount; the detach then takes it out of
  // the tree at once and completes when the last user is gone.
  if (!mounted_) return;
  // The loop device goes with the mount (mount -o loop sets it to clear).
  if (umount2(mount_point_.c_str(), 0) != 0) umount2(mount_point_.c_str(), MNT_DETACH);
  mounted_ = false;
}

bool Ext4Image::shut_down(ext4_shutdown how) const {
  const int fd = open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t flags = static_cast<uint32_t>(how);
  const int rc = ioctl(fd, k_ext4_ioc_shutdown, &flags);
  // close may overwrite errno, on which the result below depends.
  const int err = errno;
  close(fd);
  errno = err;
  return rc == 0 || errno == EIO;  // shut down already
}

bool Ext4Image::remount() {
  unmount();
  return mount_image();
}

}  // namespace zel_test
