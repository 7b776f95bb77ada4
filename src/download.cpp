// HTTP downloads into files with progress: libcurl loaded on first use, the
// transfer, the bounds it runs under, the certificates it trusts, its
// retries and the resume of a body that broke off, and the progress reports.
#include "download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core.hpp"
#include "download_part.hpp"
#include "download_resume.hpp"
#include "download_retry.hpp"
#include "download_trust.hpp"
#include "fs.hpp"
#include "install_work.hpp"
#include "kestavor-zel.h"
#include "lazy_library.hpp"
#include "raii.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the tests' seams.
transfer_limits s_limits = k_transfer_limits;

// Extended attributes are set through here, so that a test can take their
// support away.
int fail_unsupported(int, const char *, const void *, std::size_t, int) {
  errno = ENOTSUP;
  return -1;
}
int (*s_set_attribute)(int, const char *, const void *, std::size_t, int) = fsetxattr;

long long s_last_received;  // header and body bytes of the last transfer

constexpr const char k_user_agent[] = "kestavor-zel/1.0";

// libcurl's easy interface, loaded the first time a download needs it:
// libcurl brings thirty-odd libraries of its own.
struct curl_api {
  CURL *(*easy_init)();
  CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
  CURLcode (*easy_perform)(CURL *);
  CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
  void (*easy_cleanup)(CURL *);
  const char *(*easy_strerror)(CURLcode);
  curl_slist *(*slist_append)(curl_slist *, const char *);
  void (*slist_free_all)(curl_slist *);
  curl_version_info_data *(*version_info)(CURLversion);
};

// Null when libcurl cannot be loaded; a later call tries again.
const curl_api *load_curl() {
  return load_library_api<curl_api>("libcurl.so.4", [](curl_api &api, symbol_binder &take) {
    take(api.easy_init, "curl_easy_init");
    take(api.easy_setopt, "curl_easy_setopt");
    take(api.easy_perform, "curl_easy_perform");
    take(api.easy_getinfo, "curl_easy_getinfo");
    take(api.easy_cleanup, "curl_easy_cleanup");
    take(api.easy_strerror, "curl_easy_strerror");
    take(api.slist_append, "curl_slist_append");
    take(api.slist_free_all, "curl_slist_free_all");
    take(api.version_info, "curl_version_info");
  });
}

// The TLS library that libcurl speaks through, as it names it
// ("OpenSSL/3.0.11"), or null.
const char *tls_backend(const curl_api &api) {
  const curl_version_info_data *info = api.version_info(CURLVERSION_NOW);
  return info ? info->ssl_version : nullptr;
}

// Reading a response's headers by name came with libcurl 7.83; without it no
// entity tag is kept, so no request is ever conditional.
struct curl_header_api {
  CURLHcode (*easy_header)(CURL *, const char *, std::size_t, unsigned int, int, curl_header **);
};

const curl_header_api *load_curl_header() {
  return load_library_api<curl_header_api>("libcurl.so.4", [](curl_header_api &api, symbol_binder &take) {
    take(api.easy_header, "curl_easy_header");
  });
}

// An easy handle, released with the loaded library's clean-up.
class curl_handle {
 public:
  explicit curl_handle(const curl_api *api) : api_(api), handle_(api ? api->easy_init() : nullptr) {}
  curl_handle(const curl_handle &) = delete;
  curl_handle &operator=(const curl_handle &) = delete;
  ~curl_handle() { reset(); }
  CURL *get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_) api_->easy_cleanup(handle_);
    handle_ = nullptr;
  }

 private:
  const curl_api *api_;
  CURL *handle_;
};

// The bounds and protocol rules that every transfer adds to its own options.
// Only HTTP and HTTPS are spoken, on the first request and after redirects,
// and a download that begins on HTTPS never follows a redirect to plain HTTP.
CURLcode set_transfer_bounds(const curl_api &api, CURL *curl, const char *url, long connect_timeout_s) {
  const bool https = strncasecmp(url, "https://", 8) == 0;
  CURLcode rc = api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_MAXREDIRS, s_limits.max_redirects);
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, s_limits.low_speed_bytes_per_s);
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, s_limits.low_speed_time_s);
  if (rc == CURLE_OK) rc = set_trust(curl, api.easy_setopt, tls_backend(api));
  return rc;
}

}  // namespace

