// Judging a signature with librnp. librnp's own reports go to the helper's
// standard error, which is /dev/null.
#include "openpgp.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "protocol.hpp"

namespace zel::verifier {

namespace {

// Owners of librnp's handles.
template <auto Destroy>
struct destroyer {
  template <class T>
  void operator()(T *p) const noexcept {
    Destroy(p);
  }
};
using input_ptr = std::unique_ptr<rnp_input_st, destroyer<rnp_input_destroy>>;
using output_ptr = std::unique_ptr<rnp_output_st, destroyer<rnp_output_destroy>>;
using verify_ptr = std::unique_ptr<rnp_op_verify_st, destroyer<rnp_op_verify_destroy>>;
using key_ptr = std::unique_ptr<rnp_key_handle_st, destroyer<rnp_key_handle_destroy>>;
using signature_ptr = std::unique_ptr<rnp_signature_handle_st, destroyer<rnp_signature_handle_destroy>>;
using text_ptr = std::unique_ptr<char, destroyer<rnp_buffer_destroy>>;

// A text that librnp returns through an out parameter, owned.
template <class Handle>
std::string take_text(rnp_result_t (*get)(Handle, char **), Handle h) {
  char *raw = nullptr;
  if (get(h, &raw) != RNP_SUCCESS) return {};
  text_ptr owned(raw);
  return raw ? std::string(raw) : std::string();
}

input_ptr memory_input(std::string_view bytes) {
  rnp_input_t raw = nullptr;
  if (rnp_input_from_memory(&raw, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), false) !=
      RNP_SUCCESS) {
    return nullptr;
  }
  return input_ptr(raw);
}

// ---- Judging one signature ---------------------------------------------------

// A signature that releases made before this date with SHA-1 still counts.
constexpr uint32_t k_sha1_cutoff = 1547856000;  // 2019-01-19

bool accepted_hash(const std::string &hash, uint32_t created) {
  static constexpr const char *k_accepted[] = {"SHA224", "SHA256", "SHA384", "SHA512", "SHA3-256", "SHA3-512"};
  for (const char *name : k_accepted) {
    if (hash == name) return true;
  }
  return hash == "SHA1" && created < k_sha1_cutoff;
}

// The outcomes from best to worst: among several signatures the best one's
// counts.
constexpr const char *k_ranked[] = {k_outcome_good, k_outcome_bad, k_outcome_revoked, k_outcome_expired,
                                    k_outcome_unknown};
int rank(const char *outcome) {
  for (int i = 0; i < static_cast<int>(std::size(k_ranked)); ++i) {
    if (std::strcmp(k_ranked[i], outcome) == 0) return i;
  }
  return static_cast<int>(std::size(k_ranked));
}

bool expired_at(rnp_key_handle_t key, uint32_t when) {
  uint32_t created = 0;
  uint32_t expiration = 0;
  if (rnp_key_get_creation(key, &created) != RNP_SUCCESS || rnp_key_get_expiration(key, &expiration) != RNP_SUCCESS) {
    return true;
  }
  return expiration != 0 && std::uint64_t{created} + expiration <= when;
}

bool revoked(rnp_key_handle_t key) {
  bool r = true;
  return rnp_key_is_revoked(key, &r) != RNP_SUCCESS || r;
}

// The key IDs a signature names as its issuer: its issuer key ID and the
// last 16 digits of its issuer fingerprint, where it has them.
void add_issuers(rnp_signature_handle_t handle, std::vector<std::string> *issuers) {
  const std::string id = take_text(rnp_signature_get_keyid, handle);
  const std::string fpr = take_text(rnp_signature_get_key_fprint, handle);
  if (id.size() == 16) issuers->push_back(id);
  if (fpr.size() == 40) issuers->push_back(fpr.substr(24));
}

judgement judge(rnp_ffi_t ffi, rnp_op_verify_signature_t sig, std::vector<std::string> *issuers) {
  judgement out{k_outcome_bad, {}};
  const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
  rnp_signature_handle_t raw_handle = nullptr;
  if (rnp_op_verify_signature_get_handle(sig, &raw_handle) != RNP_SUCCESS || !raw_handle) return out;
  signature_ptr handle(raw_handle);
  if (issuers) add_issuers(raw_handle, issuers);
  const std::string type = take_text(rnp_signature_get_type, raw_handle);
  const std::string hash = take_text(rnp_signature_get_hash_alg, raw_handle);
  uint32_t created = 0;
  rnp_signature_get_creation(raw_handle, &created);
  if ((type != "binary" && type != "text") || !accepted_hash(hash, created)) return out;

  rnp_key_handle_t raw_key = nullptr;
  if (rnp_op_verify_signature_get_key(sig, &raw_key) != RNP_SUCCESS || !raw_key) {
    out.outcome = k_outcome_unknown;
    out.subject = take_text(rnp_signature_get_key_fprint, raw_handle);
    if (out.subject.empty()) out.subject = take_text(rnp_signature_get_keyid, raw_handle);
    return out;
  }
  key_ptr key(raw_key);
  bool sub = false;
  rnp_key_is_sub(raw_key, &sub);
  key_ptr primary;
  if (sub) {
    const std::string primary_fpr = take_text(rnp_key_get_primary_fprint, raw_key);
    rnp_key_handle_t raw_primary = nullptr;
    if (primary_fpr.empty() || rnp_locate_key(ffi, "fingerprint", primary_fpr.c_str(), &raw_primary) != RNP_SUCCESS ||
        !raw_primary) {
      return out;  // a subkey without its primary key binds to nothing
    }
    primary.reset(raw_primary);
  }
  rnp_key_handle_t owner = sub ? primary.get() : raw_key;
  for (rnp_key_handle_t k : {raw_key, owner}) {
    if (revoked(k)) return {k_outcome_revoked, take_text(rnp_key_get_fprint, k)};
  }
  for (rnp_key_handle_t k : {raw_key, owner}) {
    if (expired_at(k, created)) return {k_outcome_expired, take_text(rnp_key_get_fprint, k)};
  }
  bool signs = false;
  if (status != RNP_SUCCESS || rnp_key_allows_usage(raw_key, "sign", &signs) != RNP_SUCCESS || !signs) {
    return out;  // bad
  }
  return {k_outcome_good, take_text(rnp_key_get_fprint, owner)};
}

// One verification of signature over list with the keys in ffi; issuers,
// when given, collects the key IDs that its signatures name.
judgement run_verification(rnp_ffi_t ffi, std::string_view list, std::string_view signature, bool clearsigned,
                           std::vector<std::string> *issuers) {
  const judgement failed{k_outcome_bad, {}};
  input_ptr data = memory_input(clearsigned ? signature : list);
  if (!data) return failed;
  input_ptr detached;
  output_ptr text;
  rnp_op_verify_t raw_op = nullptr;
  if (clearsigned) {
    rnp_output_t raw_out = nullptr;
    if (rnp_output_to_memory(&raw_out, list.size() + 1) != RNP_SUCCESS) return failed;
    text.reset(raw_out);
    if (rnp_op_verify_create(&raw_op, ffi, data.get(), raw_out) != RNP_SUCCESS) return failed;
  } else {
    detached = memory_input(signature);
    if (!detached || rnp_op_verify_detached_create(&raw_op, ffi, data.get(), detached.get()) != RNP_SUCCESS) {
      return failed;
    }
  }
  verify_ptr op(raw_op);
  rnp_op_verify_execute(raw_op);  // each signature's status tells
  if (clearsigned) {
    uint8_t *buf = nullptr;
    size_t len = 0;
    if (rnp_output_memory_get_buf(text.get(), &buf, &len, false) != RNP_SUCCESS ||
        std::string_view(reinterpret_cast<const char *>(buf), len) != list) {
      return failed;  // the text signed is not the list fetched
    }
  }
  size_t count = 0;
  rnp_op_verify_get_signature_count(raw_op, &count);
  judgement result = failed;
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(raw_op, i, &sig) != RNP_SUCCESS) continue;
    judgement j = judge(ffi, sig, issuers);
    if (!any || rank(j.outcome) < rank(result.outcome)) result = std::move(j);
    any = true;
  }
  return any ? result : failed;
}

}  // namespace

