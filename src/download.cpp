// HTTP downloads into files with progress: libcurl loaded on first use, the
// transfer, the bounds it runs under and the progress reports.
#include "download.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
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
CURLcode set_transfer_bounds(const curl_api &api, CURL *curl, const char *url) {
  const bool https = strncasecmp(url, "https://", 8) == 0;
  CURLcode rc = api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_MAXREDIRS, s_limits.max_redirects);
  if (rc == CURLE_OK) rc = api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s_limits.connect_timeout_s);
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
  ctx->progress_cb(ctx->user_data, percent, rate);
  return 0;
}

int http_download_to_file(const char *url, const char *dest_path, zel_progress_cb progress_cb, void *user_data) {
  const curl_api *api = load_curl();
  curl_handle curl(api);
  if (!curl) {
    set_error("curl_easy_init failed");
    return -1;
  }
  file_ptr file(std::fopen(dest_path, "wb"));
  if (!file) {
    set_error("fopen failed for %s", dest_path);
    return -1;
  }
  // The clock starts before any option is set, so the rate covers name
  // resolution, connection set-up and redirects as well as the body.
  download_ctx ctx{file.get(), progress_cb, user_data, {}};
  clock_gettime(CLOCK_MONOTONIC, &ctx.start);

  CURL *handle = curl.get();
  // No write function: libcurl's own writer appends the body to the stream.
  api->easy_setopt(handle, CURLOPT_URL, url);
  api->easy_setopt(handle, CURLOPT_WRITEDATA, ctx.file);
  api->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(handle, CURLOPT_USERAGENT, k_user_agent);
  // Receives in blocks of up to 512 KiB (libcurl's largest) instead of 16 KiB:
  // a fast transfer then takes a thirtieth of the reads and writes.
  api->easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (progress_cb) {
    api->easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, curl_xfer_cb);
    api->easy_setopt(handle, CURLOPT_XFERINFODATA, &ctx);
    api->easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  // A libcurl that cannot take the bounds does not transfer unbounded.
  CURLcode rc = set_transfer_bounds(*api, handle, url);
  if (rc == CURLE_OK) rc = api->easy_perform(handle);

  // Closed at once, whatever the outcome. The close flushes stdio's last
  // block, so its failure (a full disk, say) means the body is not all in
  // the file even though libcurl saw every write succeed.
  const bool flushed = std::fclose(file.release()) == 0;
  ctx.file = nullptr;

  if (rc != CURLE_OK) {
    set_error("curl failed: %s", api->easy_strerror(rc));
    curl.reset();
    unlink(dest_path);
    return -1;
  }
  long status = 0;
  api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl.reset();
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
  return 0;
}

}  // namespace zel