void testing::set_transfer_limits(const transfer_limits *limits) { s_limits = limits ? *limits : k_transfer_limits; }

int curl_xfer_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  const auto *ctx = static_cast<const download_ctx *>(clientp);
  if (!ctx || !ctx->progress_cb || dltotal <= 0 || !ctx->reporting) return 0;
  // A resumed body counts from the bytes that earlier attempts put in the
  // file, so the percentage goes on over the whole file.
  dltotal += ctx->offset;
  dlnow += ctx->offset;
  const double percent = static_cast<double>(dlnow) / static_cast<double>(dltotal) * 100.0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double elapsed = static_cast<double>(now.tv_sec - ctx->start.tv_sec) +
                         static_cast<double>(now.tv_nsec - ctx->start.tv_nsec) / 1e9;
  // Average MiB/s since the download began; 2^-20 scales bytes to MiB exactly.
  const double rate = elapsed > 0 ? static_cast<double>(dlnow) * 0x1p-20 / elapsed : 0.0;
  try {
    ctx->progress_cb(ctx->user_data, percent, rate);
  } catch (...) {
    const_cast<download_ctx *>(ctx)->callback_failed = true;
    return 1;
  }
  return 0;
}

namespace {

// The response being received, as its header lines arrive; cleared at each
// status line, so that after redirects it is the last response's.
struct response_head {
  long status = 0;
  bool location = false;
  long long length = -1;  // Content-Length, -1 when not announced
  long retry_after = -1;  // Retry-After in seconds, -1 when none
  char etag[k_max_entity_tag + 1] = "";
  char last_modified[64] = "";
  char content_range[96] = "";
};

struct transfer;

// What the header function fills: the response's head, whether any answer
// came at all, and the download it belongs to (null for a small fetch).
struct head_reader {
  response_head head;
  bool saw_response = false;
  transfer *owner = nullptr;
};

// Writeback is started in stretches of this many bytes, so that the disk
// works while the body is still arriving and a sync at its end has little
// left to wait for.
constexpr off_t k_writeback_stretch = 8 << 20;

// The body reaches the file in writes of this many bytes.
constexpr std::size_t k_body_buffer = 256 * 1024;

// One download across its attempts: the file, what of it is the body of a
// 200 (the entity) and how to ask for the rest of it, and what the current
// attempt asked and got.
struct transfer {
  std::FILE *file;
  const download_options *options;
  download_ctx *ctx;
  bool writeback;     // start the writeback of every full stretch
  off_t started = 0;  // bytes whose writeback has been started
  off_t synced = 0;   // bytes of a part whose writeback has ended
  off_t written = 0;  // bytes handed to the stream since it was last emptied

  // The file holds the start of a 200's body, of this many bytes in all
  // (-1: not announced), which the validator names for If-Range ("" none).
  bool entity = false;
  long long total = -1;
  char validator[k_max_validator + 1] = "";
  // The URL being asked, and whether the entity is recorded on the file as
  // a part (options->keep_part).
  const char *url = nullptr;
  bool part = false;
  unsigned long long boot = 0;  // the boot the part's record names, read once

  // This attempt.
  bool ranged = false;         // asked for the entity's rest from `written`
  bool resumed = false;        // ... and got it: a 206 that continues the file
  bool range_refused = false;  // ... and got another range or a 416
  bool discard = false;        // the body is an error page beside the entity: dropped
  bool empty_failed = false;   // the file could not be emptied for a new body
  bool abandoned = false;      // the caller's abandon() ended the transfer
  long long dropped = 0;       // bytes of the error page dropped
  head_reader reader{};

  // The most bytes the file may hold, and an error page dropped beside it
  // (-1: no bound); too_large once a body went beyond it or announced that
  // it would.
  long long limit = -1;
  bool too_large = false;

  // Empties the file for a body from its start; the digest starts again.
  bool restart() {
    entity = false;
    total = -1;
    validator[0] = '\0';
    ctx->offset = 0;
    forget_part();
    if (written == 0) return true;
    if (std::fflush(file) != 0 || ftruncate(fileno(file), 0) != 0) {
      empty_failed = true;
      return false;
    }
    std::rewind(file);
    written = started = synced = 0;
    if (options->on_restart) options->on_restart(options->on_body_context);
    return true;
  }

