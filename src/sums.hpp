// Verified archives: SHA-256 through libcrypto, loaded the first time a
// digest is needed, and the checksum list (SHASUMS256.txt) that a release
// publishes beside its archives.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

#include "download.hpp"
#include "download_part.hpp"
#include "kestavor-zel.h"
#include "signature.hpp"

struct evp_md_ctx_st;

namespace zel {

// One SHA-256 digest in progress.
class sha256 {
 public:
  sha256() noexcept = default;
  sha256(const sha256 &) = delete;
  sha256 &operator=(const sha256 &) = delete;
  ~sha256();

  // Begins a digest; false when libcrypto cannot be loaded or set up.
  bool start() noexcept;
  void update(const void *data, std::size_t len) noexcept;
  // The digest as 64 lower-case hexadecimal digits; false when none can be
  // had (not started, or libcrypto failed).
  bool finish(char (&hex)[65]) noexcept;

 private:
  evp_md_ctx_st *ctx_ = nullptr;
  bool failed_ = false;
};

// A SHA-256 digest of a stream, computed on a thread of its own while the
// caller goes on receiving: update() copies each block into a ring of
// buffers and returns. Without a thread or the memory for the ring, the
// caller's thread hashes each block itself. The thread ends in finish() or
// when the owner goes away, whichever comes first; what it touches is owned
// from the heap, never by the owner's frame.
class sha256_pipe {
 public:
  sha256_pipe() noexcept = default;
  sha256_pipe(const sha256_pipe &) = delete;
  sha256_pipe &operator=(const sha256_pipe &) = delete;
  ~sha256_pipe();

  // Begins the digest; false when libcrypto cannot be loaded or set up.
  bool start() noexcept;
  void update(const void *data, std::size_t len) noexcept;
  // Waits for every block to be hashed, then gives the digest as sha256
  // does.
  bool finish(char (&hex)[65]) noexcept;

  // download_options::on_body for a pipe.
  static void feed(void *pipe, const void *data, std::size_t len) noexcept {
    static_cast<sha256_pipe *>(pipe)->update(data, len);
  }

 private:
  struct state;
  void publish() noexcept;
  void join() noexcept;
  void close() noexcept;

