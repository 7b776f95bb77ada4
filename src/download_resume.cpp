// The validators of a resumed download.
#include "download_resume.hpp"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "download.hpp"

namespace zel {

namespace {

// Any tag that safe_entity_tag passes therefore fits the validator buffer with its terminator.
static_assert(k_max_validator == k_max_entity_tag);

// Whether tag is a strong entity tag that is safe to send back.
bool strong_tag(const char *tag) {
  const std::size_t len = std::strlen(tag);
  return len > 0 && tag[0] == '"' && safe_entity_tag(tag, len);
}

}  // namespace

bool resume_validator(const char *etag, const char *last_modified, char (&out)[k_max_validator + 1]) {
  out[0] = '\0';
  // A weak or malformed tag yields "", not the date: W/"a" beside a Last-Modified returns false.
  const char *validator = etag[0] ? (strong_tag(etag) ? etag : "") : last_modified;
  // Refused rather than cut short by snprintf, since a truncated date could never equal the full
  // one in resume_continues.
  if (std::strlen(validator) > k_max_validator) return false;
  std::snprintf(out, sizeof out, "%s", validator);
  return out[0] != '\0';
}

bool resume_continues(const char *content_range, const char *etag, const char *last_modified, long long offset,
                      long long total, const char *validator) {
  if (!validator[0]) return false;
  const char *named = strong_tag(etag) ? etag : last_modified;
  if (std::strcmp(named, validator) != 0) return false;
  if (strncasecmp(content_range, "bytes ", 6) != 0) return false;
  long long first = -1, last = -1, length = -1;
  int end = 0;
  // %n is not counted in the 3 conversions; it gives the end relative to the skipped "bytes ", so
  // trailing text is rejected, as is an unknown length "*".
  if (std::sscanf(content_range + 6, " %lld-%lld/%lld%n", &first, &last, &length, &end) != 3 ||
      content_range[6 + end] != '\0') {
    return false;
  }
  // With offset 100 and total 1000, only 100-999/1000 passes.
  return first == offset && length == total && last == length - 1;
}

}  // namespace zel