  // Takes the 200 just begun as the entity: its length and the validator a
  // resume sends (download_resume.hpp), when it has one.
  void take_entity() {
    const response_head &h = reader.head;
    entity = true;
    total = h.length;
    resume_validator(h.etag, h.last_modified, validator);
    if (options->keep_part && options->resumable && total > 0 && validator[0]) {
      part = true;
      record_part(0);
    } else {
      forget_part();
    }
  }

  // Whether the file holds the start of an entity that a later call can
  // continue.
  bool resumable_part() const { return part && written > 0; }

  // Sets the part's record on the file, with the bytes of it written.
  void record_part(off_t bytes) {
    part_record rec;
    std::snprintf(rec.url, sizeof rec.url, "%s", url);
    std::snprintf(rec.validator, sizeof rec.validator, "%s", validator);
    rec.total = total;
    rec.written = static_cast<long long>(bytes);
    if (!write_part_record(fileno(file), rec, boot)) part = false;
  }
  void forget_part() {
    if (!part) return;
    part = false;
    fremovexattr(fileno(file), k_part_attribute);
  }

  // At the end of a response's head: decides what its body is. False ends
  // the transfer (a range that does not continue the file).
  bool headers_done() {
    const long s = reader.head.status;
    if (s >= 100 && s < 200) return true;  // an interim answer; the real one follows
    if (s >= 300 && s < 400 && s != 304 && reader.head.location) return true;  // followed
    // A body that announces more than the bound is refused before its first
    // byte; one that announces nothing is counted as it arrives.
    const long long before = s == 206 && ranged ? static_cast<long long>(written) : 0;
    if (limit >= 0 && (s == 200 || s == 206) && reader.head.length > limit - before) {
      too_large = true;
      return false;
    }
    ctx->reporting = false;
    discard = false;
    if (ranged) {
      if (s == 206) {
        const response_head &h = reader.head;
        if (!resume_continues(h.content_range, h.etag, h.last_modified, static_cast<long long>(written), total,
                              validator)) {
          range_refused = true;
          return false;
        }
        resumed = true;
        ctx->offset = static_cast<curl_off_t>(written);
        ctx->reporting = true;
        return true;
      }
      if (s == 416) {
        range_refused = true;
        return false;
      }
      if (s != 200) {
        // An error page must not be appended to the entity.
        discard = true;
        return true;
      }
      // The server ignored the range or the file changed: the body is
      // taken from its start.
      ranged = false;
      if (!restart()) return false;
    }
    // A body that begins the file, or an error page: the caller's observer
    // hears of it before the first byte (a 206 continues what it heard of).
    if (options->on_response) options->on_response(options->on_body_context, s, reader.head.length);
    if (s == 200) {
      take_entity();
      ctx->reporting = true;
    }
    return true;
  }
};

// libcurl's header function: keeps what the retries and a resume need of
// each response, and decides at the end of the last one's head.
std::size_t read_header(char *data, std::size_t size, std::size_t count, void *userdata) {
  auto *r = static_cast<head_reader *>(userdata);
  const std::size_t len = size * count;
  std::size_t n = len;
  while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r')) --n;
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    r->head = response_head{};
    r->saw_response = true;
    const char *space = static_cast<const char *>(std::memchr(data, ' ', n));
    if (space) r->head.status = std::strtol(space + 1, nullptr, 10);
    return len;
  }
  if (n == 0) return !r->owner || r->owner->headers_done() ? len : 0;
  const char *colon = static_cast<const char *>(std::memchr(data, ':', n));
  if (!colon) return len;
  const std::size_t name_len = static_cast<std::size_t>(colon - data);
  const char *value = colon + 1;
  std::size_t value_len = n - name_len - 1;
  while (value_len > 0 && (*value == ' ' || *value == '\t')) ++value, --value_len;
  while (value_len > 0 && (value[value_len - 1] == ' ' || value[value_len - 1] == '\t')) --value_len;
  const auto is = [&](const char *name) { return std::strlen(name) == name_len && strncasecmp(data, name, name_len) == 0; };
  const auto keep = [&](char *out, std::size_t out_size) {
    // A value that does not fit is no value: it is never cut.
    if (value_len >= out_size) return;
    std::memcpy(out, value, value_len);
    out[value_len] = '\0';
  };
  response_head &h = r->head;
  if (is("ETag")) {
    keep(h.etag, sizeof h.etag);
    // A tag too long to keep is a tag all the same, one that names nothing
    // a resume could send back: the date beside it never stands in for it.
    if (value_len > 0 && !h.etag[0]) std::snprintf(h.etag, sizeof h.etag, "%s", "-");
  } else if (is("Last-Modified")) {
    keep(h.last_modified, sizeof h.last_modified);
    for (const char *c = h.last_modified; *c; ++c) {
      if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7f) h.last_modified[0] = '\0';
    }
  } else if (is("Content-Range")) {
    keep(h.content_range, sizeof h.content_range);
  } else if (is("Content-Length")) {
    char digits[32] = "";
    keep(digits, sizeof digits);
    char *end = nullptr;
    const long long length = std::strtoll(digits, &end, 10);
    h.length = digits[0] >= '0' && digits[0] <= '9' && end && *end == '\0' ? length : -1;
  } else if (is("Retry-After")) {
    h.retry_after = parse_retry_after(value, value_len);
  } else if (is("Location")) {
    h.location = value_len > 0;
  }
  return len;
}

