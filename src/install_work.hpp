// Work in progress of an installation: the names under which a download and
// an unpacking live in R/downloads, the owners that remove them again unless
// they are put in place, and how a later installation tells a dead owner's
// leftovers from a live process's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "raii.hpp"

namespace zel {

// Who made a temporary name: enough to tell, from another process, whether
// the maker can still be working on it. Fields that cannot be read are 0.
struct work_owner {
  uint64_t host;   // hash of the host name (UTS namespace)
  uint64_t boot;   // hash of the kernel's boot id
  uint64_t pidns;  // inode of the pid namespace
  uint64_t pid;
  uint64_t start;  // start time of the process, clock ticks after boot
};

enum class work_kind {
  download,  // a release archive being downloaded
  unpack,    // a version directory being unpacked
};

// This process, read afresh (a forked child is another owner).
work_owner current_owner();

// The owner of process pid as seen from here, with host, boot and pidns
// taken from this process; false when the process does not exist or cannot
// be examined.
bool owner_of_pid(uint64_t pid, work_owner *out);

// The temporary name, relative to R/downloads, of work of the given kind on
// subject (the archive's file name for downloads, the archive's name
// without its extension for unpacking), made by owner; nonce keeps names of one
// owner apart. Every such name begins with ".zel-". False when it does not
// fit into size bytes.
bool format_work_name(char *out, std::size_t size, work_kind kind, const work_owner &owner, uint64_t nonce,
                      const char *subject);

// Parses a name made by format_work_name; false for any other name.
bool parse_work_name(const char *name, work_kind *kind, work_owner *owner, const char **subject);

// Whether a temporary name's owner has ended for certain: true only when
// the owner is known to be gone (no such process, a zombie, the process id
// now belongs to a later process, or the machine has been restarted since).
// Everything that cannot be told for certain (another host or pid
// namespace, unreadable process data, this very process) counts as alive.
bool owner_has_ended(const work_owner &owner, const work_owner &self);

// Reads at most size - 1 bytes of a small file into buf, NUL-terminated;
// the number of bytes read, or -1.
ssize_t read_small_file(const char *path, char *buf, std::size_t size);

// A file under a temporary name, unlinked when its owner goes away unless
// it has been given its final name.
class temp_file {
 public:
  temp_file() = default;
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;
  ~temp_file();

  // Creates an empty file under a fresh temporary name in dir.
  bool create(const char *dir, const char *subject, const work_owner &self);
  const char *path() const { return path_; }
  bool empty() const { return path_[0] == '\0'; }
  void placed() { path_[0] = '\0'; }

 private:
  char path_[1024] = "";
};

// The directory entries are unpacked into: a staging directory, or the
// version directory itself. Removed with everything in it when its owner
// goes away, unless kept.
class work_dir {
 public:
  work_dir() = default;
  work_dir(const work_dir &) = delete;
  work_dir &operator=(const work_dir &) = delete;
  ~work_dir() { discard(); }

  // A fresh staging directory in dir.
  bool create_staging(const char *dir, const char *subject, const work_owner &self);
  // The version directory, made with mkdir_p as unpacking in place does;
  // no descriptor when it cannot be made or opened.
  void open_in_place(const char *version_dir);

  int fd() const { return fd_.get(); }
  const char *path() const { return path_; }
  void keep();
  void discard();

 private:
  unique_fd fd_;
  char path_[1024] = "";
};

// Removes what earlier installations of this version left in R/downloads,
// temporary archives (named after archive_name) and staging directories
// (named after staging_subject), once their makers have certainly ended.
// Other names, and other versions' work, stay.
void remove_leftovers(const char *downloads, const char *archive_name, const char *staging_subject,
                      const work_owner &self);

}  // namespace zel
