// Signed checksum lists: the OpenPGP signature that a Node.js releaser
// publishes beside a release's SHASUMS256.txt, checked against the trusted
// keys by zel-verifier, a helper program of the library's own that parses
// the signature and the keys with librnp in a process of its own
// (signature_verifier.hpp), and the record of how an installation was
// verified. The library itself never loads librnp.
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
// - Each signature is judged against every trusted key its issuer names,
//   built-in and the user's alike (two copies of one key count as one, with
//   the self-signatures of both). Among several signatures one good one
//   suffices; otherwise the failure reported is the first of: a bad
//   signature, a revoked key, an expired key, an unknown key.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

class verifier_process;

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
inline constexpr const char k_no_verifier[] = "verified: SHA-256 only (signature not checked: no verifier)";
inline constexpr const char k_no_list[] = "not verified: no checksum list";
inline constexpr const char k_no_libcrypto[] = "not verified: no libcrypto to check the archive";
// Added to a kept archive's record when it stands for a checksum list that
// cannot be had.
inline constexpr const char k_checked_when_downloaded[] = ", checked when downloaded";
}  // namespace verification_texts

// How one installation was verified: the text of its record, empty when
// nothing was checked at all.
struct verification_record {
  char text[160] = "";
};

// The outcome of checking one signature file against a text.
enum class signature_verdict {
  good,
  bad,
  unknown_key,
  revoked_key,
  expired_key,
  keyring_failed,  // a keyring of the user's cannot be used (recorded)
  no_verifier,     // the helper cannot be run
  no_openpgp,      // the helper cannot load librnp
  check_failed,    // the helper timed out, ended or answered nothing usable
};
struct signature_result {
  signature_verdict verdict = signature_verdict::bad;
  std::string fingerprint;  // good: the primary key's; otherwise the key named in the message
  std::string reason;       // no_verifier and check_failed: why
};

// What asking for a list's signature gave.
struct published_signature {
  enum class state { none, unavailable, fetched };
  state status = state::none;  // none: both 404
  std::string bytes;           // fetched: the signature file
  bool clearsigned = false;    // fetched: the .asc, the list clearsigned
};

// The trusted keys of one installation, held only for its length, and the
// helper that judges them: the user's keys are read when the installation
// begins, and handed to the helper then if there are any; the built-in keys
// are handed over with a signature, and parsed only when it names them. The
// helper ends, at the latest, with the object.
class trusted_keys {
 public:
  trusted_keys() noexcept;
  ~trusted_keys();
  trusted_keys(const trusted_keys &) = delete;
  trusted_keys &operator=(const trusted_keys &) = delete;

  // Reads the user's keys: the file KESTAVOR_ZEL_KEYRING names and every
  // R/keys/*.asc (regular files of at most 16 MiB). With any, starts the
  // helper and has it import them. 0 when each can be read and holds public
  // keys (or there are none, or the helper or librnp cannot be had); -1
  // with "Cannot read keyring %s" or "Malformed keyring %s" naming the
  // first that cannot, or "Signature check failed: %s" when the helper
  // cannot judge them.
  int read_user_keys();

  // Starts the helper, if it is not running yet, so that it loads while the
  // checksum list and its signature are fetched.
  void prepare();

  // Checks signature (armored or binary; clearsigned when clearsigned is
  // true, whose text must then equal list) over list. The built-in keys
  // (unless KESTAVOR_ZEL_KEYRING replaces them) are handed to the helper
  // with their key IDs and parsed there only when a signature names one.
  // keyring_failed has recorded its message; the others record nothing.
  signature_result verify(std::string_view list, std::string_view signature, bool clearsigned);

 private:
  enum class phase { idle, started, keys_judged, missing, no_openpgp, failed };
  // Starts the helper and hands it keyrings; false when it cannot be had
  // (phase_ and reason_ tell).
  bool start(const std::vector<std::string> &keyrings);
  // Reads the helper's word on the user's keys.
  bool judge_keys();

  std::unique_ptr<verifier_process> helper_;
  std::vector<std::string> files_;  // the user's keyring files, by index
  phase phase_ = phase::idle;
  std::string reason_;
};

// The signature step of an installation of version, after its checksum
// list list_name was asked for at list_url and its signature as
// published, with the installation's keys. list is the list's text when
// one was published, null otherwise. 0 when the installation goes on, with
// record set; -1 with the failure recorded:
//   "Bad signature on %s" (list_url): a signature that does not verify, of
//   a type or hash not accepted, or a clearsigned text other than list;
//   "SHASUMS256.txt of %s is signed by an unknown key %s; add its public key
//   to %s" (the version, the signer's fingerprint or else key ID, R/keys);
//   "SHASUMS256.txt of %s is signed by a revoked key %s";
//   "SHASUMS256.txt of %s is signed by a key %s that had expired at the
//   signature's time";
//   "No signature for %s" (list_url) when KESTAVOR_ZEL_REQUIRE_SIGNATURE=1
//   and no list, no signature or no librnp is there;
//   "No signature check possible: %s" (why) when
//   KESTAVOR_ZEL_REQUIRE_SIGNATURE=1 and the helper cannot be run;
//   "Signature check failed: %s" (why) when the helper does not judge the
//   signature: it timed out (and was killed), ended without a verdict, or
//   refused its input;
//   and the keyring messages of trusted_keys::read_user_keys.
int check_list_signature(const char *version, const char *list_name, const char *list_url, const std::string *list,
                         const published_signature &signature, trusted_keys &keys, verification_record *record);

// Whether KESTAVOR_ZEL_REQUIRE_SIGNATURE is 1.
bool signature_required();

// The key IDs (16 upper-case hexadecimal digits) of every v4 primary key
// and subkey in keys (armored or binary OpenPGP public keys), in order;
// whatever cannot be read ends the scan. It only scans bytes: it picks, of
// the built-in keys, those that can have made a signature, and the helper
// parses only those.
std::vector<std::string> scan_key_ids(std::string_view keys);

}  // namespace zel
