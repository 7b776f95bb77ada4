// Signed checksum lists: the OpenPGP signature that a Node.js releaser
// publishes beside a release's SHASUMS256.txt, checked in process with
// librnp (loaded the first time a signature is checked) against the trusted
// keys, and the record of how an installation was verified.
//
// Trusted keys: the built-in keyring (release_keys.hpp), or in its place the
// armored public keys in the file that KESTAVOR_ZEL_KEYRING names; plus every
// R/keys/*.asc. A signature over exactly the fetched list, made by a trusted
// primary key or signing subkey that was neither revoked nor expired at the
// signature's creation time, makes the list trusted.
//
// OpenPGP choices:
// - Only document signatures count: binary (type 0x00, the detached .sig)
//   and canonical text (type 0x01, the clearsigned .asc). Any other type is
//   a bad signature.
// - Hash algorithms: SHA-224, SHA-256, SHA-384, SHA-512, SHA3-256 and
//   SHA3-512; SHA-1 only for a signature made before 2019-01-19 (releases
//   signed then by DSA keys still verify), MD5, RIPEMD-160 and SHA-1 after
//   that date never. A signature with another hash is a bad signature.
// - Expiry is judged at the signature's creation time, with the expiration
//   that the key's (or subkey's) latest self-signature gives: a key that has
//   expired since still verifies what it signed before; a subkey's
//   signature also counts as made by an expired key when its primary key
//   had expired.
// - A revoked key or subkey is not trusted, whatever the reason and date of
//   the revocation: librnp gives no verdict on the signatures of a revoked
//   key.
// - Among several signatures one good one suffices; otherwise the failure
//   reported is the first of: a bad signature, a revoked key, an expired
//   key, an unknown key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct rnp_ffi_st;

namespace zel {

// The environment variables of the trust model.
inline constexpr const char k_keyring_variable[] = "KESTAVOR_ZEL_KEYRING";
inline constexpr const char k_require_signature_variable[] = "KESTAVOR_ZEL_REQUIRE_SIGNATURE";

// The extended attribute on R/versions/V that records how the version was
// verified, set on the staging directory before the rename that publishes
// it. Its value is one line of text without a newline (verification_texts).
inline constexpr const char k_verified_attribute[] = "user.kestavor-zel.verified";

// The largest signature file that is read; a larger one counts as none.
inline constexpr std::size_t k_signature_limit = 64 * 1024;

// The texts of the record; the first is followed by the signing primary
// key's fingerprint (40 upper-case hexadecimal digits).
namespace verification_texts {
inline constexpr const char k_signed_prefix[] = "verified: SHA-256 and signature of ";
inline constexpr const char k_no_signature[] = "verified: SHA-256 only (no signature published)";
inline constexpr const char k_signature_unavailable[] = "verified: SHA-256 only (no signature could be fetched)";
inline constexpr const char k_no_openpgp[] = "verified: SHA-256 only (signature not checked: no librnp)";
inline constexpr const char k_no_list[] = "not verified: no checksum list";
inline constexpr const char k_no_libcrypto[] = "not verified: no libcrypto to check the archive";
}  // namespace verification_texts

// How one installation was verified: the text of its record, empty when
// nothing was checked at all.
struct verification_record {
  char text[96] = "";
};

// The outcome of checking one signature file against a text.
enum class signature_verdict { good, bad, unknown_key, revoked_key, expired_key, keyring_failed };
struct signature_result {
  signature_verdict verdict = signature_verdict::bad;
  std::string fingerprint;  // good: the primary key's; otherwise the key named in the message
};

// The trusted keys of one installation, held only for its length: the
// user's keys, read when the installation begins, and the built-in keys
// that a signature asks for, parsed only then. librnp is loaded when the
// user has keys or a signature is checked.
class trusted_keys {
 public:
  trusted_keys() noexcept;
  ~trusted_keys();
  trusted_keys(const trusted_keys &) = delete;
  trusted_keys &operator=(const trusted_keys &) = delete;

  // Reads the user's keys: the file KESTAVOR_ZEL_KEYRING names and every
  // R/keys/*.asc. 0 when each can be read and holds public keys (or there
  // are none, or librnp cannot be loaded); -1 with "Cannot read keyring %s"
  // or "Malformed keyring %s" naming the first that cannot.
  int read_user_keys();

  // Checks signature (armored or binary; clearsigned when clearsigned is
  // true, whose text must then equal list) over list. The built-in keys
  // (unless KESTAVOR_ZEL_KEYRING replaces them) are parsed only for a
  // signature that no user key made, and only those that hold its issuer.
  // keyring_failed has recorded its message; the others record nothing.
  signature_result verify(std::string_view list, std::string_view signature, bool clearsigned);

 private:
  // Makes the context and imports the user's keys into it, once; when not
  // for_signature, only if the user has keys. False when they cannot be
  // used (recorded); true otherwise, with no context when librnp cannot be
  // loaded.
  bool open(bool for_signature);

  rnp_ffi_st *ffi_ = nullptr;
};

// The signature step of an installation of version, after its checksum
// list was asked for at list_url, with the installation's keys. list is the
// list's text when one was published, null otherwise. With a list,
// SHASUMS256.txt.sig is fetched, and SHASUMS256.txt.asc when that is 404
// (each at most k_signature_limit bytes), and a signature found is checked
// against list. 0 when the installation goes on, with record set; -1 with
// the failure recorded:
//   "Bad signature on %s" (list_url): a signature that does not verify, of
//   a type or hash not accepted, or a clearsigned text other than list;
//   "SHASUMS256.txt of %s is signed by an unknown key %s; add its public key
//   to %s" (the version, the signer's fingerprint or else key ID, R/keys);
//   "SHASUMS256.txt of %s is signed by a revoked key %s";
//   "SHASUMS256.txt of %s is signed by a key %s that had expired at the
//   signature's time";
//   "No signature for %s" (list_url) when KESTAVOR_ZEL_REQUIRE_SIGNATURE=1
//   and no list, no signature or no librnp is there;
//   and the keyring messages of trusted_keys::read_user_keys.
int check_list_signature(const char *version, const char *list_url, const std::string *list, trusted_keys &keys,
                         verification_record *record);

// Whether KESTAVOR_ZEL_REQUIRE_SIGNATURE is 1.
bool signature_required();

// The key IDs (16 upper-case hexadecimal digits) of every v4 primary key
// and subkey in keys (armored or binary OpenPGP public keys), in order;
// whatever cannot be read ends the scan. Used to pick, of the built-in keys,
// those that can have made a signature before librnp parses any.
std::vector<std::string> scan_key_ids(std::string_view keys);

// Whether librnp can be loaded (and kept from writing to the process's
// standard streams).
bool openpgp_available();

// The primary key fingerprints of every key that the armored or binary
// public keys in keys hold, in order; empty when librnp cannot be loaded or
// the keys cannot be imported.
std::string primary_fingerprints(std::string_view keys);

}  // namespace zel