  sha256 digest_;           // the caller's thread's, when there is no state
  state *state_ = nullptr;  // the hashing thread's ring and digest, on the heap
};

// The file name of the checksum list in a version's release directory.
inline constexpr const char k_sums_name[] = "SHASUMS256.txt";

// The largest checksum list that is read; a larger one counts as none.
inline constexpr std::size_t k_sums_limit = 1 << 20;

// What a release's checksum list says of one archive.
struct expected_digest {
  bool known = false;  // the list holds a line for the archive
  bool omitted = false;  // a list was published, without a line for the archive
  char hex[65] = "";   // its digest, lower case
  verification_record record;  // how the archive is verified
  char list_url[512] = "";  // the list's URL, as messages name it: the mirror that answered
};

// Finds file_name in a checksum list. Each line is 64 hexadecimal digits
// (either case), white space and a file name that may carry one leading "*";
// only an exact name counts. 1 with hex set (lower case) when a line names
// the file; 0 when text is a checksum list (at least one such line) without
// it; -1 when text holds no such line at all.
int find_checksum(std::string_view text, std::string_view file_name, char (&hex)[65]);

// Fetches the checksum list of version from the release server (or the
// mirror), checks its signature (check_list_signature) and looks up
// file_name there. 0 with out->known telling whether the archive is to be
// verified and out->record how: a list that cannot be had (any status but
// 200, a body over 1 MiB, no connection, no libcrypto) verifies nothing and
// records no failure. -1 with "No checksum for %s in %s" (file name, URL)
// recorded when a list was published that omits the file, with "Invalid
// KESTAVOR_ZEL_MIRROR: %s" when the mirror is no valid URL, or with the
// failure of the user's keyrings or of the signature step.
int fetch_expected_digest(const char *version, const char *file_name, expected_digest *out);

// The same for several archives of one release (count names in file_names)
// from one fetch of the list and one check of its signature: out[i] tells
// of file_names[i]. A list that omits a name sets omitted there and records
// nothing; the other failures are fetch_expected_digest's.
int fetch_expected_digests(const char *version, const char *const *file_names, std::size_t count,
                           expected_digest *out);

// Records "No checksum for %s in %s": file_name, and the URL of the
// checksum list that expected came from.
void record_no_checksum(const char *file_name, const expected_digest &expected);

// Sees an archive's body as it arrives, beside its digest: each final
// response's status and length first (download_options::on_response), then
// every block of the file.
struct body_observer {
  void (*on_response)(void *context, long status, long long length);
  void (*on_body)(void *context, const void *data, std::size_t len);
  // The file is emptied to take the body again from its start.
  void (*on_restart)(void *context);
  void *context;
  // Asked after each block: true ends the download (download_options::abandon).
  bool (*abandon)(void *context) = nullptr;
};

// http_download_to_file for an archive of which expected tells the digest:
// the body is hashed as it arrives and compared once it is complete. On a
// mismatch the download is deleted and "Checksum mismatch for %s: expected
// %s, got %s" recorded with archive (the file's final name) and the two
// digests. A digest that cannot begin (then nothing is requested) or finish
// fails it too, the download deleted, with "Failed to compute the SHA-256
// of %s" and the reason when there is one. Without a known digest it is a
// plain download. observer, when given, sees the body too, and may abandon
// it (k_abandoned, download.hpp). A final 404 returns k_not_found, with its
// failure recorded as any other.
//
// part, when given, is a kept part of the archive at dest_path (its record,
// with written the bytes the file holds): those are hashed and handed to
// the observer first (on_response with 200 and the whole length, then
// on_body), then the download continues it (download_options::resume_part).
// A download that ends early and leaves a part that a later call can
// continue keeps it at dest_path and sets *part_kept (when given).
int download_verified(const url_list &urls, const char *dest_path, zel_progress_cb progress_cb, void *user_data,
                      const expected_digest &expected, const char *archive, const body_observer *observer = nullptr,
                      const part_record *part = nullptr, bool *part_kept = nullptr);

// The extended attribute on a kept archive that tells what was verified
// when it was downloaded: its SHA-256 (64 lower-case hexadecimal digits), a
// space and the text of its verification record. Set only on an archive
// whose digest matched its release's checksum list.
inline constexpr const char k_archive_record_attribute[] = "user.kestavor-zel.archive";

// Keeps with the file at path the record of its verification: its digest
// hex and record (k_archive_record_attribute). A file system without
// extended attributes keeps none.
void keep_archive_record(const char *path, const char (&hex)[65], const verification_record &record);

// Checks an archive kept from an earlier download against its release's
// checksum list: fetches the list for version and file_name, hashes the
// file at archive and compares. When no list can be had (or the library is
// offline, offline() in download.hpp, when none is asked for), the record
// kept with the archive stands for it: the file is hashed and compared with
// the digest recorded, and *record is the recorded text with ", checked
// when downloaded" added; without a kept record nothing is checked, as
// before (offline with KESTAVOR_ZEL_REQUIRE_SIGNATURE=1, an archive whose
// record tells of no signature fails with "No signature for %s", the
// list's URL). -1 when the list omits the file (the archive
// stays), the digest differs (the archive is deleted, so that the next
// installation downloads it again) or cannot be computed (as for
// download_verified; the archive stays), or when the mirror is invalid, each
// with its message, and when fetch_expected_digest fails; 0 otherwise,
// including when there is nothing to check against, or the file cannot be
// opened as a regular one (the unpacking then reports it). *record tells
// how the archive was verified.
//
// later, when given, lets the check against a kept record run on a thread
// of its own while the archive is unpacked: verify_kept_archive then
// returns 0 at once, and later->confirm() tells the outcome before the
// version is published.
class kept_digest_check;
int verify_kept_archive(const char *version, const char *file_name, const char *archive,
                        verification_record *record, kept_digest_check *later = nullptr);

// The SHA-256 of a kept archive, compared with the one recorded with it on
// a thread of its own while the caller goes on. What the thread touches is
// owned from the heap; it ends in confirm() or when the owner goes away.
class kept_digest_check {
 public:
  kept_digest_check() noexcept = default;
  kept_digest_check(const kept_digest_check &) = delete;
  kept_digest_check &operator=(const kept_digest_check &) = delete;
  ~kept_digest_check();

  // Starts hashing the open file fd (taken over) for comparison with
  // expected; false, with fd closed, when no thread can be had.
  bool start(int fd, const char (&expected)[65], const char *archive) noexcept;
  // Waits for the digest: true when nothing was started or it matched;
  // otherwise the archive is deleted (a mismatch) and the failure recorded
  // as verify_kept_archive records it.
  bool confirm() noexcept;

 private:
  struct state;
  std::shared_ptr<state> state_;
  std::thread thread_;
};

}  // namespace zel
