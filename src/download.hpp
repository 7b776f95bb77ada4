// HTTP downloads into files, with progress.
#pragma once

#include <cstdio>
#include <cstddef>
#include <ctime>
#include <string>
#include <curl/curl.h>

#include "kestavor-zel.h"

namespace zel {

// The URLs of one file, one per mirror, in the order they are tried; a
// single URL converts to a list of one. The list refers to the caller's
// strings.
class url_list {
 public:
  url_list(const char *url) noexcept : single_(url), count_(1) {}  // NOLINT: one URL is a list
  url_list(const char *const *urls, std::size_t count) noexcept : urls_(urls), count_(count) {}
  std::size_t size() const { return count_; }
  const char *operator[](std::size_t i) const { return urls_ ? urls_[i] : single_; }

 private:
  const char *single_ = nullptr;
  const char *const *urls_ = nullptr;
  std::size_t count_;
};

// The environment variable that, set to 1, keeps the library off the
// network altogether.
inline constexpr const char k_offline_variable[] = "KESTAVOR_ZEL_OFFLINE";

// Whether KESTAVOR_ZEL_OFFLINE is 1 (read afresh on every call): then no
// request is ever made, and every download fails at once.
bool offline();

// Fetches url with a GET into dest_path (created or truncated). 0 only when
// the final response, after redirects, is a complete 200; otherwise -1 with
// the reason recorded and no file left at dest_path. progress_cb (may be
// null) receives user_data, the percentage received and the average rate in
// MiB/s, once the body's length is known. Transient failures are retried
// (see download_retry.hpp); a failure after more than one attempt is
// recorded with " (after N attempts)" added.
int http_download_to_file(const char *url, const char *dest_path, zel_progress_cb progress_cb, void *user_data);

struct part_record;

// What a body is, for the bound it is held to (transfer_limits).
enum class body_kind { other, release_index, release_archive };

// What a download asks and keeps beyond its body. Every member may be left
// empty.
struct download_options {
  // A release index or archive whose body grows beyond its bound, or whose
  // head announces that it will, ends the download at once, never retried,
  // with "Release index larger than N bytes" (or "Release archive ...").
  // Other bodies are unbounded.
  body_kind kind = body_kind::other;
  // An entity tag sent as If-None-Match: a 304 answer then means the
  // caller's copy is current.
  const char *if_none_match = nullptr;
  // The extended attribute under which the final 200's entity tag, when it
  // is a safe one, is set on the destination before the file is closed.
  const char *etag_attribute = nullptr;
  // Called with every block of the body as it is written to the file, and
  // the context given (a digest, say).
  void (*on_body)(void *context, const void *data, std::size_t len) = nullptr;
  void *on_body_context = nullptr;
  // Called with on_body_context when the file is emptied to take a body
  // again from its start, after blocks have been handed to on_body: a
  // digest starts again there.
  void (*on_restart)(void *context) = nullptr;
  // A retry after part of a 200's body has arrived asks for the rest only
  // (Range with If-Range), when the response announced its length and had a
  // strong entity tag or, without any tag, a Last-Modified date; the 206 is
  // appended only when it names the same (download_resume.hpp). Otherwise,
  // and always when this is false, a retry takes the body again from its
  // start.
  bool resumable = false;
  // Called with on_body_context at the end of each final response's head
  // (neither an interim answer nor a redirect that is followed), before any
  // of its body: its status and announced length (-1 when it announces
  // none). A 206 that continues the file is the rest of the body already
  // begun.
  void (*on_response)(void *context, long status, long long length) = nullptr;
  // The caller has a stale copy that can answer in place of the body: a
  // failure gets one quick retry at most (retry_policy's brief policy).
  bool brief_retries = false;
  // When the library's durability is on: the writeback of the body is
  // started as it arrives, so that a later sync has little left to wait
  // for ...
  bool start_writeback = false;
  // ... and the file is synced before it is closed. A sync that fails fails
  // the download as a write that fails does.
  bool sync = false;
  // A 200 that could be resumed (resumable, with its length and a
  // validator) that begins the file is recorded on it as a part
  // (download_part.hpp), its written length updated as it grows; and a
  // download that ends early for any reason (a failure, the progress
  // callback) with such a start in the file leaves the file at dest_path,
  // synced when durability is on, and sets *part_kept (when given). The
  // record stays on a complete file.
  bool keep_part = false;
  bool *part_kept = nullptr;
  // A part kept from an earlier download, whose bytes dest_path holds
  // (rec->written of them, the file's length): the download continues it,
  // asking for the rest with Range and If-Range from the first request on,
  // and appends only a 206 that continues it; any other answer takes the
  // body from its start, through on_restart. A part that holds the whole
  // length is complete: nothing is requested. The caller has handed its
  // bytes to on_body.
  const part_record *resume_part = nullptr;
  // A final answer of 404 (the last mirror's) returns k_not_found rather
  // than -1, so that the caller can tell a file that is not there from a
  // download that failed.
  bool tell_not_found = false;
  // Asked with on_body_context after each block handed to on_body: true
  // ends the transfer there (k_abandoned), for a caller that has found a
  // better way to get what it is fetching.
  bool (*abandon)(void *context) = nullptr;
};

// The outcomes of http_download beside -1.
inline constexpr int k_downloaded = 0;   // the complete body of a 200 is in the file
inline constexpr int k_not_modified = 1; // a 304 to If-None-Match; no file left, nothing recorded
inline constexpr int k_not_found = 2;    // with tell_not_found, a final 404: recorded and left as for -1
inline constexpr int k_abandoned = 3;    // abandon() ended it: nothing recorded, no file or part left

// http_download_to_file with options.
//
// With several URLs (mirrors), each request goes to the first that answers:
// it moves on to the next at once when a mirror cannot be reached, after
// one retry on a reset, a stall or a transient status (a Retry-After of more
// than 0 seconds moves on at once), and on a 404; the last mirror's answer
// is the request's, under the full retry policy. A body begun on one mirror
// is resumed on the next only when the validator matches there (If-Range);
// otherwise it is taken again from its start. A failure is recorded with
// the host of the mirror it ended at: " at HOST, the last of N mirrors"
// added, or " at HOST, mirror K of N" for an earlier one (a failure that
// does not move on, such as a 403, a certificate or a body too large).
int http_download(const url_list &urls, const char *dest_path, zel_progress_cb progress_cb, void *user_data,
                  const download_options &options);

// Fetches url into body, for small documents: no progress, no file, the
// connection set-up bounded by 5 seconds, the request, the retries and the
// rules otherwise those of a download. True only for a complete 200 of at most
// limit bytes; nothing is recorded either way.
bool http_fetch_small(const url_list &urls, std::size_t limit, std::string *body);

// http_fetch_small that also tells the final response's status: 0 when no
// response came at all (no connection, an invalid URL), else the status,
// also when the body was refused for its size.
// With several URLs, the mirrors are tried as http_download tries them;
// *served (when given) is the index of the URL whose answer this is.
bool http_fetch_small_status(const url_list &urls, std::size_t limit, std::string *body, long *status,
                             std::size_t *served = nullptr);

// fsetxattr(fd, name, value, size, 0), through the seam that
// testing::set_extended_attributes_unsupported takes away.
int set_extended_attribute(int fd, const char *name, const void *value, std::size_t size);

// The longest entity tag that is kept and sent back.
inline constexpr std::size_t k_max_entity_tag = 256;

// Whether text (len bytes) is an entity tag safe to keep and send back: at
// most k_max_entity_tag bytes, an optional "W/", then a quoted string of
// printable ASCII characters other than the space and the quote.
bool safe_entity_tag(const char *text, std::size_t len);

// The progress record of one download. It lives in the frame of
// http_download_to_file for as long as libcurl may call back.
struct download_ctx {
  std::FILE *file;              // the open destination, libcurl's write target
  zel_progress_cb progress_cb;  // the caller's function, may be null
  void *user_data;              // handed back to progress_cb unchanged
  struct timespec start;        // CLOCK_MONOTONIC when the download began
  bool callback_failed = false; // progress_cb threw: the transfer was ended
  curl_off_t offset = 0;        // bytes of the file from earlier attempts, ahead of libcurl's counts
  bool reporting = true;        // the response is the body of the file, not an error page
};

// libcurl's transfer-information callback; clientp is the download_ctx. Once
// the total is announced (dltotal > 0), while reporting, it passes the
// percentage of the whole file received, unclamped, and the average rate of
// the file's bytes since start to the caller's function; offset counts
// bytes that a resumed transfer does not fetch again.
// Returns 0, or 1 (ending the transfer) when the caller's function throws:
// the exception stops here, never unwinding through libcurl, and
// callback_failed says so.
int curl_xfer_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

// The bounds every download runs under.
struct transfer_limits {
  long connect_timeout_s;       // name resolution, TCP and TLS set-up together
  long low_speed_bytes_per_s;   // a transfer slower than this ...
  long low_speed_time_s;        // ... for this long is abandoned as stalled
  long max_redirects;           // redirects followed before giving up
  long long index_bytes;        // the largest release index taken
  long long archive_bytes;      // the largest release archive taken
};

// A slow but live connection gets through these: a minute of silence
// mid-body ends a transfer, a mere trickle does not; a redirect loop ends
// after 20 hops, as in common browsers. The release index is about 300 KB
// and a release archive under 100 MB: a body beyond 64 MiB or 1 GiB is none
// of them, whatever its headers announce (or when they announce nothing).
inline constexpr transfer_limits k_transfer_limits{30, 1, 60, 20, 64ll << 20, 1ll << 30};

}  // namespace zel
