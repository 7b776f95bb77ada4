/*
 * Assembles an X.509 certificate field by field with OpenSSL, signs it with its own fresh key and
 * can write it out as PEM. check() turns each failed step into an exception that names the step.
 * The object owns both the key and the certificate, and its accessors lend out plain pointers that
 * are valid only while it lives.
 */
#include "tls_certificate.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace zel_test {

namespace {

void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("cannot make the test certificate: ") + what);
}

void add_extension(X509 *certificate, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, value);
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed either way, and before check() can throw.
  X509_EXTENSION_free(extension);
  check(added, value);
}

}  // namespace

SelfSignedCertificate::SelfSignedCertificate() {
  key_ = EVP_EC_gen("P-256");
  check(key_ != nullptr, "key");
  certificate_ = X509_new();
  check(certificate_ != nullptr, "certificate");
  // The field counts from zero: 2 means version 3, which extensions require.
  check(X509_set_version(certificate_, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1) == 1, "serial");
  // Starting an hour back keeps the certificate valid for a peer whose clock runs slightly behind.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate_), 86400) != nullptr, "validity");
  check(X509_set_pubkey(certificate_, key_) == 1, "public key");
  X509_NAME *name = X509_get_subject_name(certificate_);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                                   -1, -1, 0) == 1,
        "name");
  check(X509_set_issuer_name(certificate_, name) == 1, "issuer");
  add_extension(certificate_, NID_basic_constraints, "critical,CA:TRUE");
  // Clients that connect to an IP address look for it among the alternative names of type IP.
  add_extension(certificate_, NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers the fields above, so signing comes last. X509_sign returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(certificate_, key_, EVP_sha256()) > 0, "signature");
}

SelfSignedCertificate::~SelfSignedCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

void SelfSignedCertificate::write_pem(const std::string &path) const {
  FILE *out = std::fopen(path.c_str(), "w");
  check(out != nullptr, "PEM file");
  const bool written = PEM_write_X509(out, certificate_) == 1;
  // fclose comes first in the condition so that the file is closed even after a failed write; it
  // also reports errors from flushing buffered data.
  check(std::fclose(out) == 0 && written, "PEM file");
}

}  // namespace zel_test
