// Entry names as both archive readers map them: the archive's top directory
// dropped, backslashes of the entry's part made separators, two-dot
// components refused.
#pragma once

#include <cstddef>

namespace zel {

// Where an entry named name lands: the version directory, "/" and the
// relative name, into dest. Names are taken as their first 511 bytes. The
// relative name drops prefix (the expected top directory with its "/") when
// the name begins with it, else the first component when something follows
// the first "/", else nothing. False when the relative name is empty: the
// entry is skipped. *dotdot tells whether a component of the relative name
// is "..": such an entry must not be unpacked.
bool map_entry_name(const char *name, const char *version_dir, std::size_t version_dir_len, const char *prefix,
                    std::size_t prefix_len, char (&dest)[2048], bool *dotdot);

}  // namespace zel
