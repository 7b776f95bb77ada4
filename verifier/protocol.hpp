// The conversation between the library and zel-verifier, its helper that
// checks OpenPGP signatures in a process of its own. Both sides include this
// header; nothing else is shared.
//
// The helper's descriptors: 0, 1 and 2 are /dev/null, 3 is its end of a
// stream socket pair, and nothing else is open. It reads the request from 3
// and writes its answers there.
//
// The request, in order:
//   zel-verifier-request 1\n
//   keyring LENGTH\n BYTES          zero or more: the user's keyring files
//   keys-end\n
// The helper imports each keyring and answers line 1 (keys-ok, or
// malformed-keyring with the index of the first keyring that holds no
// public key). Then:
//   builtin LENGTH KEYID [KEYID...]\n BYTES   zero or more: built-in keys, each
//                                   with the key IDs it holds; parsed only
//                                   when a signature's issuer is among them
//   list LENGTH\n BYTES             the checksum list
//   signature detached|clearsigned LENGTH\n BYTES
// and the helper answers line 2 and ends. At end of input at any point it
// ends without answering.
//
// An answer is one line, at most k_answer_limit bytes with its newline:
//   zel-verdict 1 OUTCOME SUBJECT REASON\n
// OUTCOME is one of the k_outcome_* words; SUBJECT a key's fingerprint (40
// upper-case hexadecimal digits) or key ID (16), a keyring's index for
// malformed-keyring, or "-"; REASON printable ASCII words, "-" when there is
// nothing to say. Anything else, a line cut short, or no line at all is no
// answer.
#pragma once

#include <cstddef>
#include <string_view>

namespace zel::verifier {

inline constexpr char k_request_header[] = "zel-verifier-request 1";
inline constexpr char k_answer_prefix[] = "zel-verdict 1 ";

// The helper's request descriptor, and the file name of the helper.
inline constexpr int k_channel_fd = 3;
inline constexpr char k_program_name[] = "zel-verifier";

inline constexpr char k_outcome_keys_ok[] = "keys-ok";
inline constexpr char k_outcome_malformed[] = "malformed-keyring";
inline constexpr char k_outcome_good[] = "good";
inline constexpr char k_outcome_bad[] = "bad";
inline constexpr char k_outcome_unknown[] = "unknown-key";
inline constexpr char k_outcome_revoked[] = "revoked-key";
inline constexpr char k_outcome_expired[] = "expired-key";
inline constexpr char k_outcome_failed[] = "failed";

// Bounds of what the helper reads; a section over its bound fails the
// request ("failed" with the reason k_reason_over_limit) before its bytes
// are read.
inline constexpr std::size_t k_header_limit = 256;               // a section's header line
inline constexpr std::size_t k_keyring_limit = 16 << 20;         // one keyring file
inline constexpr std::size_t k_builtin_limit = 1 << 20;          // one built-in key
inline constexpr std::size_t k_list_limit = 1 << 20;             // the checksum list
inline constexpr std::size_t k_signature_limit = 64 * 1024;      // the signature
inline constexpr std::size_t k_request_limit = 64 << 20;         // everything together
inline constexpr std::size_t k_key_ids_limit = 14;               // key IDs of one built-in key
inline constexpr std::size_t k_answer_limit = 256;               // one answer line

// A built-in key's header names its length and each key ID (16 hex digits
// after a blank): the most IDs allowed fit the header line with the longest
// length, so that the library passes over a key the helper could not take.
static_assert(sizeof "builtin 1048576" - 1 + k_key_ids_limit * 17 + 1 < k_header_limit);
static_assert(k_builtin_limit < 10000000);

// Whether text is length upper-case hexadecimal digits: a key ID (16) or a
// fingerprint (40) as both sides write them.
constexpr bool upper_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

inline constexpr char k_reason_over_limit[] = "input over its limit";
inline constexpr char k_reason_bad_request[] = "malformed request";
inline constexpr char k_reason_no_memory[] = "out of memory";

}  // namespace zel::verifier
