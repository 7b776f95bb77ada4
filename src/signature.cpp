// Signed checksum lists: the user's keyrings, the request to the helper that
// checks a signature, and what its verdict makes of the installation.
#include "signature.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.hpp"
#include "fs.hpp"
#include "protocol.hpp"
#include "raii.hpp"
#include "release_keys.hpp"
#include "signature_verifier.hpp"
#include "testing.hpp"

namespace zel {

namespace {

namespace protocol = verifier;

// Set only by the benchmarks' seam: one more key counted among the built-in
// ones, so that a signature that can be made at will takes their path.
std::string s_extra_built_in_key;

// An unset and an empty variable both give null, so setting it to nothing leaves the built-in keys
// in use.
const char *keyring_variable() {
  const char *value = std::getenv(k_keyring_variable);
  return value && value[0] ? value : nullptr;
}

// The R/keys/*.asc files, sorted.
std::vector<std::string> user_key_files() {
  std::vector<std::string> files;
  char dir[1024];
  storage_path(dir, sizeof dir, "keys");
  dir_ptr d(opendir(dir));
  // A directory that cannot be opened counts as one without keys, not as a failure.
  if (!d) return files;
  while (dirent *e = readdir(d.get())) {
    const std::size_t len = std::strlen(e->d_name);
    // Hidden files are passed over, and the length test keeps the suffix comparison from starting
    // before the name does.
    if (len > 4 && e->d_name[0] != '.' && std::strcmp(e->d_name + len - 4, ".asc") == 0) {
      files.push_back(std::string(dir) + "/" + e->d_name);
    }
  }
  // readdir gives no fixed order. Sorting makes the index of each file, and so which bad keyring
  // is reported first, the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

// A keyring file's bytes: a regular file of at most the helper's bound.
bool read_keyring(const char *path, std::string *out) {
  unique_fd fd(open_regular(path));
  if (!fd) return false;
  out->clear();
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = read_full(fd.get(), block, sizeof block);
    if (n < 0) return false;
    out->append(block, static_cast<std::size_t>(n));
    // Tested after each block, so a file over the bound is refused at most one block past it
    // instead of being read whole.
    if (out->size() > protocol::k_keyring_limit) return false;
    // A short read marks the end of the file. A file of exactly 65536 bytes fills the first block
    // and takes a second round, with n = 0, to end here.
    if (static_cast<std::size_t>(n) < sizeof block) return true;
  }
}

// A section of the request: its header line, then its bytes.
void add_section(std::string *request, const std::string &header, std::string_view bytes) {
  *request += header;
  *request += '\n';
  // Nothing separates the bytes from the next header: the size in the header alone tells where the
  // section ends, as in "keyring 5", a newline, then five bytes. The bytes may therefore hold
  // newlines of their own.
  request->append(bytes);
}

// The built-in keys with the key IDs each holds, scanned once.
struct scanned_key {
  // A view, not a copy: the vector of these lives until the process ends, so the bytes must too.
  std::string_view bytes;
  std::vector<std::string> ids;
};
const std::vector<scanned_key> &built_in_keys() {
  // A function-local static: the first call scans each key, even when several threads arrive
  // together, and later calls share the result.
  static const std::vector<scanned_key> keys = [] {
    std::vector<scanned_key> out;
    for (std::size_t i = 0; i < k_built_in_key_count; ++i) {
      const std::string_view bytes(reinterpret_cast<const char *>(k_built_in_keys[i].data), k_built_in_keys[i].size);
      out.push_back({bytes, scan_key_ids(bytes)});
    }
    return out;
  }();
  return keys;
}

// The header reads "builtin SIZE ID ID ...", so that the helper can match a signature's issuer
// against the IDs before it parses the key.
void add_built_in_key(std::string *request, std::string_view bytes, const std::vector<std::string> &ids) {
  if (ids.empty() || ids.size() > protocol::k_key_ids_limit) return;  // nothing a signature could name
  std::string header = "builtin " + std::to_string(bytes.size());
  for (const std::string &id : ids) header += " " + id;
  add_section(request, header, bytes);
}

signature_result check_failed(std::string reason) {
  signature_result r;
  r.verdict = signature_verdict::check_failed;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

// Only the exact text "1" counts; "true", "yes" or "01" leave signatures optional.
bool signature_required() {
  const char *value = std::getenv(k_require_signature_variable);
  return value && std::strcmp(value, "1") == 0;
}

trusted_keys::trusted_keys() noexcept = default;
// Defined here, where verifier_process is a complete type: the header only declares it, and the
// unique_ptr needs the full type to delete it.
trusted_keys::~trusted_keys() = default;

// Takes effect once per object. Later calls ignore their keyrings and only tell whether the helper
// is still usable, which is why read_user_keys, prepare and verify can each call it without
// checking who came first.
bool trusted_keys::start(const std::vector<std::string> &keyrings) {
  if (phase_ != phase::idle) return phase_ == phase::started || phase_ == phase::keys_judged;
  helper_ = std::make_unique<verifier_process>();
  const std::string path = verifier_path();
  switch (helper_->start(path, &reason_)) {
    case verifier_process::start_status::started: break;
    case verifier_process::start_status::missing: phase_ = phase::missing; return false;
    case verifier_process::start_status::failed: phase_ = phase::failed; return false;
  }
  phase_ = phase::started;
  std::string request = protocol::k_request_header;
  request += '\n';
  // The order sent is the order of files_, since judge_keys turns an index in the helper's answer
  // back into a file name.
  for (const std::string &bytes : keyrings) add_section(&request, "keyring " + std::to_string(bytes.size()), bytes);
  // Sent even without keyrings: the helper's first answer, which judge_keys reads, is about the
  // keys in either case.
  request += "keys-end\n";
  // A helper that stops reading says why in its answer.
  helper_->send(request);
  return true;
}

// Reads the first of the helper's two answers, waiting for it if need be. The phase remembers the
// outcome, so a second call does not wait for an answer that was already consumed.
bool trusted_keys::judge_keys() {
  if (phase_ == phase::keys_judged) return true;
  if (phase_ != phase::started) return false;
  verifier_answer a;
  switch (helper_->answer(&a, &reason_)) {
    case verifier_process::answer_status::answered: break;
    case verifier_process::answer_status::no_openpgp:
      helper_->finish();
      phase_ = phase::no_openpgp;
      return false;
    case verifier_process::answer_status::failed:
      helper_->finish();
      phase_ = phase::failed;
      return false;
  }
  if (a.outcome == protocol::k_outcome_keys_ok) {
    phase_ = phase::keys_judged;
    return true;
  }
  // Any other outcome ends the run, as no signature can be judged after it.
  helper_->finish();
  phase_ = phase::failed;
  if (a.outcome == protocol::k_outcome_malformed) {
    char *end = nullptr;
    // The subject is the index of the refused keyring. With two files, "1" names files_[1], while
    // "2" fails the range test and "x" the end test; both then fall through to the general reason
    // below.
    const unsigned long index = std::strtoul(a.subject.c_str(), &end, 10);
    if (*end == '\0' && index < files_.size()) {
      set_error("Malformed keyring %s", files_[index].c_str());
      // An empty reason_ in phase failed means that the error is already recorded. read_user_keys
      // then keeps that message, and verify answers keyring_failed.
      reason_.clear();
      return false;
    }
  }
  reason_ = a.outcome == protocol::k_outcome_failed ? "the verifier failed: " + a.reason
                                                    : "the verifier's answer could not be read";
  return false;
}

int trusted_keys::read_user_keys() {
  files_.clear();
  // The variable's file comes first, at index 0, ahead of the sorted ones from the keys directory.
  if (const char *file = keyring_variable()) files_.push_back(file);
  for (std::string &file : user_key_files()) files_.push_back(std::move(file));
  // The helper is not started here when there is nothing to import; prepare or verify does that
  // later.
  if (files_.empty()) return 0;
  std::vector<std::string> keyrings(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    // Every file is read before the helper starts, so an unreadable one returns with the phase
    // still idle.
    if (!read_keyring(files_[i].c_str(), &keyrings[i])) {
      set_error("Cannot read keyring %s", files_[i].c_str());
      return -1;
    }
  }
  if (start(keyrings) && judge_keys()) return 0;
  // Without the helper or librnp no key can be judged, as none can be used.
  if (phase_ == phase::missing || phase_ == phase::no_openpgp) return 0;
  // Skipped when judge_keys has recorded the malformed keyring, whose message would otherwise be
  // overwritten.
  if (!reason_.empty()) set_error("Signature check failed: %s", reason_.c_str());
  return -1;
}

void trusted_keys::prepare() { start({}); }

// Uses up the helper: it sends the second half of the request, reads the second answer and ends
// the process. A later call on the same object gives check_failed with the reason set below.
signature_result trusted_keys::verify(std::string_view list, std::string_view signature, bool clearsigned) {
  signature_result result;
  start({});
  if (!judge_keys()) {
    switch (phase_) {
      case phase::missing:
        result.verdict = signature_verdict::no_verifier;
        result.reason = reason_;
        return result;
      case phase::no_openpgp:
        result.verdict = signature_verdict::no_openpgp;
        return result;
      default:
        if (reason_.empty()) {  // a keyring's failure, recorded
          result.verdict = signature_verdict::keyring_failed;
          return result;
        }
        return check_failed(reason_);
    }
  }

  std::string request;
  // The variable replaces only the built-in keys; the user's other keyrings went over in start.
  if (!keyring_variable()) {
    for (const scanned_key &key : built_in_keys()) add_built_in_key(&request, key.bytes, key.ids);
    if (!s_extra_built_in_key.empty()) {
      add_built_in_key(&request, s_extra_built_in_key, scan_key_ids(s_extra_built_in_key));
    }
  }
  add_section(&request, "list " + std::to_string(list.size()), list);
  add_section(&request,
              std::string("signature ") + (clearsigned ? "clearsigned " : "detached ") +
                  std::to_string(signature.size()),
              signature);
  helper_->send(request);
  verifier_answer a;
  // Kept apart from reason_, which is overwritten below before this one is used.
  std::string reason;
  const verifier_process::answer_status status = helper_->answer(&a, &reason);
  // The answer is already copied into a, so the process can be ended before the verdict is looked
  // at.
  helper_->finish();
  phase_ = phase::failed;  // one signature per run of the helper
  reason_ = "the verifier has ended";
  switch (status) {
    case verifier_process::answer_status::answered: break;
    case verifier_process::answer_status::no_openpgp:
      result.verdict = signature_verdict::no_openpgp;
      return result;
    case verifier_process::answer_status::failed: return check_failed(reason);
  }
  const struct {
    const char *outcome;
    signature_verdict verdict;
  } k_outcomes[] = {
      {protocol::k_outcome_good, signature_verdict::good},
      {protocol::k_outcome_bad, signature_verdict::bad},
      {protocol::k_outcome_unknown, signature_verdict::unknown_key},
      {protocol::k_outcome_revoked, signature_verdict::revoked_key},
      {protocol::k_outcome_expired, signature_verdict::expired_key},
  };
  for (const auto &o : k_outcomes) {
    if (a.outcome != o.outcome) continue;
    result.verdict = o.verdict;
    // A bad signature names no key, and its subject must be "-"; each other outcome here must name
    // one.
    const bool named = o.verdict != signature_verdict::bad;
    if (named) result.fingerprint = a.subject;
    // A fingerprint for a key the helper found; an unknown key may be
    // known by its key ID alone.
    const bool well_formed =
        !named ? a.subject == "-"
               : protocol::upper_hex(a.subject, 40) ||
                     (o.verdict == signature_verdict::unknown_key && protocol::upper_hex(a.subject, 16));
    if (well_formed) return result;
    // A known outcome with an ill-formed subject is not believed: the loop ends, and the verdict
    // set above is dropped for check_failed.
    break;
  }
  if (a.outcome == protocol::k_outcome_failed) return check_failed("the verifier failed: " + a.reason);
  return check_failed("the verifier's answer could not be read");
}

int check_list_signature(const char *version, const char *list_name, const char *list_url, const std::string *list,
                         const published_signature &signature, trusted_keys &keys, verification_record *record) {
  namespace texts = verification_texts;
  // Cuts a text that would not fit instead of overrunning the record.
  auto set_record = [record](const char *text) { std::snprintf(record->text, sizeof record->text, "%s", text); };
  // For the cases where the installation may go on without a signature check: an error if
  // signatures are required, otherwise success with the text telling what was left out.
  auto unsigned_outcome = [&](const char *text) {
    if (signature_required()) {
      set_error("No signature for %s", list_url);
      return -1;
    }
    set_record(text);
    return 0;
  };
  // Without a list a signature could vouch for nothing: none is asked for.
  if (!list) return unsigned_outcome(texts::k_no_list);
  switch (signature.status) {
    case published_signature::state::none: return unsigned_outcome(texts::k_no_signature);
    case published_signature::state::unavailable: return unsigned_outcome(texts::k_signature_unavailable);
    case published_signature::state::fetched: break;
  }

  const signature_result r = keys.verify(*list, signature.bytes, signature.clearsigned);
  char keys_dir[1024];
  storage_path(keys_dir, sizeof keys_dir, "keys");
  switch (r.verdict) {
    case signature_verdict::good:
      std::snprintf(record->text, sizeof record->text, "%s%s", texts::k_signed_prefix, r.fingerprint.c_str());
      return 0;
    case signature_verdict::bad:
      set_error("Bad signature on %s", list_url);
      return -1;
    case signature_verdict::unknown_key:
      set_error("%s of %s is signed by an unknown key %s; add its public key to %s", list_name, version,
                r.fingerprint.c_str(), keys_dir);
      return -1;
    case signature_verdict::revoked_key:
      set_error("%s of %s is signed by a revoked key %s", list_name, version, r.fingerprint.c_str());
      return -1;
    case signature_verdict::expired_key:
      set_error("%s of %s is signed by a key %s that had expired at the signature's time", list_name, version,
                r.fingerprint.c_str());
      return -1;
    case signature_verdict::no_openpgp: return unsigned_outcome(texts::k_no_openpgp);
    // Handled apart from no_openpgp so that the error can say why the helper could not be run.
    case signature_verdict::no_verifier:
      if (signature_required()) {
        set_error("No signature check possible: %s", r.reason.c_str());
        return -1;
      }
      set_record(texts::k_no_verifier);
      return 0;
    case signature_verdict::check_failed:
      set_error("Signature check failed: %s", r.reason.c_str());
      return -1;
    // The message was recorded when the keyring was refused, so none is set here.
    case signature_verdict::keyring_failed: return -1;
  }
  // Reached only by a value outside the enumeration, which stops the installation.
  return -1;
}

void testing::set_extra_built_in_key(const char *armored) { s_extra_built_in_key = armored ? armored : ""; }

}  // namespace zel
