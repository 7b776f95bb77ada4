// The helper's OpenPGP work, with librnp: importing keyrings and judging a
// checksum list's signature by the trust rules of the library's header
// (src/signature.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct rnp_ffi_st;

namespace zel::verifier {

// A built-in key as the library hands it over: its bytes, parsed only when
// a signature names one of its key IDs (16 upper-case hexadecimal digits).
struct builtin_key {
  std::string bytes;
  std::vector<std::string> key_ids;
};

// What the check of one signature file says: an answer's outcome word
// (protocol.hpp) and its subject, the key named.
struct judgement {
  const char *outcome;
  std::string subject;
};

// One librnp context and the keys imported into it.
class openpgp {
 public:
  openpgp() noexcept = default;
  ~openpgp();
  openpgp(const openpgp &) = delete;
  openpgp &operator=(const openpgp &) = delete;

  // Makes the context; false when librnp cannot.
  bool open();

  // Imports the public keys in bytes; false when they cannot be read or
  // hold none.
  bool import_keys(std::string_view bytes);

  // Checks signature (detached, or clearsigned when clearsigned is true,
  // whose text must then equal list) over list with the keys imported and
  // with every built-in key that holds the issuer of one of its signatures:
  // each signature is judged against every trusted key it names, and one
  // good signature suffices.
  judgement verify(std::string_view list, std::string_view signature, bool clearsigned,
                   const std::vector<builtin_key> &builtins);

 private:
  rnp_ffi_st *ffi_ = nullptr;
};

}  // namespace zel::verifier
