// SHA-256 digests of release archives and the checksum lists they are
// checked against.
#include "sums.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "core.hpp"
#include "download.hpp"
#include "fs.hpp"
#include "lazy_library.hpp"
#include "masked_thread.hpp"
#include "protocol.hpp"
#include "raii.hpp"
#include "release_url.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the benchmarks' seam.
bool s_verification = true;

// libcrypto's digest interface, loaded the first time a digest is needed:
// processes that never download do not pay for loading it.
struct crypto_api {
  EVP_MD_CTX *(*md_ctx_new)();
  void (*md_ctx_free)(EVP_MD_CTX *);
  const EVP_MD *(*sha256)();
  int (*digest_init_ex)(EVP_MD_CTX *, const EVP_MD *, ENGINE *);
  int (*digest_update)(EVP_MD_CTX *, const void *, std::size_t);
  int (*digest_final_ex)(EVP_MD_CTX *, unsigned char *, unsigned int *);
};

// Null when libcrypto cannot be loaded; a later call tries again.
const crypto_api *load_crypto() {
  return load_library_api<crypto_api>("libcrypto.so.3", [](crypto_api &api, symbol_binder &take) {
    take(api.md_ctx_new, "EVP_MD_CTX_new");
    take(api.md_ctx_free, "EVP_MD_CTX_free");
    take(api.sha256, "EVP_sha256");
    take(api.digest_init_ex, "EVP_DigestInit_ex");
    take(api.digest_update, "EVP_DigestUpdate");
    take(api.digest_final_ex, "EVP_DigestFinal_ex");
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- SHA-256 ---------------------------------------------------------------

sha256::~sha256() {
  // A context exists only once libcrypto has been loaded.
  if (ctx_) load_crypto()->md_ctx_free(ctx_);
}

bool sha256::start() noexcept {
  const crypto_api *api = load_crypto();
  if (!api || ctx_) return false;
  ctx_ = api->md_ctx_new();
  if (!ctx_) return false;
  failed_ = api->digest_init_ex(ctx_, api->sha256(), nullptr) != 1;
  return !failed_;
}

void sha256::update(const void *data, std::size_t len) noexcept {
  if (!ctx_ || failed_ || len == 0) return;
  failed_ = load_crypto()->digest_update(ctx_, data, len) != 1;
}

bool sha256::finish(char (&hex)[65]) noexcept {
  unsigned char digest[32];
  unsigned int len = 0;
  if (!ctx_ || failed_ || load_crypto()->digest_final_ex(ctx_, digest, &len) != 1 || len != sizeof digest) {
    failed_ = true;
    return false;
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    hex[2 * i] = k_digits[digest[i] >> 4];
    hex[2 * i + 1] = k_digits[digest[i] & 15];
  }
  hex[64] = '\0';
  failed_ = true;  // a context is finished once
  return true;
}

// ---- SHA-256 on a thread of its own ----------------------------------------

namespace {
// 512 KiB in all: a streamed installation keeps this ring beside its
// unpacking, and hashing keeps pace with the network in much less (the ZIP
// archive's verification measured +3.5 % with it, as with 2 MiB).
constexpr std::size_t k_pipe_blocks = 4;
constexpr std::size_t k_pipe_block_size = 128 * 1024;
}  // namespace

struct sha256_pipe::state {
  struct slot {
    unsigned char *data;
    std::size_t len;
  };
  std::unique_ptr<unsigned char[]> memory;
  slot slots[k_pipe_blocks] = {};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable filled;  // the hashing thread waits here for a block
  std::condition_variable freed;   // the feeder waits here for room
  std::size_t head = 0;            // the next block to hash
  std::size_t count = 0;           // blocks handed over and not yet hashed
  std::size_t fill = 0;            // the block the feeder fills, not handed over
  bool closed = false;
  bool hasher_waiting = false;
  bool feeder_waiting = false;
  sha256 digest;  // the hashing thread's, so that it lives on the heap too

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (count == 0 && !closed) {
        hasher_waiting = true;
        filled.wait(lock);
        hasher_waiting = false;
      }
      if (count == 0) break;  // closed, and every block hashed
      slot &s = slots[head];
      lock.unlock();
      digest.update(s.data, s.len);
      lock.lock();
      head = (head + 1) % k_pipe_blocks;
      --count;
      if (feeder_waiting) freed.notify_one();
    }
  }
};

sha256_pipe::~sha256_pipe() { close(); }

bool sha256_pipe::start() noexcept {
  // Everything the hashing thread touches, the digest included, is owned
  // from the heap: a call abandoned while it runs leaks it, and the thread
  // never reaches into a frame that is gone.
  try {
    std::unique_ptr<state> s(new state);
    if (!s->digest.start()) return false;
    s->memory.reset(new unsigned char[k_pipe_blocks * k_pipe_block_size]);
    for (std::size_t i = 0; i < k_pipe_blocks; ++i) s->slots[i] = {s->memory.get() + i * k_pipe_block_size, 0};
    state *raw = s.get();
    if (start_masked_thread(s->thread, [raw] { raw->run(); })) {
      state_ = s.release();
      return true;
    }
  } catch (...) {
    // No memory for the ring.
  }
  // Without a thread or its ring, the caller's thread hashes each block.
  return digest_.start();
}

void sha256_pipe::update(const void *data, std::size_t len) noexcept {
  if (!state_) {
    digest_.update(data, len);
    return;
  }
  const auto *p = static_cast<const unsigned char *>(data);
  while (len > 0) {
    state::slot &s = state_->slots[state_->fill];
    const std::size_t n = std::min(len, k_pipe_block_size - s.len);
    std::memcpy(s.data + s.len, p, n);
    s.len += n;
    p += n;
    len -= n;
    if (s.len == k_pipe_block_size) publish();
  }
}

// Hands the block being filled to the hashing thread and takes the next
// free one, waiting while the ring is full.
void sha256_pipe::publish() noexcept {
  std::unique_lock lock(state_->mutex);
  ++state_->count;
  if (state_->hasher_waiting) state_->filled.notify_one();
  while (state_->count == k_pipe_blocks) {
    state_->feeder_waiting = true;
    state_->freed.wait(lock);
    state_->feeder_waiting = false;
  }
  state_->fill = (state_->head + state_->count) % k_pipe_blocks;
  state_->slots[state_->fill].len = 0;
}

// Lets the hashing thread hash what it has been given and end; once only.
void sha256_pipe::join() noexcept {
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->filled.notify_one();
  state_->thread.join();
}

void sha256_pipe::close() noexcept {
  if (!state_) return;
  join();
  delete state_;
  state_ = nullptr;
}

bool sha256_pipe::finish(char (&hex)[65]) noexcept {
  if (!state_) return digest_.finish(hex);
  if (state_->slots[state_->fill].len > 0) publish();
  join();
  const bool ok = state_->digest.finish(hex);
  close();
  return ok;
}

// ---- The checksum list -----------------------------------------------------

int find_checksum(std::string_view text, std::string_view file_name, char (&hex)[65]) {
  bool listed_any = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // 64 hexadecimal digits, white space, then the name.
    if (line.size() < 66) continue;
    bool digits = true;
    for (std::size_t i = 0; i < 64 && digits; ++i) digits = hex_value(line[i]) >= 0;
    if (!digits) continue;
    std::size_t at = 64;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 64 || at == line.size()) continue;
    std::string_view name = line.substr(at);
    if (name[0] == '*') name.remove_prefix(1);  // binary mode
    if (name.empty()) continue;
    listed_any = true;
    if (name != file_name) continue;
    for (std::size_t i = 0; i < 64; ++i) hex[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    hex[64] = '\0';
    return 1;
  }
  return listed_any ? 0 : -1;
}

