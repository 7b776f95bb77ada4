// The SHA-256 digest of bytes as 64 lower-case hexadecimal digits, through
// the tests' own libcrypto, for checksum lists the tests publish.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace zel_test {

inline std::string sha256_hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char k_digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += k_digits[digest[i] >> 4];
    hex += k_digits[digest[i] & 15];
  }
  return hex;
}

}  // namespace zel_test
