// The tar.gz reader of an installation: ISA-L inflates the gzip member or
// members (several concatenated members are one stream), checking each
// member's CRC-32 and length; libarchive's tar reader (format tar only, no
// filters) reads the entries from the inflated stream, GNU and pax long
// names and pax path overrides included. It knows nothing of the disk.
//
// Entries it plans:
// - directories, regular files and symbolic links, with the archive's
//   permission bits (setuid, setgid and sticky dropped) and modification
//   time; the link's target as the archive gives it;
// - refused: hard links, devices, FIFOs, sockets, sparse files and every
//   other kind, names with a two-dot component, names that cannot be read.
// The progress of an entry is the share of the compressed archive consumed
// when its header was read. Damage found after the last entry (a member's
// CRC-32 or length, bytes after the last member that are no gzip member, a
// header that cannot be read) fails the last entry.
#pragma once

#include <memory>

#include "byte_stream.hpp"
#include "install_ring.hpp"

namespace zel {

// Opens the tar.gz archive at path for unpacking into version_dir, the
// archive's top directory being prefix (with its trailing "/"), and reads
// its first header. Null when the file cannot be opened, does not begin as
// gzip and tar, or there is no memory.
std::shared_ptr<block_source> open_tar_reader(const char *path, const char *version_dir, const char *prefix);


// The same for an archive that is still arriving through stream, whose
// length has been announced; the first header is read as soon as its bytes
// are there. It cannot be rewound.
std::shared_ptr<block_source> open_tar_stream_reader(std::shared_ptr<byte_stream> stream, const char *version_dir,
                                                     const char *prefix);

}  // namespace zel
