// The key IDs of OpenPGP public keys, found by scanning their packets: no
// OpenPGP library parses anything here.
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "lazy_library.hpp"
#include "signature.hpp"

namespace zel {

namespace {

// libcrypto's SHA-1, for v4 fingerprints.
struct sha1_api {
  int (*digest)(const void *, size_t, unsigned char *, unsigned int *, const EVP_MD *, ENGINE *);
  const EVP_MD *(*sha1)();
};
const sha1_api *load_sha1() {
  return load_library_api<sha1_api>("libcrypto.so.3", [](sha1_api &api, symbol_binder &take) {
    take(api.digest, "EVP_Digest");
    take(api.sha1, "EVP_sha1");
  });
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The binary packets of every armored block in text, one after another;
// text itself when it holds no armor.
std::string dearmor(std::string_view text) {
  static constexpr std::string_view k_begin = "-----BEGIN PGP ";
  if (text.find(k_begin) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while ((at = text.find(k_begin, at)) != std::string_view::npos) {
    // Past the armor line and its headers, to the first empty line.
    std::size_t line = text.find('\n', at);
    while (line != std::string_view::npos) {
      const std::size_t next = text.find('\n', line + 1);
      std::string_view l = text.substr(line + 1, next == std::string_view::npos ? std::string_view::npos : next - line - 1);
      line = next;
      if (l.empty() || l == "\r") break;
    }
    if (line == std::string_view::npos) break;
    unsigned bits = 0;
    int count = 0;
    for (at = line + 1; at < text.size(); ++at) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '=' || c == '-') break;  // the checksum line or the end line
      const int v = base64_value(c);
      if (v < 0) continue;  // line breaks and white space
      bits = ((bits << 6) | static_cast<unsigned>(v)) & 0x3fff;  // at most 14 bits pending
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xff));
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> scan_key_ids(std::string_view keys) {
  std::vector<std::string> ids;
  const sha1_api *sha = load_sha1();
  if (!sha) return ids;
  const std::string binary = dearmor(keys);
  const auto *p = reinterpret_cast<const unsigned char *>(binary.data());
  const std::size_t n = binary.size();
  std::size_t at = 0;
  while (at < n) {
    const unsigned char head = p[at++];
    if (!(head & 0x80)) break;
    unsigned tag;
    std::size_t len;
    if (head & 0x40) {  // new format
      tag = head & 0x3f;
      if (at >= n) break;
      const unsigned first = p[at++];
      if (first < 192) {
        len = first;
      } else if (first < 224) {
        if (at >= n) break;
        len = ((first - 192) << 8) + p[at++] + 192;
      } else if (first == 255) {
        if (n - at < 4) break;
        len = (std::size_t{p[at]} << 24) | (std::size_t{p[at + 1]} << 16) | (std::size_t{p[at + 2]} << 8) | p[at + 3];
        at += 4;
      } else {
        break;  // partial lengths: never in keys
      }
    } else {  // old format
      tag = (head >> 2) & 0x0f;
      const unsigned kind = head & 3;
      if (kind == 3) break;  // indeterminate length
      const std::size_t bytes = std::size_t{1} << kind;
      if (n - at < bytes) break;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | p[at + i];
      at += bytes;
    }
    if (len > n - at) break;
    if ((tag == 6 || tag == 14) && len > 0 && len <= 0xffff && p[at] == 4) {
      // A v4 fingerprint: SHA-1 over 0x99, the two-byte length and the body.
      std::string hashed;
      hashed.push_back(static_cast<char>(0x99));
      hashed.push_back(static_cast<char>(len >> 8));
      hashed.push_back(static_cast<char>(len & 0xff));
      hashed.append(binary, at, len);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      if (sha->digest(hashed.data(), hashed.size(), digest, &digest_len, sha->sha1(), nullptr) == 1 &&
          digest_len == 20) {
        static constexpr char k_digits[] = "0123456789ABCDEF";
        std::string id;
        for (unsigned i = 12; i < 20; ++i) {
          id.push_back(k_digits[digest[i] >> 4]);
          id.push_back(k_digits[digest[i] & 15]);
        }
        ids.push_back(std::move(id));
      }
    }
    at += len;
  }
  return ids;
}

}  // namespace zel
