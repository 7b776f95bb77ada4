// Release URLs: the compiled-in release server or the run-time mirror.
#include "release_url.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core.hpp"

namespace zel {

namespace {

// The longest request URL a mirror may make, as the download URL buffers
// hold it.
constexpr std::size_t k_max_url = 511;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A port: one to five digits naming 1 to 65535.
bool valid_port(const char *p, std::size_t len) {
  if (len == 0 || len > 5) return false;
  unsigned long value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (!is_digit(p[i])) return false;
    value = value * 10 + static_cast<unsigned long>(p[i] - '0');
  }
  return value >= 1 && value <= 65535;
}

// Whether value (len bytes, one trailing "/" already dropped) is an http or
// https URL of a host, an optional port and an optional path, and nothing
// else.
bool valid_mirror(const char *value, std::size_t len) {
  std::size_t at;
  if (len >= 7 && strncasecmp(value, "http://", 7) == 0) {
    at = 7;
  } else if (len >= 8 && strncasecmp(value, "https://", 8) == 0) {
    at = 8;
  } else {
    return false;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // White space, control characters, a query or a fragment.
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') return false;
  }
  const char *authority = value + at;
  const char *slash = static_cast<const char *>(std::memchr(authority, '/', len - at));
  const std::size_t authority_len = slash ? static_cast<std::size_t>(slash - authority) : len - at;
  if (std::memchr(authority, '@', authority_len)) return false;  // user information

  // The host: a bracketed IPv6 literal or a name, then ":port" or nothing.
  std::size_t host_len;
  if (authority_len > 0 && authority[0] == '[') {
    const char *close = static_cast<const char *>(std::memchr(authority, ']', authority_len));
    if (!close || close == authority + 1) return false;
    host_len = static_cast<std::size_t>(close - authority) + 1;
  } else {
    const char *colon = static_cast<const char *>(std::memchr(authority, ':', authority_len));
    host_len = colon ? static_cast<std::size_t>(colon - authority) : authority_len;
  }
  if (host_len == 0) return false;
  if (host_len == authority_len) return true;
  return authority[host_len] == ':' && valid_port(authority + host_len + 1, authority_len - host_len - 1);
}

// Composes rest on every mirror (or the release server) into out.
bool compose_all(release_urls *out, const char *rest_fmt, va_list args) {
  out->count = 0;
  char rest[k_max_url + 1];
  std::vsnprintf(rest, sizeof rest, rest_fmt, args);
  const char *mirror = std::getenv(k_mirror_variable);
  if (!mirror || !mirror[0]) {
    // Cut at the buffer's end, as every path is.
    if (std::snprintf(out->url[0], sizeof out->url[0], "%s/dist%s", release_base_url(), rest) < 0) out->url[0][0] = '\0';
    out->list[0] = out->url[0];
    out->count = 1;
    return true;
  }
  for (const char *at = mirror;; ++at) {
    std::size_t len = std::strcspn(at, " ");
    const char *one = at;
    if (out->count == k_max_mirrors) {
      set_error("Invalid KESTAVOR_ZEL_MIRROR: %.200s", mirror);
      out->count = 0;
      return false;
    }
    if (len > 0 && one[len - 1] == '/') --len;
    char *url = out->url[out->count];
    bool valid = false;
    if (len > 0 && valid_mirror(one, len)) {
      const int n = std::snprintf(url, sizeof out->url[0], "%.*s%s", static_cast<int>(len), one, rest);
      valid = n >= 0 && static_cast<std::size_t>(n) <= k_max_url;
    }
    if (!valid) {
      // An empty name (two spaces, or one at either end) is named by the
      // whole value.
      const std::size_t named = std::strcspn(one, " ");
      if (named == 0) one = mirror;
      set_error("Invalid KESTAVOR_ZEL_MIRROR: %.*s",
                static_cast<int>(std::min<std::size_t>(named == 0 ? std::strlen(mirror) : named, 200)), one);
      out->count = 0;
      return false;
    }
    out->list[out->count] = url;
    ++out->count;
    at += std::strcspn(at, " ");
    if (!*at) return true;
  }
}

bool compose(char *out, std::size_t size, const char *rest_fmt, va_list args) {
  release_urls all;
  if (!compose_all(&all, rest_fmt, args)) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  const int n = std::snprintf(out, size, "%s", all.url[0]);
  // Without a mirror the URL is cut at the buffer's end, as every path is.
  if (!std::getenv(k_mirror_variable) || !std::getenv(k_mirror_variable)[0] ||
      (n >= 0 && static_cast<std::size_t>(n) < size)) {
    return true;
  }
  if (size > 0) out[0] = '\0';
  const char *mirror = std::getenv(k_mirror_variable);
  set_error("Invalid KESTAVOR_ZEL_MIRROR: %.*s", static_cast<int>(std::min<std::size_t>(std::strcspn(mirror, " "), 200)),
            mirror);
  return false;
}

}  // namespace

bool release_url(char *out, std::size_t size, const char *rest_fmt, ...) {
  va_list args;
  va_start(args, rest_fmt);
  const bool ok = compose(out, size, rest_fmt, args);
  va_end(args);
  return ok;
}

bool release_url_list(release_urls *out, const char *rest_fmt, ...) {
  va_list args;
  va_start(args, rest_fmt);
  const bool ok = compose_all(out, rest_fmt, args);
  va_end(args);
  return ok;
}

}  // namespace zel
