// The gzip decoder of tar.gz archives: ISA-L inflates the member or members
// (several concatenated members are one stream), checking each member's
// CRC-32 and length as it ends; the input must end exactly where a member
// does.
#pragma once

#include <memory>

#include "byte_stream.hpp"

namespace zel {

// A decoder of the gzip stream in input; null when ISA-L cannot be loaded
// or there is no memory.
std::unique_ptr<byte_decoder> open_gzip_decoder(archive_input input);

}  // namespace zel
