// Bytes that no compressor can shrink, so that an archive is as large as its
// data and a cut made in it lands where it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel_test {

// size bytes of xorshift64 output, the same for the same seed.
inline std::string noise(std::size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char &c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace zel_test
