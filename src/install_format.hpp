// Which archive of a linux-x64 release an installation downloads: the
// .tar.xz, 45 % smaller but about three times as slow to decode, or the
// .tar.gz. KESTAVOR_ZEL_ARCHIVE forces one.
#pragma once

namespace zel {

// The environment variable that forces an archive format.
inline constexpr const char k_archive_variable[] = "KESTAVOR_ZEL_ARCHIVE";

enum class archive_preference {
  automatic,  // unset, empty or "auto": whichever the link makes faster
  gz,         // "gz": the .tar.gz
  xz,         // "xz": the .tar.xz whenever the release has it
};

// Reads KESTAVOR_ZEL_ARCHIVE afresh into *out. False for any other value,
// with "Invalid KESTAVOR_ZEL_ARCHIVE: %s" recorded (the value cut to 200
// bytes).
bool read_archive_preference(archive_preference *out);

}  // namespace zel
