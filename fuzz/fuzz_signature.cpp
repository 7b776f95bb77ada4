// Keys and signatures as a mirror or a user could hand them over, through
// the signature helper's own code: its request reader and its librnp
// checks (verifier/session.cpp, verifier/openpgp.cpp), run over a buffer in
// place of its channel, and the library's key-ID scanner that picks the
// built-in keys it is handed.
//
// The input is a mode byte, then the rest. Mode bit 1: the rest is the
// helper's whole request, as the library's side of the channel could send
// it. Otherwise the rest is keys, a NUL byte and a signature (with no NUL,
// all of it is both), made into a request with the keys as the user's
// keyring and as a built-in key, and bit 0 telling whether the signature is
// clearsigned. Properties: every key ID is 16 upper-case hexadecimal
// digits; the helper answers at most twice, each answer a well-formed line
// within its bound whose outcome is one of the protocol's; a good verdict
// names a 40-digit fingerprint; no descriptor is left open.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "openpgp.hpp"
#include "protocol.hpp"
#include "session.hpp"
#include "signature.hpp"
#include "support.hpp"

namespace {

using namespace zel::verifier;

bool upper_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

const std::string k_list = "2a5d1b1e0b2a3f0a6c7e1c9f0f6f0e3c2b1a09f8e7d6c5b4a3928170f6e5d4c3  node-v20.11.1-win-x64.zip\n";

class buffer_source final : public byte_source {
 public:
  explicit buffer_source(std::string_view bytes) : rest_(bytes) {}
  ssize_t read(void *buf, std::size_t len) override {
    // Short reads, as a socket gives them.
    const std::size_t n = std::min({len, rest_.size(), std::size_t{4096}});
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::string_view rest_;
};

class collected_answers final : public answer_sink {
 public:
  bool write(std::string_view line) override {
    lines.emplace_back(line);
    return true;
  }
  std::vector<std::string> lines;
};

std::string section(const std::string &header, std::string_view bytes) {
  return header + "\n" + std::string(bytes);
}

void check_answer(const std::string &line) {
  ZEL_FUZZ_CHECK(line.size() <= k_answer_limit && !line.empty() && line.back() == '\n', line);
  const std::string_view prefix = k_answer_prefix;
  ZEL_FUZZ_CHECK(line.compare(0, prefix.size(), prefix) == 0, line);
  const std::string rest = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  const std::size_t a = rest.find(' ');
  ZEL_FUZZ_CHECK(a != std::string::npos, line);
  const std::size_t b = rest.find(' ', a + 1);
  ZEL_FUZZ_CHECK(b != std::string::npos, line);
  const std::string outcome = rest.substr(0, a);
  const std::string subject = rest.substr(a + 1, b - a - 1);
  static constexpr const char *k_outcomes[] = {k_outcome_keys_ok, k_outcome_malformed, k_outcome_good,
                                               k_outcome_bad,     k_outcome_unknown,   k_outcome_revoked,
                                               k_outcome_expired, k_outcome_failed};
  bool known = false;
  for (const char *o : k_outcomes) known = known || outcome == o;
  ZEL_FUZZ_CHECK(known, line);
  for (char c : rest) ZEL_FUZZ_CHECK(c >= 0x20 && c <= 0x7e, line);
  if (outcome == k_outcome_good) ZEL_FUZZ_CHECK(subject.size() == 40 && upper_hex(subject), line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const bool clearsigned = data[0] & 1;
  const bool raw_request = data[0] & 2;
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

  std::string request;
  if (raw_request) {
    request = input;
  } else {
    const std::size_t nul = input.find('\0');
    const std::string keys = nul == std::string::npos ? input : input.substr(0, nul);
    const std::string signature = nul == std::string::npos ? input : input.substr(nul + 1);
    std::string ids;
    for (const std::string &id : zel::scan_key_ids(keys)) {
      ZEL_FUZZ_CHECK(id.size() == 16 && upper_hex(id), id);
      ids += " " + id;
    }
    request = std::string(k_request_header) + "\n" + section("keyring " + std::to_string(keys.size()), keys) +
              "keys-end\n";
    if (!ids.empty()) request += section("builtin " + std::to_string(keys.size()) + ids, keys);
    request += section("list " + std::to_string(k_list.size()), k_list);
    request += section(std::string("signature ") + (clearsigned ? "clearsigned " : "detached ") +
                           std::to_string(signature.size()),
                       signature);
  }

  // The random source of librnp's first context stays open, as in the
  // helper, whose context is made once.
  static const bool warm = [] {
    openpgp warm_up;
    return warm_up.open();
  }();
  if (!warm) return 0;
  const int fds = zel_fuzz::open_fds();
  collected_answers out;
  {
    openpgp keys;
    if (!keys.open()) return 0;
    buffer_source in(request);
    run_session(in, out, keys);
  }
  ZEL_FUZZ_CHECK(out.lines.size() <= 2, std::to_string(out.lines.size()));
  for (const std::string &line : out.lines) check_answer(line);
  ZEL_FUZZ_CHECK(zel_fuzz::open_fds() == fds, "descriptors");
  return 0;
}