openpgp::~openpgp() {
  if (ffi_) rnp_ffi_destroy(ffi_);
}

bool openpgp::open() {
  if (ffi_) return true;
  return rnp_ffi_create(&ffi_, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG) == RNP_SUCCESS && ffi_;
}

bool openpgp::import_keys(std::string_view bytes) {
  input_ptr in = memory_input(bytes);
  if (!in) return false;
  char *raw = nullptr;
  if (rnp_import_keys(ffi_, in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, &raw) != RNP_SUCCESS) return false;
  text_ptr report(raw);
  // The report of what was imported names every key, new or known.
  return raw && std::strstr(raw, "\"fingerprint\"") != nullptr;
}

judgement openpgp::verify(std::string_view list, std::string_view signature, bool clearsigned,
                          const std::vector<builtin_key> &builtins) {
  std::vector<std::string> issuers;
  judgement result = run_verification(ffi_, list, signature, clearsigned, &issuers);
  if (result.outcome == k_outcome_good) return result;
  // Every built-in key that a signature names joins the keys, and the
  // signatures are judged again: a signature by another key, whatever its
  // verdict, hides none by a built-in key.
  bool imported = false;
  for (const builtin_key &key : builtins) {
    const bool named = std::any_of(key.key_ids.begin(), key.key_ids.end(), [&](const std::string &id) {
      return std::find(issuers.begin(), issuers.end(), id) != issuers.end();
    });
    if (named && import_keys(key.bytes)) imported = true;
  }
  if (imported) result = run_verification(ffi_, list, signature, clearsigned, nullptr);
  return result;
}

}  // namespace zel::verifier
