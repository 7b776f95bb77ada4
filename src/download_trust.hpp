// The certificates a download trusts: the system's store, or the one that
// SSL_CERT_FILE and SSL_CERT_DIR name, plus the extra certificates of
// NODE_EXTRA_CA_CERTS.
#pragma once

#include <cstddef>
#include <curl/curl.h>

namespace zel {

// The largest file of extra certificates that is read; a larger one adds
// nothing.
inline constexpr std::size_t k_extra_certificates_limit = 1 << 20;

// Sets on curl, through libcurl's setopt, the certificates its servers are
// checked against, as other tools read the same settings: SSL_CERT_FILE and
// SSL_CERT_DIR replace the system's store (each the one place of its kind,
// the other then unused unless set too); NODE_EXTRA_CA_CERTS, a PEM file,
// adds the certificates of it that load to whatever store is in use, as
// the TLS handshake sets that store up (libcurl on OpenSSL 3, as
// tls_backend names it, "OpenSSL/3.0.11" say; with another, nothing is
// added). Damaged blocks, other text, and a file that cannot be read (not
// there, no regular file, over 1 MiB) add nothing, so that trust is never
// less than the store's. The file is read once per process, by the first
// handshake that needs it: plain HTTP never opens it. Without any of the
// settings, libcurl's own defaults stay untouched.
CURLcode set_trust(CURL *curl, CURLcode (*setopt)(CURL *, CURLoption, ...), const char *tls_backend);

}  // namespace zel
