// The certificates a download trusts, and the extra ones of
// NODE_EXTRA_CA_CERTS added to the store of each TLS handshake.
#include "download_trust.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include "fs.hpp"
#include "lazy_library.hpp"
#include "raii.hpp"
#include "testing.hpp"

namespace zel {

namespace {

char s_trusted_certificates[1024];  // set only by the tests' seam; empty: none

// An environment setting, or null when it is unset or empty.
const char *setting(const char *name) {
  const char *value = std::getenv(name);
  return value && value[0] ? value : nullptr;
}

// The bytes of the file of extra certificates, read once per process.
struct extra_certificates {
  bool read = false;
  std::string pem;  // empty: the file adds nothing
};
extra_certificates s_extra;

// Reads the file that NODE_EXTRA_CA_CERTS names into s_extra, once: only a
// regular file, opened without waiting (a FIFO or a device adds nothing), of
// at most k_extra_certificates_limit bytes.
void read_extra_certificates() noexcept {
  if (s_extra.read) return;
  s_extra.read = true;
  const char *path = setting("NODE_EXTRA_CA_CERTS");
  if (!path) return;
  unique_fd fd(open_regular(path));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_size > static_cast<off_t>(k_extra_certificates_limit)) return;
  try {
    // One byte more than the limit tells a file that grew beyond it.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = read_full(fd.get(), bytes.data(), bytes.size());
    if (n < 0 || static_cast<std::size_t>(n) > k_extra_certificates_limit) return;
    bytes.resize(static_cast<std::size_t>(n));
    s_extra.pem = std::move(bytes);
  } catch (...) {
    // No memory for the file: it adds nothing.
  }
}

// What a handshake's store is reached and filled with, from the OpenSSL
// that libcurl uses (already loaded with it).
struct store_api {
  X509_STORE *(*get_cert_store)(const SSL_CTX *);
};
struct pem_api {
  BIO *(*bio_new_mem_buf)(const void *, int);
  int (*bio_free)(BIO *);
  X509 *(*pem_read_bio_x509)(BIO *, X509 **, pem_password_cb *, void *);
  void (*x509_free)(X509 *);
  int (*store_add_cert)(X509_STORE *, X509 *);
  int (*err_set_mark)();
  int (*err_pop_to_mark)();
};

const store_api *load_store_api() {
  return load_library_api<store_api>("libssl.so.3", [](store_api &api, symbol_binder &take) {
    take(api.get_cert_store, "SSL_CTX_get_cert_store");
  });
}

const pem_api *load_pem_api() {
  return load_library_api<pem_api>("libcrypto.so.3", [](pem_api &api, symbol_binder &take) {
    take(api.bio_new_mem_buf, "BIO_new_mem_buf");
    take(api.bio_free, "BIO_free");
    take(api.pem_read_bio_x509, "PEM_read_bio_X509");
    take(api.x509_free, "X509_free");
    take(api.store_add_cert, "X509_STORE_add_cert");
    take(api.err_set_mark, "ERR_set_mark");
    take(api.err_pop_to_mark, "ERR_pop_to_mark");
  });
}

// A PEM block is never encrypted here: no pass phrase is ever asked for (a
// library must not read the terminal).
int no_pass_phrase(char *, int, int, void *) { return -1; }

// Adds to store every certificate of the PEM text that loads. Each block
// from "-----BEGIN " to the end of its "-----END " line is read by itself,
// so that a damaged one, one of another kind, one without its end, or the
// text between blocks costs nothing but itself. OpenSSL's error queue is left
// as it was found.
void add_certificates(const pem_api &api, X509_STORE *store, std::string_view pem) {
  static constexpr std::string_view k_begin = "-----BEGIN ";
  static constexpr std::string_view k_end = "-----END ";
  api.err_set_mark();
  std::size_t at = pem.find(k_begin);
  while (at != std::string_view::npos) {
    const std::size_t end = pem.find(k_end, at + k_begin.size());
    if (end == std::string_view::npos) break;
    // A block that begins before this one ends is the one that counts.
    const std::size_t next = pem.find(k_begin, at + k_begin.size());
    if (next < end) {
      at = next;
      continue;
    }
    const std::size_t line_end = pem.find('\n', end);
    const std::size_t stop = line_end == std::string_view::npos ? pem.size() : line_end + 1;
    if (BIO *bio = api.bio_new_mem_buf(pem.data() + at, static_cast<int>(stop - at))) {
      if (X509 *certificate = api.pem_read_bio_x509(bio, nullptr, no_pass_phrase, nullptr)) {
        api.store_add_cert(store, certificate);  // a certificate already there stays once
        api.x509_free(certificate);
      }
      api.bio_free(bio);
    }
    at = pem.find(k_begin, stop);
  }
  api.err_pop_to_mark();
}

// libcurl's call once the handshake's store is set up: adds the extra
// certificates to it. Whatever fails adds nothing and lets the handshake go
// on with the store as it is.
CURLcode add_extra_certificates(CURL *, void *ssl_ctx, void *) {
  read_extra_certificates();
  if (s_extra.pem.empty()) return CURLE_OK;
  const store_api *store_fns = load_store_api();
  const pem_api *pem_fns = load_pem_api();
  if (!store_fns || !pem_fns) return CURLE_OK;
  if (X509_STORE *store = store_fns->get_cert_store(static_cast<const SSL_CTX *>(ssl_ctx))) {
    add_certificates(*pem_fns, store, s_extra.pem);
  }
  return CURLE_OK;
}

}  // namespace

CURLcode set_trust(CURL *curl, CURLcode (*setopt)(CURL *, CURLoption, ...), const char *tls_backend) {
  if (s_trusted_certificates[0]) return setopt(curl, CURLOPT_CAINFO, s_trusted_certificates);
  const char *file = setting("SSL_CERT_FILE");
  const char *dir = setting("SSL_CERT_DIR");
  CURLcode rc = CURLE_OK;
  if (file || dir) {
    rc = setopt(curl, CURLOPT_CAINFO, file);
    if (rc == CURLE_OK) rc = setopt(curl, CURLOPT_CAPATH, dir);
  }
  if (rc != CURLE_OK) return rc;
  // Only an OpenSSL 3 handshake hands over the store that the libraries
  // loaded here can fill; once the file is read, only one that adds
  // something is asked for.
  const bool wanted = s_extra.read ? !s_extra.pem.empty() : setting("NODE_EXTRA_CA_CERTS") != nullptr;
  if (wanted && tls_backend && std::strncmp(tls_backend, "OpenSSL/3.", 10) == 0) {
    // A libcurl that cannot call back keeps its store as it is.
    setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_certificates);
  }
  return CURLE_OK;
}

void testing::set_trusted_certificates(const char *pem_path) {
  std::snprintf(s_trusted_certificates, sizeof s_trusted_certificates, "%s", pem_path ? pem_path : "");
}

void testing::forget_extra_certificates() { s_extra = extra_certificates{}; }

}  // namespace zel
