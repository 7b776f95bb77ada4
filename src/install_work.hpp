// Work in progress of the library: the temporary names under which a
// download and an unpacking live in R/downloads (or R/versions), and a
// version being removed in R/versions, the owners that remove them again
// unless they are put in place, and how a later call tells a dead owner's
// leftovers from a live process's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <cerrno>

#include "download_part.hpp"
#include "fs.hpp"
#include "raii.hpp"

namespace zel {

// Who made a temporary name: enough to tell, from another process, whether
// the maker can still be working on it. Fields that cannot be read are 0.
//
// The machine is known by its machine id (/etc/machine-id, else
// /var/lib/dbus/machine-id), which tells apart machines that share a host
// name, and a cloned machine once its id has been renewed; only when
// neither file can be read is it known by its host name (UTS namespace).
struct work_owner {
  uint64_t host;   // hash of the machine id, or of the host name without one
  uint64_t boot;   // hash of the kernel's boot id
  uint64_t pidns;  // inode of the pid namespace
  uint64_t pid;
  uint64_t start;  // start time of the process, clock ticks after boot
};

enum class work_kind {
  download,  // a file being downloaded: a release archive, the index
  unpack,    // a version directory being unpacked
  link,      // the link that is renamed over R/current
  remove,    // a version directory renamed aside in R/versions to be removed
  part,      // a kept part of an archive download, owned by no process (download_part.hpp)
};

// Every temporary name begins with this.
inline constexpr char k_work_prefix[] = ".zel-";

// Whether name is a temporary name, whoever made it.
bool is_work_name(const char *name);

// This process, read afresh (a forked child is another owner).
work_owner current_owner();

// current_owner().boot alone: the hash of the kernel's boot id (or of the
// one a test set), 0 when it cannot be read.
uint64_t current_boot();

// The owner of process pid as seen from here, with host, boot and pidns
// taken from this process; false when the process does not exist or cannot
// be examined.
bool owner_of_pid(uint64_t pid, work_owner *out);

// The temporary name, relative to its directory, of work of the given kind
// on subject (the archive's file name for downloads, the archive's name
// without its extension for unpacking, the version for a removal), made by
// owner; nonce keeps names of one owner apart. Every such name begins with ".zel-". False when it does not
// fit into size bytes.
bool format_work_name(char *out, std::size_t size, work_kind kind, const work_owner &owner, uint64_t nonce,
                      const char *subject);

// Parses a name made by format_work_name; false for any other name.
bool parse_work_name(const char *name, work_kind *kind, work_owner *owner, const char **subject);

// Whether a temporary name's owner has ended for certain: true only when
// the owner is known to be gone (no such process, a zombie none of whose
// threads lives on, the process id now belongs to a later process, or the
// same machine has been restarted since). A process whose main thread has
// ended while another thread still runs is alive.
// Everything that cannot be told for certain (another host or pid
// namespace, unreadable process data, this very process) counts as alive.
bool owner_has_ended(const work_owner &owner, const work_owner &self);

// Makes a fresh temporary name of the given kind on subject in dir and
// creates it with make(path), retrying a name that exists already; the path
// is left in path (size bytes). False when no name could be made or
// make failed otherwise (errno says why).
template <class Make>
bool create_work_name(char *path, std::size_t size, const char *dir, work_kind kind, const char *subject,
                      const work_owner &self, Make &&make);

// Removes from dir the temporary names of the given kind on subject whose
// makers have certainly ended: files and links for downloads and links,
// directory trees for unpacking and removals.
void remove_dead_work(const char *dir, work_kind kind, const char *subject, const work_owner &self);

// Removes from dir (R/versions) the trees that removals of any version left
// under their temporary names when their makers ended midway.
void remove_dead_removals(const char *dir, const work_owner &self);

// A file under a temporary name, unlinked when its owner goes away unless
// it has been given its final name.
class temp_file {
 public:
  temp_file() = default;
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;
  ~temp_file();

  // Creates an empty file under a fresh temporary name in dir (of kind
  // download on subject).
  bool create(const char *dir, const char *subject, const work_owner &self);
  // Takes the kept part of subject in dir, if there is one, as this file
  // (renamed to a fresh temporary name of self's): true with *rec its
  // record and rec->written the bytes it holds. False, with nothing taken,
  // when there is none or another process took it first.
  bool adopt_part(const char *dir, const char *subject, const work_owner &self, part_record *rec);
  // Hands the file over as a kept part of subject in dir (a name of kind
  // part, owned by no process), for a later call to continue; false, with
  // the file still owned, when it cannot be renamed.
  bool keep_part(const char *dir, const char *subject);
  // The file has been renamed or removed: nothing is left to remove.
  const char *path() const { return path_; }
  bool empty() const { return path_[0] == '\0'; }
  void placed() { path_[0] = '\0'; }

 private:
  char path_[1024] = "";
};

// The staging directory entries are unpacked into. Removed with everything
// in it when its owner goes away, unless kept.
class work_dir {
 public:
  work_dir() = default;
  work_dir(const work_dir &) = delete;
  work_dir &operator=(const work_dir &) = delete;
  ~work_dir() { discard(); }

  // A fresh staging directory in dir.
  bool create_staging(const char *dir, const char *subject, const work_owner &self);

  int fd() const { return fd_.get(); }
  const char *path() const { return path_; }
  void keep();
  void discard();

 private:
  unique_fd fd_;
  char path_[1024] = "";
};

// Removes what earlier installations of this version left in dir (R/downloads
// or R/versions), temporary archives (named after archive_name) and staging
// directories (named after staging_subject), once their makers have
// certainly ended. Other names, and other versions' work, stay.
//
// Parts that can still be resumed stay (resumable_part in
// download_part.hpp): a dead maker's download that is one becomes a kept
// part; a kept part that is not one (older than 7 days, or whose record or
// validator is gone) is removed, and of several kept parts of one archive
// only the one that holds the most bytes stays.
void remove_leftovers(const char *dir, const char *archive_name, const char *staging_subject,
                      const work_owner &self);

uint64_t random_nonce();

template <class Make>
bool create_work_name(char *path, std::size_t size, const char *dir, work_kind kind, const char *subject,
                      const work_owner &self, Make &&make) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[256];
    if (!format_work_name(name, sizeof name, kind, self, random_nonce(), subject)) break;
    if (!path_join(path, size, dir, name)) break;
    if (make(static_cast<const char *>(path))) return true;
    if (errno != EEXIST) break;
  }
  path[0] = '\0';
  return false;
}

}  // namespace zel
