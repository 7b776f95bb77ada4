// The built-in keyring: the public keys of the Node.js releasers, active and
// retired, compiled into the library from data/release-keys/ (one armored
// key per file, named by its primary key's fingerprint). The bytes are only
// data until a signature is checked; nothing parses them before.
#pragma once

#include <cstddef>

namespace zel {

struct built_in_key {
  const char *fingerprint;    // the primary key's, 40 upper-case hexadecimal digits
  const unsigned char *data;  // the armored key as published
  std::size_t size;
};

extern const built_in_key k_built_in_keys[];
extern const std::size_t k_built_in_key_count;

}  // namespace zel
