/*
 * Makes X.509 certificates in memory with OpenSSL and hands them out as PEM files or DER bytes.
 * Both constructors go through make_certificate, which creates the key, fills in the fields and
 * extensions and signs; the objects then own the resulting certificates and keys until their
 * destructors free them. PrivateAuthority makes its own pair first, because the server certificate
 * takes its issuer name and signature from it. Failed OpenSSL and file steps end in check, which
 * throws.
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

// What a certificate is for.
enum class Role {
  self_signed_server,  // a server for 127.0.0.1 that signs itself (and so may sign)
  authority,           // a certificate authority that signs servers
  server,              // a server for 127.0.0.1 that an authority signs
};

// A certificate for a fresh P-256 key (into *key), valid for a day, named
// name: signed by issuer with issuer_key, or by itself when issuer is null.
X509 *make_certificate(const char *name, Role role, X509 *issuer, EVP_PKEY *issuer_key, EVP_PKEY **key) {
  *key = EVP_EC_gen("P-256");
  check(*key != nullptr, "key");
  X509 *certificate = X509_new();
  check(certificate != nullptr, "certificate");
  // Shared by all certificates of the process, so that two with the same issuer name still differ
  // in serial number.
  static long serial = 1;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(certificate, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++) == 1, "serial");
  // Starting an hour back leaves room for clocks that differ slightly.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate), 86400) != nullptr, "validity");
  check(X509_set_pubkey(certificate, *key) == 1, "public key");
  X509_NAME *subject = X509_get_subject_name(certificate);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name), -1, -1,
                                   0) == 1,
        "name");
  check(X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject) == 1, "issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char *value) {
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, value);
    // X509_add_ext stores a copy, so the extension is freed here either way, before check can
    // throw.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    check(added, value);
  };
  add(NID_basic_constraints, role == Role::server ? "critical,CA:FALSE" : "critical,CA:TRUE");
  if (role == Role::authority) {
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Clients that connect to an address match it against this IP entry, not against the common
    // name.
    add(NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signing comes last, since the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence > 0.
  check(X509_sign(certificate, issuer_key ? issuer_key : *key, EVP_sha256()) > 0, "signature");
  return certificate;
}

void write_certificate(X509 *certificate, const std::string &path) {
  FILE *out = std::fopen(path.c_str(), "w");
  check(out != nullptr, "PEM file");
  const bool written = PEM_write_X509(out, certificate) == 1;
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // errors in flushing buffered data.
  check(std::fclose(out) == 0 && written, "PEM file");
}

}  // namespace

SelfSignedCertificate::SelfSignedCertificate() {
  certificate_ = make_certificate("127.0.0.1", Role::self_signed_server, nullptr, nullptr, &key_);
}

SelfSignedCertificate::~SelfSignedCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

void SelfSignedCertificate::write_pem(const std::string &path) const { write_certificate(certificate_, path); }

PrivateAuthority::PrivateAuthority() {
  // Each authority bears a name of its own, as different authorities do.
  static int count = 0;
  const std::string name = "kestavor-zel test authority " + std::to_string(++count);
  certificate_ = make_certificate(name.c_str(), Role::authority, nullptr, nullptr, &key_);
  server_certificate_ = make_certificate("127.0.0.1", Role::server, certificate_, key_, &server_key_);
}

PrivateAuthority::~PrivateAuthority() {
  X509_free(server_certificate_);
  EVP_PKEY_free(server_key_);
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

void PrivateAuthority::write_pem(const std::string &path) const { write_certificate(certificate_, path); }

void PrivateAuthority::write_hashed(const std::string &dir) const {
  char name[16];
  // Zero-padded to eight hex digits: a hash of 0x1a2b gives "00001a2b.0", 11 bytes with the NUL.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate_));
  write_certificate(certificate_, dir + "/" + name);
}

std::string PrivateAuthority::der() const {
  unsigned char *bytes = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is released below once
  // copied.
  const int len = i2d_X509(certificate_, &bytes);
  check(len > 0, "DER");
  std::string out(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(len));
  OPENSSL_free(bytes);
  return out;
}

}  // namespace zel_test
