// HTTP downloads into files with progress: libcurl loaded on first use, the
// transfer, the bounds it runs under and the progress reports.
#include "download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core.hpp"
#include "fs.hpp"
#include "kestavor-zel.h"
#include "lazy_library.hpp"
#include "raii.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the tests' seams.
transfer_limits s_limits = k_transfer_limits;
char s_trusted_certificates[1024];  // empty: the system's store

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
  });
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
  if (rc == CURLE_OK && s_trusted_certificates[0]) {
    rc = api.easy_setopt(curl, CURLOPT_CAINFO, s_trusted_certificates);
  }
  return rc;
}

}  // namespace

void testing::set_transfer_limits(const transfer_limits *limits) { s_limits = limits ? *limits : k_transfer_limits; }

void testing::set_trusted_certificates(const char *pem_path) {
  std::snprintf(s_trusted_certificates, sizeof s_trusted_certificates, "%s", pem_path ? pem_path : "");
}

int curl_xfer_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  const auto *ctx = static_cast<const download_ctx *>(clientp);
  if (!ctx || !ctx->progress_cb || dltotal <= 0) return 0;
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

// What the transfer writes the body into when the caller sees it on the
// way or its writeback is started as it arrives.
struct body_writer {
  std::FILE *file;
  const download_options *options;
  bool writeback;     // start the writeback of every full stretch
  off_t started = 0;  // bytes whose writeback has been started
  off_t written = 0;  // bytes handed to the stream
};

// Writeback is started in stretches of this many bytes, so that the disk
// works while the body is still arriving and a sync at its end has little
// left to wait for.
constexpr off_t k_writeback_stretch = 8 << 20;

// The body reaches the file in writes of this many bytes.
constexpr std::size_t k_body_buffer = 256 * 1024;

