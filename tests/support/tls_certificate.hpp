// Certificates for the address 127.0.0.1, made in the test process with
// OpenSSL, for the tests' HTTPS servers: self-signed, or issued by a private
// certificate authority.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace zel_test {

class SelfSignedCertificate {
 public:
  SelfSignedCertificate();  // a fresh P-256 key and a certificate valid for a day
  ~SelfSignedCertificate();
  SelfSignedCertificate(const SelfSignedCertificate &) = delete;
  SelfSignedCertificate &operator=(const SelfSignedCertificate &) = delete;

  X509 *certificate() const { return certificate_; }
  EVP_PKEY *key() const { return key_; }
  // Writes the certificate as PEM, for a client that is to trust it.
  void write_pem(const std::string &path) const;

 private:
  EVP_PKEY *key_ = nullptr;
  X509 *certificate_ = nullptr;
};

// A private certificate authority, as a company runs its own, and a server
// certificate for 127.0.0.1 that only it signs.
class PrivateAuthority {
 public:
  PrivateAuthority();
  ~PrivateAuthority();
  PrivateAuthority(const PrivateAuthority &) = delete;
  PrivateAuthority &operator=(const PrivateAuthority &) = delete;

  X509 *server_certificate() const { return server_certificate_; }
  EVP_PKEY *server_key() const { return server_key_; }
  // Writes the authority's own certificate as PEM, for a client that is to
  // trust what it signs.
  void write_pem(const std::string &path) const;
  // Writes the same into dir under the name OpenSSL looks it up by there
  // (its subject's hash and ".0").
  void write_hashed(const std::string &dir) const;
  // The authority's certificate in DER, the binary form that no PEM reader
  // takes.
  std::string der() const;

 private:
  EVP_PKEY *key_ = nullptr;
  X509 *certificate_ = nullptr;
  EVP_PKEY *server_key_ = nullptr;
  X509 *server_certificate_ = nullptr;
};

}  // namespace zel_test
