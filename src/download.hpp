// HTTP downloads into files, with progress.
#pragma once

#include <cstdio>
#include <ctime>
#include <curl/curl.h>

#include "kestavor-zel.h"

namespace zel {

// Fetches url with a GET into dest_path (created or truncated). 0 only when
// the final response, after redirects, is a complete 200; otherwise -1 with
// the reason recorded and no file left at dest_path. progress_cb (may be
// null) receives user_data, the percentage received and the average rate in
// MiB/s, once the body's length is known.
int http_download_to_file(const char *url, const char *dest_path, zel_progress_cb progress_cb, void *user_data);

// The progress record of one download. It lives in the frame of
// http_download_to_file for as long as libcurl may call back.
struct download_ctx {
  std::FILE *file;              // the open destination, libcurl's write target
  zel_progress_cb progress_cb;  // the caller's function, may be null
  void *user_data;              // handed back to progress_cb unchanged
  struct timespec start;        // CLOCK_MONOTONIC when the download began
};

// libcurl's transfer-information callback; clientp is the download_ctx. Once
// the total is announced (dltotal > 0) it passes the percentage received,
// unclamped, and the average rate since start to the caller's function.
// Returns 0 always: a download is never cancelled from here.
int curl_xfer_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

// The bounds every download runs under.
struct transfer_limits {
  long connect_timeout_s;       // name resolution, TCP and TLS set-up together
  long low_speed_bytes_per_s;   // a transfer slower than this ...
  long low_speed_time_s;        // ... for this long is abandoned as stalled
  long max_redirects;           // redirects followed before giving up
};

// A slow but live connection gets through these: a minute of silence
// mid-body ends a transfer, a mere trickle does not; a redirect loop ends
// after 20 hops, as in common browsers.
inline constexpr transfer_limits k_transfer_limits{30, 1, 60, 20};

}  // namespace zel
