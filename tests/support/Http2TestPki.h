/*
 * Certificates for TLS tests, made at test time in a fresh temporary folder (removed by the destructor):
 * a test CA, a server certificate it signs for "localhost", 127.0.0.1 and ::1, one it signs for another name,
 * a server certificate for "localhost" signed by a second CA that nobody trusts, one the test CA signed that
 * has expired, and a self-signed one for "localhost".
 */
#ifndef ORV_TESTS_SUPPORT_HTTP2TESTPKI_H
#define ORV_TESTS_SUPPORT_HTTP2TESTPKI_H

#include <string>

namespace orv_test {

class Http2TestPki {
 public:
  Http2TestPki();
  ~Http2TestPki();
  Http2TestPki(const Http2TestPki &) = delete;
  Http2TestPki &operator=(const Http2TestPki &) = delete;

  /** False (with a gtest failure) when anything could not be made. */
  bool ok() const { return ok_; }

  std::string dir;
  std::string ca_file;      // trusted test CA (PEM)
  std::string ca_dir;       // folder with the test CA under its subject hash, for SSL_CERT_DIR
  std::string server_cert;  // localhost, 127.0.0.1 and ::1, signed by the test CA
  std::string server_key;
  std::string wrong_host_cert;  // "wrong.example.invalid", signed by the test CA
  std::string wrong_host_key;
  std::string untrusted_cert;  // localhost, signed by an untrusted CA
  std::string untrusted_key;
  std::string expired_cert;  // localhost, signed by the test CA, expired yesterday
  std::string expired_key;
  std::string self_signed_cert;  // localhost, signed by its own key
  std::string self_signed_key;

 private:
  bool ok_ = false;
};

}  // namespace orv_test

#endif
