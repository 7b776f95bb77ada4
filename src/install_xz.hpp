// The xz decoder of tar.xz archives: liblzma's stream decoder, loaded the
// first time an xz archive is read, over the stream or streams of the
// input (concatenated streams and the padding between them, as xz writes
// and reads them), each block's integrity check verified. A stream whose
// headers ask for more than k_xz_memory_limit to decode is refused before
// anything is allocated for it.
#pragma once

#include <cstdint>
#include <memory>

#include "byte_stream.hpp"

namespace zel {

// The most the decoder may use: the release archives' 64 MiB dictionary
// and room to spare.
inline constexpr uint64_t k_xz_memory_limit = 128u << 20;

// A decoder of the xz stream in input; null when liblzma cannot be loaded
// or there is no memory.
std::unique_ptr<byte_decoder> open_xz_decoder(archive_input input);

// What the xz decoders of this process have decoded, in all: the compressed
// bytes consumed and the processor time that took, so that an installation
// can tell how fast this machine decodes xz.
struct xz_decode_tally {
  uint64_t bytes = 0;
  double seconds = 0;
};
xz_decode_tally xz_decoded();

}  // namespace zel