// What is fetched is handed to the helper whole: it must take it.
static_assert(k_sums_limit <= verifier::k_list_limit);
static_assert(k_signature_limit <= verifier::k_signature_limit);

namespace {

// Asks for the signature published beside the checksum list of version:
// SHASUMS256.txt.sig, and SHASUMS256.txt.asc when that is 404, each at most
// k_signature_limit bytes. False when the mirror cannot name them (recorded,
// as for the list).
bool fetch_list_signature(const char *version, published_signature *out) {
  release_urls sig_urls;
  release_urls asc_urls;
  if (!release_url_list(&sig_urls, "/%s/%s.sig", version, k_sums_name) ||
      !release_url_list(&asc_urls, "/%s/%s.asc", version, k_sums_name)) {
    return false;
  }
  long status = 0;
  bool fetched = http_fetch_small_status({sig_urls.list, sig_urls.count}, k_signature_limit, &out->bytes, &status);
  if (!fetched && status == 404) {
    out->clearsigned = true;
    fetched = http_fetch_small_status({asc_urls.list, asc_urls.count}, k_signature_limit, &out->bytes, &status);
  }
  using state = published_signature::state;
  out->status = fetched ? state::fetched : status == 404 ? state::none : state::unavailable;
  return true;
}

}  // namespace

