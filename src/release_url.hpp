// Where releases are fetched from: the directory that holds index.json and
// the version directories, on the release server or on a mirror that the
// environment names.
#pragma once

#include <cstddef>

namespace zel {

// The environment variable that names a mirror: the URL of a directory laid
// out as the release server's /dist.
inline constexpr const char k_mirror_variable[] = "KESTAVOR_ZEL_MIRROR";

// Composes the URL of a file on the release server into out: the mirror
// (without one trailing "/") when KESTAVOR_ZEL_MIRROR is set and not empty,
// else the base URL followed by "/dist", then the printf-style rest, which
// begins with "/". The variable is read afresh on every call. A mirror must
// be http:// or https:// (either in any case), a host, an optional port and
// path, with no user information, query, fragment, white space or control
// character, and the URL made from it must fit into 511 bytes and into out;
// otherwise false, with "Invalid KESTAVOR_ZEL_MIRROR: %s" recorded (the value
// cut to 200 bytes). Without a mirror the URL is cut at the buffer's end, as
// every path is.
bool release_url(char *out, std::size_t size, const char *rest_fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace zel
