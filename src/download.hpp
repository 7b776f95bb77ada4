// HTTP downloads into files, with progress.
#pragma once

#include "kestavor-zel.h"

namespace zel {

// Fetches url with a GET into dest_path (created or truncated). 0 only when
// the final response, after redirects, is a complete 200; otherwise -1 with
// the reason recorded and no file left at dest_path. progress_cb (may be
// null) receives user_data, the percentage received and the average rate in
// MiB/s, once the body's length is known.
int http_download_to_file(const char *url, const char *dest_path, zel_progress_cb progress_cb, void *user_data);

}  // namespace zel