int fetch_expected_digests(const char *version, const char *const *file_names, std::size_t count,
                           expected_digest *out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = expected_digest{};
  // An invalid mirror fails the call, whether or not a list is asked for:
  // an archive is never unpacked unverified for want of a valid URL.
  release_urls urls;
  if (!release_url_list(&urls, "/%s/%s", version, k_sums_name)) return -1;
  // The list's URL in messages: the mirror that answered.
  const char *url = urls.url[0];
  if (!s_verification) return 0;
  trusted_keys keys;
  if (keys.read_user_keys() != 0) return -1;
  verification_record record;
  // Without libcrypto nothing could be checked: no list is asked for.
  if (!load_crypto()) {
    if (check_list_signature(version, k_sums_name, url, nullptr, {}, keys, &record) != 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
      std::snprintf(out[i].record.text, sizeof out[i].record.text, "%s", verification_texts::k_no_libcrypto);
    }
    return 0;
  }
  // The helper loads while the list and its signature are fetched; an
  // installation whose list turns out unsigned or missing only stops it.
  keys.prepare();
  std::string body;
  long status = 0;
  std::size_t served = 0;
  const bool fetched = http_fetch_small_status({urls.list, urls.count}, k_sums_limit, &body, &status, &served);
  url = urls.url[served];
  // -1: no checksum list at all (a captive portal's page, say).
  const int found = fetched && count > 0 ? find_checksum(body, file_names[0], out[0].hex) : -1;
  published_signature signature;
  if (found >= 0 && !fetch_list_signature(version, &signature)) return -1;
  if (check_list_signature(version, k_sums_name, url, found >= 0 ? &body : nullptr, signature, keys, &record) != 0) {
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    out[i].record = record;
    std::snprintf(out[i].list_url, sizeof out[i].list_url, "%s", url);
    if (found < 0) continue;
    const int line = i == 0 ? found : find_checksum(body, file_names[i], out[i].hex);
    out[i].known = line == 1;
    out[i].omitted = line != 1;
  }
  return 0;
}

int fetch_expected_digest(const char *version, const char *file_name, expected_digest *out) {
  if (fetch_expected_digests(version, &file_name, 1, out) != 0) return -1;
  if (!out->omitted) return 0;
  record_no_checksum(file_name, *out);
  return -1;
}

void record_no_checksum(const char *file_name, const expected_digest &expected) {
  set_error("No checksum for %s in %s", file_name, expected.list_url);
}

