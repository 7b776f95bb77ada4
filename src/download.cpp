// HTTP downloads into files with progress.
#include "download.hpp"

#include <cstdio>
#include <ctime>
#include <strings.h>
#include <unistd.h>

#include "core.hpp"
#include "kestavor-zel.h"
#include "raii.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the tests' seams.
transfer_limits s_limits = k_transfer_limits;
char s_trusted_certificates[1024];  // empty: the system's store

constexpr const char k_user_agent[] = "kestavor-zel/1.0";

// The bounds and protocol rules that every transfer adds to its own options.
// Only HTTP and HTTPS are spoken, on the first request and after redirects,
// and a download that begins on HTTPS never follows a redirect to plain HTTP.
CURLcode set_transfer_bounds(CURL *curl, const char *url) {
  const bool https = strncasecmp(url, "https://", 8) == 0;
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, s_limits.max_redirects);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s_limits.connect_timeout_s);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, s_limits.low_speed_bytes_per_s);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, s_limits.low_speed_time_s);
  if (rc == CURLE_OK && s_trusted_certificates[0]) {
    rc = curl_easy_setopt(curl, CURLOPT_CAINFO, s_trusted_certificates);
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
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    set_error("curl_easy_init failed");
    return -1;
  }
  FilePtr file(std::fopen(dest_path, "wb"));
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
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, ctx.file);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, k_user_agent);
  if (progress_cb) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, curl_xfer_cb);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  // A libcurl that cannot take the bounds does not transfer unbounded.
  CURLcode rc = set_transfer_bounds(handle, url);
  if (rc == CURLE_OK) rc = curl_easy_perform(handle);

  // Closed at once, whatever the outcome. The close flushes stdio's last
  // block, so its failure (a full disk, say) means the body is not all in
  // the file even though libcurl saw every write succeed.
  const bool flushed = std::fclose(file.release()) == 0;
  ctx.file = nullptr;

  if (rc != CURLE_OK) {
    set_error("curl failed: %s", curl_easy_strerror(rc));
    curl.reset();
    unlink(dest_path);
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl.reset();
  if (status != 200) {
    set_error("HTTP response code: %ld", status);
    unlink(dest_path);
    return -1;
  }
  if (!flushed) {
    set_error("curl failed: %s", curl_easy_strerror(CURLE_WRITE_ERROR));
    unlink(dest_path);
    return -1;
  }
  return 0;
}

}  // namespace zel

