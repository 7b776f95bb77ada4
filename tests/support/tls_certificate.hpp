// A self-signed certificate for the address 127.0.0.1, made in the test
// process with OpenSSL, for the tests' HTTPS servers.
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

}  // namespace zel_test