namespace {

// Why a digest could not begin: libcrypto was loaded, yet it has no
// SHA-256 to give (an OpenSSL configuration whose providers offer none), or
// no memory for one.
constexpr const char k_digest_unavailable[] =
    "libcrypto could not begin it (check that OPENSSL_CONF loads a provider of SHA-256)";

// Records that the SHA-256 of archive could not be computed, with the
// reason when there is one: an archive that a checksum list names is never
// installed unchecked, so nothing is recorded as verified. -1.
int digest_failed(const char *archive, const char *reason) {
  if (reason) {
    set_error("Failed to compute the SHA-256 of %s: %s", archive, reason);
  } else {
    set_error("Failed to compute the SHA-256 of %s", archive);
  }
  return -1;
}

// Compares a computed digest with the expected one; on a mismatch deletes
// the file at path and records the failure under archive's name.
int compare_or_delete(const char *expected, const char *actual, const char *path, const char *archive) {
  if (std::strcmp(expected, actual) == 0) return 0;
  unlink(path);
  set_error("Checksum mismatch for %s: expected %s, got %s", archive, expected, actual);
  return -1;
}

}  // namespace

namespace {

// The digest of a download that a retry may take again from its start: it
// covers exactly the bytes of the file, so a restart begins a new one, and a
// resume goes on with it.
struct file_digest {
  std::unique_ptr<sha256_pipe> pipe;

  // Begins a digest; false when none can be had.
  bool start() noexcept {
    pipe.reset(new (std::nothrow) sha256_pipe);
    if (pipe && pipe->start()) return true;
    pipe.reset();
    return false;
  }
  static void feed(void *self, const void *data, std::size_t len) noexcept {
    auto *d = static_cast<file_digest *>(self);
    if (d->pipe) d->pipe->update(data, len);
  }
  // A digest that cannot be begun again leaves none, and the download
  // fails as when none could be begun at first.
  static void restart(void *self) noexcept { static_cast<file_digest *>(self)->start(); }
};

// The body goes to the digest and to the observer, each when there is one.
struct body_tee {
  file_digest *digest;
  const body_observer *observer;

  static void on_response(void *self, long status, long long length) {
    const body_observer *o = static_cast<body_tee *>(self)->observer;
    if (o->on_response) o->on_response(o->context, status, length);
  }
  static void on_body(void *self, const void *data, std::size_t len) {
    auto *tee = static_cast<body_tee *>(self);
    if (tee->digest) file_digest::feed(tee->digest, data, len);
    if (tee->observer->on_body) tee->observer->on_body(tee->observer->context, data, len);
  }
  static void on_restart(void *self) {
    auto *tee = static_cast<body_tee *>(self);
    if (tee->digest) file_digest::restart(tee->digest);
    if (tee->observer->on_restart) tee->observer->on_restart(tee->observer->context);
  }
  static bool abandon(void *self) {
    const body_observer *o = static_cast<body_tee *>(self)->observer;
    return o->abandon && o->abandon(o->context);
  }
};

}  // namespace

namespace {

// Hands the bytes of the kept part at path (its first `length`) to the
// body's callbacks, as a fresh 200 of total bytes would bring them: false
// when they cannot all be read, after the callbacks have been told to start
// again.
bool replay_part(const char *path, long long length, long long total, const download_options &options) {
  if (options.on_response) options.on_response(options.on_body_context, 200, total);
  unique_fd fd(open_regular(path));
  constexpr std::size_t k_block = 256 * 1024;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[k_block]);
  long long left = length;
  while (fd && block && left > 0) {
    const ssize_t n = read_full(fd.get(), block.get(), static_cast<std::size_t>(std::min<long long>(left, k_block)));
    if (n <= 0) break;
    if (options.on_body) options.on_body(options.on_body_context, block.get(), static_cast<std::size_t>(n));
    left -= n;
  }
  if (left == 0) return true;
  if (options.on_restart) options.on_restart(options.on_body_context);
  return false;
}

}  // namespace

