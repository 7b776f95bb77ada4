// Release URLs: the compiled-in release server or the run-time mirror.
#include "release_url.hpp"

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

bool compose(char *out, std::size_t size, const char *rest_fmt, va_list args) {
  char rest[k_max_url + 1];
  std::vsnprintf(rest, sizeof rest, rest_fmt, args);
  const char *mirror = std::getenv(k_mirror_variable);
  if (!mirror || !mirror[0]) {
    std::snprintf(out, size, "%s/dist%s", release_base_url(), rest);
    return true;
  }
  std::size_t len = std::strlen(mirror);
  if (mirror[len - 1] == '/') --len;
  if (valid_mirror(mirror, len)) {
    const int n = std::snprintf(out, size, "%.*s%s", static_cast<int>(len), mirror, rest);
    if (n >= 0 && static_cast<std::size_t>(n) < size && static_cast<std::size_t>(n) <= k_max_url) return true;
  }
  if (size > 0) out[0] = '\0';
  set_error("Invalid KESTAVOR_ZEL_MIRROR: %.200s", mirror);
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

}  // namespace zel
