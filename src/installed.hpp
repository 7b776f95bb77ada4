// Installed versions: the paths and the test that activation, installation
// and removal share.
#pragma once

#include <cstddef>

namespace zel {

// R/versions/<version> into out, cut at the buffer's end.
void version_dir_path(char *out, std::size_t size, const char *version);

// A version names exactly one entry directly under R/versions, so a text
// holding "/" names none and must never reach the file system as a path.
bool names_one_entry(const char *version);

// The installed test: path, followed through symbolic links, exists and its
// mode carries the directory bit S_IFDIR. Only that bit is looked at, so the
// type codes that contain it (sockets, block devices) pass as well.
bool passes_installed_test(const char *path);

}  // namespace zel