int download_verified(const url_list &urls, const char *dest_path, zel_progress_cb progress_cb, void *user_data,
                      const expected_digest &expected, const char *archive, const body_observer *observer,
                      const part_record *part, bool *part_kept) {
  file_digest digest;
  download_options options;
  // An archive that the list names is checked or not downloaded at all.
  if (expected.known && !digest.start()) return digest_failed(archive, k_digest_unavailable);
  body_tee tee{expected.known ? &digest : nullptr, observer};
  if (observer) {
    options.on_body = body_tee::on_body;
    options.on_response = body_tee::on_response;
    options.on_restart = body_tee::on_restart;
    options.abandon = body_tee::abandon;
    options.on_body_context = &tee;
  } else if (expected.known) {
    options.on_body = file_digest::feed;
    options.on_restart = file_digest::restart;
    options.on_body_context = &digest;
  }
  // The installer syncs the archive before its rename: its writeback starts
  // as it arrives.
  options.start_writeback = true;
  // An archive is large: a retry asks for what is missing, and what arrived
  // of it stays for a later call when it cannot be completed in this one.
  options.resumable = true;
  // A release may lack one of its archives' formats.
  options.tell_not_found = true;
  options.keep_part = true;
  options.part_kept = part_kept;
  options.kind = body_kind::release_archive;
  // A kept part is hashed, and followed, before the rest arrives; one that
  // cannot be read is downloaded again from its start.
  if (part && replay_part(dest_path, part->written, part->total, options)) {
    options.resume_part = part;
  } else if (part && truncate(dest_path, 0) != 0) {
    return digest_failed(archive, std::strerror(errno));
  }
  const int rc = http_download(urls, dest_path, progress_cb, user_data, options);
  if (rc != k_downloaded || !expected.known) return rc;
  char actual[65];
  if (!digest.pipe || !digest.pipe->finish(actual)) {
    unlink(dest_path);
    return digest_failed(archive, digest.pipe ? nullptr : k_digest_unavailable);
  }
  if (compare_or_delete(expected.hex, actual, dest_path, archive) != 0) return -1;
  keep_archive_record(dest_path, actual, expected.record);
  return 0;
}

namespace {

// The SHA-256 of the open file fd into actual, recording nothing: 0; an
// errno value when the file cannot be read; -1 when no digest can begin,
// -2 when it cannot finish.
int hash_fd(int fd, char (&actual)[65]) noexcept {
  constexpr std::size_t k_block = 512 * 1024;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[k_block]);
  sha256 digest;
  if (!block || !digest.start()) return -1;
  for (;;) {
    const ssize_t n = read_full(fd, block.get(), k_block);
    if (n < 0) return errno ? errno : EIO;
    digest.update(block.get(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < k_block) break;
  }
  return digest.finish(actual) ? 0 : -2;
}

// Records what hash_fd's outcome rc was, for archive; -1 unless rc is 0.
int hash_outcome(int rc, const char *archive) {
  if (rc == 0) return 0;
  if (rc == -1) return digest_failed(archive, k_digest_unavailable);
  if (rc == -2) return digest_failed(archive, nullptr);
  return digest_failed(archive, std::strerror(rc));
}

// The SHA-256 of the open file fd into actual: 0, or -1 recorded as for
// download_verified under archive's name.
int hash_open_file(int fd, const char *archive, char (&actual)[65]) {
  return hash_outcome(hash_fd(fd, actual), archive);
}

// What the record kept with an archive says; false when there is none that
// can be read (no attribute, a file system without them, or malformed).
struct kept_archive_record {
  char hex[65] = "";
  verification_record record;
};

bool read_archive_record(int fd, kept_archive_record *out) {
  char value[65 + sizeof out->record.text];
  const ssize_t n = fgetxattr(fd, k_archive_record_attribute, value, sizeof value - 1);
  if (n < 66 || value[64] != ' ') return false;
  for (int i = 0; i < 64; ++i) {
    if (!((value[i] >= '0' && value[i] <= '9') || (value[i] >= 'a' && value[i] <= 'f'))) return false;
  }
  const std::size_t text_len = static_cast<std::size_t>(n) - 65;
  if (text_len >= sizeof out->record.text - (sizeof verification_texts::k_checked_when_downloaded - 1)) return false;
  for (std::size_t i = 65; i < static_cast<std::size_t>(n); ++i) {
    if (static_cast<unsigned char>(value[i]) < 0x20 || static_cast<unsigned char>(value[i]) >= 0x7f) return false;
  }
  std::memcpy(out->hex, value, 64);
  out->hex[64] = '\0';
  std::memcpy(out->record.text, value + 65, text_len);
  out->record.text[text_len] = '\0';
  return true;
}

}  // namespace

