// The ZIP reader of an installation: plans every entry from the central
// directory, then delivers each file entry's data inflated by ISA-L and
// checked against its size and CRC-32. It knows nothing of the disk.
#pragma once

#include <memory>

#include "install_ring.hpp"

namespace zel {

// Opens the ZIP archive at path for unpacking into version_dir, the
// archive's top directory being prefix (with its trailing "/"). Null when
// the file cannot be opened or read as a ZIP archive, or there is no memory.
std::shared_ptr<block_source> open_zip_reader(const char *path, const char *version_dir, const char *prefix);

}  // namespace zel
