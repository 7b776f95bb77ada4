// Where releases are fetched from: the directory that holds index.json and
// the version directories, on the release server or on a mirror that the
// environment names.
#pragma once

#include <cstddef>

namespace zel {

// The environment variable that names the mirrors: the URLs of directories
// laid out as the release server's /dist, one or several separated by
// single spaces, tried in order.
inline constexpr const char k_mirror_variable[] = "KESTAVOR_ZEL_MIRROR";

// The most mirrors that KESTAVOR_ZEL_MIRROR may name.
inline constexpr std::size_t k_max_mirrors = 8;

// The URL of one file on every mirror, in the order they are tried; a
// single one without a mirror.
struct release_urls {
  std::size_t count = 0;
  char url[k_max_mirrors][512] = {};
  const char *list[k_max_mirrors] = {};  // url[i], for the downloader
};

// Composes the URL of a file on the release server into out: the first
// mirror (without one trailing "/") when KESTAVOR_ZEL_MIRROR is set and not
// empty, else the base URL followed by "/dist", then the printf-style rest,
// which begins with "/". The variable is read afresh on every call. Each
// mirror must be http:// or https:// (either in any case), a host, an
// optional port and path, with no user information, query, fragment, white
// space or control character, and the URL made from it must fit into 511
// bytes and into out; otherwise (or for an empty name between two spaces,
// or more than k_max_mirrors) false, with "Invalid KESTAVOR_ZEL_MIRROR: %s"
// recorded, naming the first mirror that is invalid (the whole value for
// too many), cut to 200 bytes. Without a mirror the URL is cut at the
// buffer's end, as every path is.
bool release_url(char *out, std::size_t size, const char *rest_fmt, ...) __attribute__((format(printf, 3, 4)));

// The same URL on every mirror, in order, under the same rules.
bool release_url_list(release_urls *out, const char *rest_fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zel