void keep_archive_record(const char *path, const char (&hex)[65], const verification_record &record) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  char value[65 + sizeof record.text];
  const int n = std::snprintf(value, sizeof value, "%s %s", hex, record.text);
  if (n > 0) set_extended_attribute(fd.get(), k_archive_record_attribute, value, static_cast<std::size_t>(n));
}

struct kept_digest_check::state {
  unique_fd fd;
  char expected[65] = "";
  char actual[65] = "";
  char archive[1024] = "";
  int rc = -1;
};

kept_digest_check::~kept_digest_check() {
  if (thread_.joinable()) thread_.join();
}

bool kept_digest_check::start(int fd, const char (&expected)[65], const char *archive) noexcept {
  unique_fd owned(fd);
  try {
    auto s = std::make_shared<state>();
    s->fd = std::move(owned);
    std::memcpy(s->expected, expected, sizeof s->expected);
    std::snprintf(s->archive, sizeof s->archive, "%s", archive);
    if (!start_masked_thread(thread_, [s] { s->rc = hash_fd(s->fd.get(), s->actual); })) return false;
    state_ = std::move(s);
    return true;
  } catch (...) {
    return false;  // no memory for the state
  }
}

bool kept_digest_check::confirm() noexcept {
  if (!state_) return true;
  if (thread_.joinable()) thread_.join();
  const std::shared_ptr<state> s = std::move(state_);
  s->fd.reset();
  if (hash_outcome(s->rc, s->archive) != 0) return false;
  return compare_or_delete(s->expected, s->actual, s->archive, s->archive) == 0;
}

int verify_kept_archive(const char *version, const char *file_name, const char *archive,
                        verification_record *record, kept_digest_check *later) {
  expected_digest expected;
  const bool off = offline();
  if (off) {
    // Nothing is fetched: the kept record alone can stand for the list.
    std::snprintf(expected.record.text, sizeof expected.record.text, "%s", verification_texts::k_no_list);
  } else if (fetch_expected_digest(version, file_name, &expected) != 0) {
    return -1;
  }
  *record = expected.record;
  // The kept record stands for a list that cannot be had, never for one
  // that is there, and never when nothing is checked at all.
  const bool no_list = std::strcmp(expected.record.text, verification_texts::k_no_list) == 0;
  if (!expected.known && !no_list) return 0;

  // What cannot be read here is left to the unpacking, which reports it.
  // A FIFO or a device at the name is never waited for.
  unique_fd fd(open_regular(archive));
  kept_archive_record kept;
  const bool recorded = fd && !expected.known && read_archive_record(fd.get(), &kept);
  if (off && signature_required() &&
      (!recorded || std::strncmp(kept.record.text, verification_texts::k_signed_prefix,
                                 sizeof verification_texts::k_signed_prefix - 1) != 0)) {
    char url[512];
    if (!release_url(url, sizeof url, "/%s/%s", version, k_sums_name)) return -1;
    set_error("No signature for %s", url);
    return -1;
  }
  if (!fd || (!expected.known && !recorded)) return 0;
  if (!expected.known) {
    // The suffix always fits: a kept record too long for both is cut before it.
    constexpr int room = sizeof record->text - sizeof verification_texts::k_checked_when_downloaded;
    std::snprintf(record->text, sizeof record->text, "%.*s%s", room, kept.record.text,
                  verification_texts::k_checked_when_downloaded);
    // Hashed while it is unpacked, and confirmed before it is published.
    if (later) {
      const int dup_fd = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
      if (dup_fd >= 0 && later->start(dup_fd, kept.hex, archive)) return 0;
    }
  }
  // Once open, the archive is checked or not installed: it stays for a
  // later try.
  char actual[65];
  if (hash_open_file(fd.get(), archive, actual) != 0) return -1;
  fd.reset();
  return compare_or_delete(expected.known ? expected.hex : kept.hex, actual, archive, archive);
}

void testing::set_verification(bool enabled) { s_verification = enabled; }

}  // namespace zel