// The body's writer: every block that reaches the file is also handed to
// the caller's function, and the writeback of each full stretch started. An
// error page that stands beside a partial entity is dropped.
std::size_t write_body(char *data, std::size_t size, std::size_t count, void *userdata) {
  auto *w = static_cast<transfer *>(userdata);
  const auto len = static_cast<long long>(size * count);
  if (w->limit >= 0 && len > w->limit - (w->discard ? w->dropped : static_cast<long long>(w->written))) {
    w->too_large = true;
    return 0;
  }
  if (w->discard) {
    w->dropped += len;
    return size * count;
  }
  const std::size_t written = std::fwrite(data, size, count, w->file);
  if (w->options->on_body) w->options->on_body(w->options->on_body_context, data, written * size);
  w->written += static_cast<off_t>(written * size);
  if (w->options->abandon && w->options->abandon(w->options->on_body_context)) {
    w->abandoned = true;
    return 0;
  }
  if (w->writeback && w->written - w->started >= k_writeback_stretch) {
    if (std::fflush(w->file) != 0) return 0;
    const int fd = fileno(w->file);
    if (w->part && w->started > w->synced) {
      // A part is made to outlast a power cut a stretch behind the body:
      // the stretch before this one, whose writeback began a stretch ago,
      // is waited for, and recorded as written.
      sync_file_range(fd, w->synced, w->started - w->synced,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      w->synced = w->started;
      w->record_part(w->synced);
    }
    sync_file_range(fd, w->started, w->written - w->started, SYNC_FILE_RANGE_WRITE);
    w->started = w->written;
  }
  return written;
}

// Opens libcurl's sockets close-on-exec, so that no process the caller
// starts meanwhile inherits them.
curl_socket_t open_socket(void *, curlsocktype, curl_sockaddr *address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Keeps the final response's entity tag on the open destination under name,
// when the response carries exactly one and it is safe; otherwise removes
// whatever tag an earlier file of that name left on it, since a tag must
// never stand beside other bytes than its own. A file system without
// extended attributes keeps none.
void keep_entity_tag(CURL *handle, int fd, const char *name) {
  const curl_header_api *api = load_curl_header();
  curl_header *header = nullptr;
  if (api && api->easy_header(handle, "ETag", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header->amount == 1 &&
      safe_entity_tag(header->value, std::strlen(header->value)) &&
      s_set_attribute(fd, name, header->value, std::strlen(header->value), 0) == 0) {
    return;
  }
  fremovexattr(fd, name);
}

// Options every request sets: the URL, redirects, the User-Agent, the block
// size and the bounds, and the headers given.
CURLcode set_request(const curl_api &api, CURL *handle, const char *url, long connect_timeout_s,
                     curl_slist *headers, head_reader *reader) {
  api.easy_setopt(handle, CURLOPT_URL, url);
  // The responses' heads are read for the retries, without changing the
  // request; a proxy's answer to CONNECT is none of them.
  api.easy_setopt(handle, CURLOPT_HEADERFUNCTION, read_header);
  api.easy_setopt(handle, CURLOPT_HEADERDATA, reader);
  api.easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(handle, CURLOPT_USERAGENT, k_user_agent);
  // Receives in blocks of up to 512 KiB (libcurl's largest) instead of 16 KiB:
  // a fast transfer then takes a thirtieth of the reads and writes.
  api.easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
  // No signal is ever raised or caught for a timeout: the caller's process
  // may run other threads.
  api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // A libcurl that cannot take the bounds or the headers does not transfer.
  CURLcode rc = set_transfer_bounds(api, handle, url, connect_timeout_s);
  if (rc == CURLE_OK && headers) rc = api.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  return rc;
}

// Notes what an attempt received, headers and body, for the benchmarks and
// the tests: the first attempt of a transfer starts the count, later ones
// add to it.
void note_received(const curl_api &api, CURL *handle, bool first) {
  long header_bytes = 0;
  curl_off_t body_bytes = 0;
  api.easy_getinfo(handle, CURLINFO_HEADER_SIZE, &header_bytes);
  api.easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &body_bytes);
  const long long received = static_cast<long long>(header_bytes) + static_cast<long long>(body_bytes);
  s_last_received = first ? received : s_last_received + received;
}

// Whether an attempt ever reached the server (or the proxy).
bool reached(const curl_api &api, CURL *handle, const head_reader &reader) {
  curl_off_t connect_us = 0;
  api.easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_us);
  return reader.saw_response || connect_us > 0;
}

// The scheme-less host (and port) of url, without user information.
void host_of(const char *url, char (&out)[256]) {
  const char *at = url;
  if (const char *scheme = std::strstr(at, "://")) at = scheme + 3;
  std::size_t len = std::strcspn(at, "/?#");
  if (const void *user = std::memchr(at, '@', len)) {
    const std::size_t skip = static_cast<std::size_t>(static_cast<const char *>(user) - at) + 1;
    at += skip;
    len -= skip;
  }
  std::snprintf(out, sizeof out, "%.*s", static_cast<int>(len), at);
}

// The host (and port) of the URL that the transfer ended on.
void server_of(const curl_api &api, CURL *handle, const char *url, char (&out)[256]) {
  const char *effective = nullptr;
  api.easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  host_of(effective ? effective : url, out);
}

// The message of a transfer that libcurl ended with rc, into out; one that
// cannot trust the server says whose certificate it was and what to set.
void transfer_message(const curl_api &api, CURL *handle, const char *url, CURLcode rc, char (&out)[1024]) {
  if (!certificate_failure(rc)) {
    std::snprintf(out, sizeof out, "curl failed: %s", api.easy_strerror(rc));
    return;
  }
  char server[256];
  server_of(api, handle, url, server);
  std::snprintf(out, sizeof out,
                "curl failed: %s (the certificate of %s could not be verified; SSL_CERT_FILE or SSL_CERT_DIR name the "
                "certificates to trust in place of the system's, NODE_EXTRA_CA_CERTS a PEM file of more to trust "
                "beside them)",
                api.easy_strerror(rc), server);
}

// Records message, with the number of attempts when there was more than one
// and, among several mirrors, the host of the one asked (urls[mirror]).
void record_failure(const char *message, int attempts, const url_list &urls, std::size_t mirror) {
  char tries[48] = "";
  if (attempts > 1) std::snprintf(tries, sizeof tries, " (after %d attempts)", attempts);
  char where[320] = "";
  if (urls.size() > 1) {
    char server[256];
    host_of(urls[mirror], server);
    if (mirror + 1 == urls.size()) {
      std::snprintf(where, sizeof where, " at %s, the last of %zu mirrors", server, urls.size());
    } else {
      std::snprintf(where, sizeof where, " at %s, mirror %zu of %zu", server, mirror + 1, urls.size());
    }
  }
  set_error("%s%s%s", message, tries, where);
}

// A request header list, freed with the loaded library's function.
class header_list {
 public:
  explicit header_list(const curl_api *api) : api_(api) {}
  header_list(const header_list &) = delete;
  header_list &operator=(const header_list &) = delete;
  ~header_list() {
    if (list_) api_->slist_free_all(list_);
  }
  // False when the header cannot be added.
  bool add(const char *line) {
    curl_slist *grown = api_->slist_append(list_, line);
    if (!grown) return false;
    list_ = grown;
    return true;
  }
  curl_slist *get() const { return list_; }
  void clear() {
    if (list_) api_->slist_free_all(list_);
    list_ = nullptr;
  }

 private:
  const curl_api *api_;
  curl_slist *list_ = nullptr;
};

}  // namespace

