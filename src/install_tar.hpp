// The tar reader of an installation: libarchive's tar reader (format tar
// only, no filters) reads the entries from the output of the archive's
// decoder (install_gzip.hpp for .tar.gz, install_xz.hpp for .tar.xz), GNU
// and pax long names and pax path overrides included. It knows nothing of
// the disk.
//
// Entries it plans:
// - directories, regular files and symbolic links, with the archive's
//   permission bits (setuid, setgid and sticky dropped) and modification
//   time; the link's target as the archive gives it;
// - refused: hard links, devices, FIFOs, sockets, sparse files and every
//   other kind, names with a two-dot component, names that cannot be read.
// The progress of an entry is the share of the compressed archive consumed
// when its header was read. Damage found after the last entry (a gzip
// member's CRC-32 or length, an xz block's check, bytes after the last
// member or stream that begin none, a header that cannot be read) fails the
// last entry.
#pragma once

#include <memory>

#include "byte_stream.hpp"
#include "install_ring.hpp"

namespace zel {

// How a tar archive is compressed.
enum class tar_compression { gzip, xz };

// Why an archive could not be opened, beyond not being readable: a clause
// that its message carries ("its xz stream needs ..."), or empty.
struct open_failure {
  char why[128] = "";
};

// Opens the tar archive at path for unpacking into version_dir, the
// archive's top directory being prefix (with its trailing "/"), and reads
// its first header. Null when the file cannot be opened, does not begin as
// the compression and tar, or there is no memory; failure, when given,
// then says why when there is more to say.
std::shared_ptr<block_source> open_tar_reader(const char *path, tar_compression compression, const char *version_dir,
                                              const char *prefix, open_failure *failure = nullptr);

// The same for an archive that is still arriving through stream, whose
// length has been announced; the first header is read as soon as its bytes
// are there. It cannot be rewound.
std::shared_ptr<block_source> open_tar_stream_reader(std::shared_ptr<byte_stream> stream, tar_compression compression,
                                                     const char *version_dir, const char *prefix,
                                                     open_failure *failure = nullptr);

// Records "Failed to open archive: <archive>", with failure's clause in
// parentheses after it when there is one.
void record_open_failure(const char *archive, const open_failure &failure);

}  // namespace zel
