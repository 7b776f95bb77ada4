// Keys and signatures as a mirror or a user could hand them over: armored or
// binary OpenPGP keys and a detached or clearsigned signature, through the
// key-ID scanner that picks built-in keys and through a whole check of a
// checksum list's signature with the keys as the user's keyring.
//
// The input is a mode byte, then the keys, a NUL byte and the signature
// (with no NUL, all of it is both). Mode bit 0: the signature is
// clearsigned. Properties: every key ID is 16 upper-case hexadecimal digits;
// a check with keys that do not load fails naming the keyring and no other
// verdict; a good verdict names a 40-digit fingerprint; no descriptor is
// left open.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core.hpp"
#include "kestavor-zel.h"
#include "signature.hpp"
#include "support.hpp"

namespace {

bool upper_hex(const std::string &s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

const std::string k_list = "2a5d1b1e0b2a3f0a6c7e1c9f0f6f0e3c2b1a09f8e7d6c5b4a3928170f6e5d4c3  node-v20.11.1-win-x64.zip\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const bool clearsigned = data[0] & 1;
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::size_t nul = input.find('\0');
  const std::string keys = nul == std::string::npos ? input : input.substr(0, nul);
  const std::string signature = nul == std::string::npos ? input : input.substr(nul + 1);

  for (const std::string &id : zel::scan_key_ids(keys)) {
    ZEL_FUZZ_CHECK(id.size() == 16 && upper_hex(id), id);
  }

  static const std::string root = zel_fuzz::scratch_dir() + "/root";
  static const std::string keyring = zel_fuzz::scratch_dir() + "/keyring";
  static const bool ready = [] {
    zel_init(root.c_str());
    setenv(zel::k_keyring_variable, keyring.c_str(), 1);
    if (!zel::openpgp_available()) return false;
    // librnp's random source is opened once, by the first check.
    zel::trusted_keys warm_up;
    warm_up.verify("", "", false);
    return true;
  }();
  if (!ready) return 0;
  zel_fuzz::write_bytes(keyring, reinterpret_cast<const uint8_t *>(keys.data()), keys.size());
  const int fds = zel_fuzz::open_fds();
  zel::signature_result r;
  {
    zel::trusted_keys trusted;
    r = trusted.verify(k_list, signature, clearsigned);
  }
  ZEL_FUZZ_CHECK(zel_fuzz::open_fds() == fds, "descriptors");
  if (r.verdict == zel::signature_verdict::keyring_failed) {
    ZEL_FUZZ_CHECK(std::strstr(zel_last_error(), keyring.c_str()) != nullptr, zel_last_error());
  }
  if (r.verdict == zel::signature_verdict::good) {
    ZEL_FUZZ_CHECK(r.fingerprint.size() == 40 && upper_hex(r.fingerprint), r.fingerprint);
  }
  return 0;
}