bool safe_entity_tag(const char *text, std::size_t len) {
  if (len > k_max_entity_tag) return false;
  if (len >= 2 && text[0] == 'W' && text[1] == '/') {
    text += 2;
    len -= 2;
  }
  if (len < 2 || text[0] != '"' || text[len - 1] != '"') return false;
  for (std::size_t i = 1; i + 1 < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f || c == '"') return false;
  }
  return true;
}

bool offline() {
  const char *value = std::getenv(k_offline_variable);
  return value && std::strcmp(value, "1") == 0;
}

int http_download_to_file(const char *url, const char *dest_path, zel_progress_cb progress_cb, void *user_data) {
  return http_download(url, dest_path, progress_cb, user_data, download_options{});
}

int http_download(const url_list &urls, const char *dest_path, zel_progress_cb progress_cb, void *user_data,
                  const download_options &options) {
  if (offline()) {
    set_error("No network access (offline): %s", urls[0]);
    return -1;
  }
  const curl_api *api = load_curl();
  curl_handle curl(api);
  if (!curl) {
    set_error("curl_easy_init failed");
    return -1;
  }
  // libcurl hands the body over in pieces of 16 KiB; stdio's own block would
  // make two writes of each. The buffer outlives the stream.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[k_body_buffer]);
  // A kept part is continued at its end; any other file is emptied.
  const part_record *part = options.resumable ? options.resume_part : nullptr;
  file_ptr file(std::fopen(dest_path, part ? "r+be" : "wbe"));
  if (file && part && std::fseek(file.get(), 0, SEEK_END) != 0) file.reset();
  if (!file) {
    set_error("fopen failed for %s", dest_path);
    return -1;
  }
  if (buffer) std::setvbuf(file.get(), buffer.get(), _IOFBF, k_body_buffer);
  // The clock starts before any option is set, so the rate covers name
  // resolution, connection set-up and redirects as well as the body, and
  // every attempt after the first.
  download_ctx ctx{file.get(), progress_cb, user_data, {}};
  clock_gettime(CLOCK_MONOTONIC, &ctx.start);

  CURL *handle = curl.get();
  const bool durable = options.sync && durability_enabled();
  transfer body{ctx.file, &options, &ctx, options.start_writeback && durability_enabled()};
  body.reader.owner = &body;
  body.url = urls[0];
  if (options.keep_part) body.boot = current_boot();
  if (part) {
    body.entity = true;
    body.total = part->total;
    std::snprintf(body.validator, sizeof body.validator, "%s", part->validator);
    body.written = body.started = body.synced = static_cast<off_t>(std::ftell(ctx.file));
    body.part = options.keep_part;
  }
  const char *what = nullptr;  // what the body is, in the message of its bound
  switch (options.kind) {
    case body_kind::release_index:
      body.limit = s_limits.index_bytes;
      what = "Release index";
      break;
    case body_kind::release_archive:
      body.limit = s_limits.archive_bytes;
      what = "Release archive";
      break;
    case body_kind::other:
      break;
  }
  api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  api->easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  if (progress_cb) {
    api->easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, curl_xfer_cb);
    api->easy_setopt(handle, CURLOPT_XFERINFODATA, &ctx);
    api->easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  // The request's own headers, and the same with If-Range for a resume.
  header_list headers(api);
  header_list resume_headers(api);
  char if_none_match[sizeof "If-None-Match: " + k_max_entity_tag];
  bool conditional = false;
  if (options.if_none_match) {
    std::snprintf(if_none_match, sizeof if_none_match, "If-None-Match: %s", options.if_none_match);
    conditional = safe_entity_tag(options.if_none_match, std::strlen(options.if_none_match)) &&
                  headers.add(if_none_match);
  }
  // The handle's set-up for the mirror being asked: a libcurl that cannot
  // take it does not transfer, whatever an attempt would set after it.
  CURLcode setup = set_request(*api, handle, urls[0], s_limits.connect_timeout_s, headers.get(), &body.reader);
  CURLcode rc = setup;

  mirror_attempts policy(urls.size(), options.brief_retries);
  long status = 0;
  char message[1024] = "";
  for (bool first = true;; first = false) {
    // A later attempt asks for the rest of the entity when it can name it;
    // otherwise it takes the body again from the start of an empty file.
    const bool resume = options.resumable && body.entity && body.written > 0 && body.validator[0] &&
                        body.total > static_cast<long long>(body.written);
    body.ranged = body.resumed = body.range_refused = body.discard = false;
    body.dropped = 0;
    body.reader = head_reader{{}, false, &body};
    ctx.reporting = false;
    if (first && part && body.total == static_cast<long long>(body.written)) {
      // The kept part is the whole body: nothing is left to ask for, so
      // nothing depends on the handle's set-up.
      rc = CURLE_OK;
      status = 200;
      break;
    }
    rc = setup;
    // A kept part is continued from the first attempt on.
    if (rc == CURLE_OK && (!first || body.entity)) {
      char range[32];
      std::snprintf(range, sizeof range, "%lld-", static_cast<long long>(body.written));
      char if_range[sizeof "If-Range: " + k_max_entity_tag];
      std::snprintf(if_range, sizeof if_range, "If-Range: %s", body.validator);
      resume_headers.clear();
      if (resume && (!conditional || resume_headers.add(if_none_match)) && resume_headers.add(if_range)) {
        body.ranged = true;
        rc = api->easy_setopt(handle, CURLOPT_RANGE, range);
        if (rc == CURLE_OK) rc = api->easy_setopt(handle, CURLOPT_HTTPHEADER, resume_headers.get());
      } else {
        if (!body.restart()) break;
        rc = api->easy_setopt(handle, CURLOPT_RANGE, static_cast<const char *>(nullptr));
        if (rc == CURLE_OK) rc = api->easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
      }
    }
    if (rc != CURLE_OK) {
      // A libcurl that cannot take the options does not transfer.
      transfer_message(*api, handle, urls[policy.mirror()], rc, message);
      break;
    }
    rc = api->easy_perform(handle);
    note_received(*api, handle, first);
    status = 0;
    if (rc == CURLE_OK) api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (ctx.callback_failed || body.empty_failed || body.abandoned) break;

    failure_kind kind = failure_kind::permanent;
    long retry_after = -1;
    if (body.too_large) {
      // No other attempt can make the body smaller.
      std::snprintf(message, sizeof message, "%s larger than %lld bytes", what, body.limit);
      break;
    }
    if (body.range_refused) {
      // Another range than asked for, or none at all: the next attempt
      // takes the whole body, at once.
      std::snprintf(message, sizeof message, "HTTP response code: %ld", body.reader.head.status);
      body.entity = false;
      kind = failure_kind::transient;
    } else if (rc != CURLE_OK) {
      transfer_message(*api, handle, urls[policy.mirror()], rc, message);
      kind = classify_transfer(rc, reached(*api, handle, body.reader));
    } else if (status == 200 || (status == 206 && body.resumed) || (status == 304 && conditional)) {
      break;
    } else {
      std::snprintf(message, sizeof message, "HTTP response code: %ld", status);
      if (transient_status(status)) kind = failure_kind::transient;
      retry_after = body.reader.head.retry_after;
    }
    double wait_s = 0;
    const mirror_attempts::step step = policy.next(kind, status, retry_after, body.range_refused, &wait_s);
    if (step == mirror_attempts::step::stop) break;
    if (step == mirror_attempts::step::next_mirror) {
      body.url = urls[policy.mirror()];
      setup = set_request(*api, handle, urls[policy.mirror()], s_limits.connect_timeout_s, headers.get(), &body.reader);
    } else {
      wait_before_retry(wait_s);
    }
  }
  const bool complete =
      rc == CURLE_OK && !ctx.callback_failed && !body.empty_failed && (status == 200 || (status == 206 && body.resumed));
  if (complete && status == 200 && options.etag_attribute) {
    keep_entity_tag(handle, fileno(ctx.file), options.etag_attribute);
  }
  // The close flushes stdio's last block, so its failure (a full disk, say)
  // means the body is not all in the file even though libcurl saw every
  // write succeed; so does a failed sync of a durable body.
  bool flushed = true;
  if (durable && complete) flushed = std::fflush(ctx.file) == 0 && sync_data(fileno(ctx.file));
  // A download that ended early keeps what it holds of an entity that can
  // be continued: its bytes written and synced, then their count recorded.
  // An abandoned one is not wanted any more.
  const bool keep = !complete && !body.empty_failed && !body.too_large && !body.abandoned && body.resumable_part() &&
                    body.total >= static_cast<long long>(body.written) && std::fflush(ctx.file) == 0 &&
                    (!durability_enabled() || sync_data(fileno(ctx.file)));
  if (keep) body.record_part(body.written);
  const bool kept = keep && body.part;
  flushed = std::fclose(file.release()) == 0 && flushed;
  ctx.file = nullptr;
  // The transfer is over: its handle goes before anything else is decided.
  curl.reset();

  if (body.abandoned) {
    unlink(dest_path);
    return k_abandoned;
  }
  // What ends early either stays as a part or goes.
  const auto end_early = [&] {
    if (!kept) {
      unlink(dest_path);
    } else if (options.part_kept) {
      *options.part_kept = true;
    }
    return -1;
  };
  if (ctx.callback_failed) {
    set_error("Progress callback failed");
    return end_early();
  }
  if (body.empty_failed) {
    set_error("curl failed: %s", api->easy_strerror(CURLE_WRITE_ERROR));
    unlink(dest_path);
    return -1;
  }
  if (rc == CURLE_OK && status == 304 && conditional) {
    unlink(dest_path);
    return k_not_modified;
  }
  if (!complete) {
    record_failure(message, policy.attempts(), urls, policy.mirror());
    end_early();
    return options.tell_not_found && rc == CURLE_OK && status == 404 ? k_not_found : -1;
  }
  if (!flushed) {
    set_error("curl failed: %s", api->easy_strerror(CURLE_WRITE_ERROR));
    unlink(dest_path);
    return -1;
  }
  return k_downloaded;
}