// libcurl's own writer, with every block that reaches the file also handed
// to the caller's function, and the writeback of each full stretch started.
std::size_t write_body(char *data, std::size_t size, std::size_t count, void *userdata) {
  auto *w = static_cast<body_writer *>(userdata);
  const std::size_t written = std::fwrite(data, size, count, w->file);
  if (w->options->on_body) w->options->on_body(w->options->on_body_context, data, written * size);
  w->written += static_cast<off_t>(written * size);
  if (w->writeback && w->written - w->started >= k_writeback_stretch) {
    if (std::fflush(w->file) != 0) return 0;
    sync_file_range(fileno(w->file), w->started, w->written - w->started, SYNC_FILE_RANGE_WRITE);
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
                     curl_slist *headers) {
  api.easy_setopt(handle, CURLOPT_URL, url);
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

// Notes what the transfer received, headers and body, for the benchmarks.
void note_received(const curl_api &api, CURL *handle) {
  long header_bytes = 0;
  curl_off_t body_bytes = 0;
  api.easy_getinfo(handle, CURLINFO_HEADER_SIZE, &header_bytes);
  api.easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &body_bytes);
  s_last_received = static_cast<long long>(header_bytes) + static_cast<long long>(body_bytes);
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

int http_download_to_file(const char *url, const char *dest_path, zel_progress_cb progress_cb, void *user_data) {
  return http_download(url, dest_path, progress_cb, user_data, download_options{});
}

int http_download(const char *url, const char *dest_path, zel_progress_cb progress_cb, void *user_data,
                  const download_options &options) {
  const curl_api *api = load_curl();
  curl_handle curl(api);
  if (!curl) {
    set_error("curl_easy_init failed");
    return -1;
  }
  // libcurl hands the body over in pieces of 16 KiB; stdio's own block would
  // make two writes of each. The buffer outlives the stream.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[k_body_buffer]);
  file_ptr file(std::fopen(dest_path, "wbe"));
  if (!file) {
    set_error("fopen failed for %s", dest_path);
    return -1;
  }
  if (buffer) std::setvbuf(file.get(), buffer.get(), _IOFBF, k_body_buffer);
  // The clock starts before any option is set, so the rate covers name
  // resolution, connection set-up and redirects as well as the body.
  download_ctx ctx{file.get(), progress_cb, user_data, {}};
  clock_gettime(CLOCK_MONOTONIC, &ctx.start);

  CURL *handle = curl.get();
  const bool writeback = options.start_writeback && durability_enabled();
  const bool durable = options.sync && durability_enabled();
  body_writer body{ctx.file, &options, writeback};
  if (options.on_body || writeback) {
    api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
    api->easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  } else {
    // No write function: libcurl's own writer appends the body to the stream.
    api->easy_setopt(handle, CURLOPT_WRITEDATA, ctx.file);
  }
  if (progress_cb) {
    api->easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, curl_xfer_cb);
    api->easy_setopt(handle, CURLOPT_XFERINFODATA, &ctx);
    api->easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  header_list headers(api);
  bool conditional = false;
  if (options.if_none_match) {
    char line[sizeof "If-None-Match: " + k_max_entity_tag];
    std::snprintf(line, sizeof line, "If-None-Match: %s", options.if_none_match);
    conditional = safe_entity_tag(options.if_none_match, std::strlen(options.if_none_match)) && headers.add(line);
  }
  CURLcode rc = set_request(*api, handle, url, s_limits.connect_timeout_s, headers.get());
  if (rc == CURLE_OK) rc = api->easy_perform(handle);
  note_received(*api, handle);

  long status = 0;
  if (rc == CURLE_OK) {
    // A status that cannot be read stays 0.
    api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 && options.etag_attribute) keep_entity_tag(handle, fileno(ctx.file), options.etag_attribute);
  }
  // The close flushes stdio's last block, so its failure (a full disk, say)
  // means the body is not all in the file even though libcurl saw every
  // write succeed; so does a failed sync of a durable body.
  bool flushed = true;
  if (durable && rc == CURLE_OK && status == 200) {
    flushed = std::fflush(ctx.file) == 0 && sync_data(fileno(ctx.file));
  }
  flushed = std::fclose(file.release()) == 0 && flushed;
  ctx.file = nullptr;
  // The transfer is over: its handle goes before anything else is decided.
  curl.reset();

  if (ctx.callback_failed) {
    set_error("Progress callback failed");
    unlink(dest_path);
    return -1;
  }
  if (rc != CURLE_OK) {
    set_error("curl failed: %s", api->easy_strerror(rc));
    unlink(dest_path);
    return -1;
  }
  if (status == 304 && conditional) {
    unlink(dest_path);
    return k_not_modified;
  }
  if (status != 200) {
    set_error("HTTP response code: %ld", status);
    unlink(dest_path);
    return -1;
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

bool http_fetch_small(const char *url, std::size_t limit, std::string *body) {
  body->clear();
  const curl_api *api = load_curl();
  curl_handle curl(api);
  if (!curl) return false;
  CURL *handle = curl.get();
  memory_sink sink{body, limit};
  api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_memory);
  api->easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const long connect_timeout_s = std::min(s_limits.connect_timeout_s, k_small_connect_timeout_s);
  CURLcode rc = set_request(*api, handle, url, connect_timeout_s, nullptr);
  if (rc == CURLE_OK) rc = api->easy_perform(handle);
  note_received(*api, handle);
  long status = 0;
  if (rc == CURLE_OK) api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK && status == 200) return true;
  body->clear();
  return false;
}

bool http_fetch_small_status(const char *url, std::size_t limit, std::string *body, long *status) {
  body->clear();
  *status = 0;
  const curl_api *api = load_curl();
  curl_handle curl(api);
  if (!curl) return false;
  CURL *handle = curl.get();
  memory_sink sink{body, limit};
  api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_memory);
  api->easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const long connect_timeout_s = std::min(s_limits.connect_timeout_s, k_small_connect_timeout_s);
  CURLcode rc = set_request(*api, handle, url, connect_timeout_s, nullptr);
  if (rc == CURLE_OK) rc = api->easy_perform(handle);
  note_received(*api, handle);
  // A body cut off at the limit still tells the status it came with.
  api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, status);
  if (rc == CURLE_OK && *status == 200) return true;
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
