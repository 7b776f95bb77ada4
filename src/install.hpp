// Installation from a release archive: the names under which work in
// progress lives in R/downloads, and how a later installation tells a dead
// owner's leftovers from a live process's work.
#pragma once

#include <cstddef>
#include <cstdint>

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
// without ".zip" for unpacking), made by owner; nonce keeps names of one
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

}  // namespace zel