namespace {

// What the transfer writes a small document into.
struct memory_sink {
  std::string *body;
  std::size_t limit;
};

// Appends each block, or ends the transfer once the body would exceed the
// limit (or memory runs out).
std::size_t write_to_memory(char *data, std::size_t size, std::size_t count, void *userdata) {
  auto *sink = static_cast<memory_sink *>(userdata);
  const std::size_t len = size * count;
  if (len > sink->limit - sink->body->size()) return 0;
  try {
    sink->body->append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

// Small documents are fetched while the caller waits for something else:
// an offline machine must not hold it up for long.
constexpr long k_small_connect_timeout_s = 5;

}  // namespace

bool http_fetch_small(const url_list &urls, std::size_t limit, std::string *body) {
  long status = 0;
  return http_fetch_small_status(urls, limit, body, &status);
}

bool http_fetch_small_status(const url_list &urls, std::size_t limit, std::string *body, long *status,
                             std::size_t *served) {
  body->clear();
  *status = 0;
  if (served) *served = 0;
  if (offline()) return false;
  const curl_api *api = load_curl();
  curl_handle curl(api);
  if (!curl) return false;
  CURL *handle = curl.get();
  memory_sink sink{body, limit};
  head_reader reader;
  api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_memory);
  api->easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const long connect_timeout_s = std::min(s_limits.connect_timeout_s, k_small_connect_timeout_s);
  mirror_attempts policy(urls.size(), false);
  std::size_t asked = urls.size();  // the mirror the handle is set up for
  for (bool first = true;; first = false) {
    if (policy.mirror() != asked) {
      asked = policy.mirror();
      if (set_request(*api, handle, urls[asked], connect_timeout_s, nullptr, &reader) != CURLE_OK) break;
      if (served) *served = asked;
    }
    body->clear();
    reader = head_reader{};
    const CURLcode rc = api->easy_perform(handle);
    note_received(*api, handle, first);
    // A body cut off at the limit still tells the status it came with.
    *status = 0;
    api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, status);
    if (rc == CURLE_OK && *status == 200) return true;
    const failure_kind kind = rc != CURLE_OK           ? classify_transfer(rc, reached(*api, handle, reader))
                              : transient_status(*status) ? failure_kind::transient
                                                          : failure_kind::permanent;
    double wait_s = 0;
    const mirror_attempts::step step =
        policy.next(kind, *status, rc == CURLE_OK ? reader.head.retry_after : -1, false, &wait_s);
    if (step == mirror_attempts::step::stop) break;
    if (step == mirror_attempts::step::retry) wait_before_retry(wait_s);
  }
  body->clear();
  return false;
}

int set_extended_attribute(int fd, const char *name, const void *value, std::size_t size) {
  return s_set_attribute(fd, name, value, size, 0);
}

long long testing::last_transfer_received() { return s_last_received; }

void testing::set_extended_attributes_unsupported(bool unsupported) {
  s_set_attribute = unsupported ? fail_unsupported : fsetxattr;
}

}  // namespace zel
