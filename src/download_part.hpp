// Kept parts of archive downloads: what arrived of an archive before its
// download ended early (a failure, a callback that stopped it, a killed
// process), kept under a temporary name in R/downloads so that the next
// installation of that version continues it with Range and If-Range. The
// record that goes with the file names what it is the start of.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>

#include "download_resume.hpp"

namespace zel {

// The extended attribute on a part that holds its record, set by the
// downloader when a 200 that can be resumed begins the file.
inline constexpr const char k_part_attribute[] = "user.kestavor-zel.part";

// A part older than this (by its last modification) is no longer resumed.
inline constexpr std::time_t k_part_max_age_s = 7 * 24 * 3600;

// What a part is the start of: the URL its 200 came from, that response's
// validator (download_resume.hpp) and announced length, and how many of its
// bytes had been written (and, when the download ended in the process,
// synced) when the record was last set. A resume goes by what the file
// really holds: a power cut may lose a tail that was never synced.
struct part_record {
  char url[512] = "";
  char validator[k_max_validator + 1] = "";
  long long total = -1;
  long long written = 0;
  unsigned long long boot = 0;  // the boot it was written under (work_owner::boot); set by write_part_record
};

// Sets rec on the open file fd, with the given boot (rec.boot is not read);
// false when it cannot be kept (a file system without extended attributes
// keeps no part). A download reads its boot once (current_boot()) for
// every record it sets.
bool write_part_record(int fd, const part_record &rec, unsigned long long boot) noexcept;
// The same with the current boot.
bool write_part_record(int fd, const part_record &rec) noexcept;

// Reads the record of the open file fd; false when there is none or it is
// malformed (no URL, no validator, no length, written beyond the length).
bool read_part_record(int fd, part_record *rec) noexcept;

// Whether the open regular file fd (st its status) is a part that can still
// be resumed: its record can be read, it holds no more than the announced
// length, and it was modified less than k_part_max_age_s ago by
// part_clock(). rec, when given, receives the record.
bool resumable_part(int fd, const struct stat &st, part_record *rec = nullptr) noexcept;

// The time by which parts age: time(nullptr), unless a test set another.
std::time_t part_clock() noexcept;

}  // namespace zel
