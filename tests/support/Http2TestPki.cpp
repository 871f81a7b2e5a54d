/*
 * Builds X.509 key and certificate pairs with OpenSSL and writes them as PEM files into one
 * temporary folder. The constructor sets the paths, then makes the two CAs ahead of the leaves
 * they sign, because signing needs the issuer's key and name. Pairs live in memory only while the
 * constructor runs; afterwards tests use the files. The steps are chained with &&, so the first
 * failure skips the rest and ends in one gtest failure with ok_ left false.
 */
#include "Http2TestPki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

namespace orv_test {

namespace {

// Owns both OpenSSL objects. The free functions accept null, so a pair that was only half made is
// released as well.
struct KeyAndCert {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// Builds the extension from its text form. The context supplies the certificates behind values
// that are worked out: "hash" reads the subject's public key and "keyid:always" reads the issuer's
// key identifier, so both must be in place before the call.
bool AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A P-256 key and a certificate for cn, signed by issuer (self-signed when issuer is null), valid from an
// hour before now until |valid_for| seconds from now.
bool Make(KeyAndCert &out, const char *cn, const KeyAndCert *issuer, bool is_ca, const char *san,
          long valid_for = 7 * 24 * 3600) {
  // EVP_EC_gen() without its macro, which casts the curve name's const away.
  char curve[] = "P-256";
  out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  out.cert = X509_new();
  if (!out.key || !out.cert) return false;
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the 16-byte serial from needing an extra leading zero byte in its
  // DER form.
  serial[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
  BN_free(bn);
  // A negative valid_for puts the whole hour-long validity in the past: -86400 gives a start 90000
  // seconds ago and an end 86400 seconds ago.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), valid_for > 0 ? -3600 : valid_for - 3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), valid_for);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME *name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1,
                             0);
  // A self-signed certificate is its own issuer, so its subject name has to be filled in before it
  // is copied to the issuer name.
  X509 *issuer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  bool ok = true;
  if (is_ca) {
    ok = ok && AddExtension(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExtension(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExtension(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(out.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExtension(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExtension(out.cert, issuer_cert, NID_subject_alt_name, san);
    // A self-signed leaf has no issuer key to name.
    if (issuer) ok = ok && AddExtension(out.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  EVP_PKEY *sign_key = issuer ? issuer->key : out.key;
  return ok && X509_sign(out.cert, sign_key, EVP_sha256()) > 0;
}

// Writes the certificate if there is one, otherwise the private key, unencrypted so that it loads
// without a passphrase.
bool WritePem(const std::string &path, X509 *cert, EVP_PKEY *key) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  fclose(f);
  return ok;
}

}  // namespace

Http2TestPki::Http2TestPki() {
  char tmpl[] = "/tmp/orv-h2pki-XXXXXX";
  // On failure dir stays empty, which tells the destructor that there is nothing to remove.
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir = tmpl;
  ca_file = dir + "/ca.pem";
  ca_dir = dir + "/ca.d";
  server_cert = dir + "/server.pem";
  server_key = dir + "/server.key";
  wrong_host_cert = dir + "/wrong.pem";
  wrong_host_key = dir + "/wrong.key";
  untrusted_cert = dir + "/untrusted.pem";
  untrusted_key = dir + "/untrusted.key";
  expired_cert = dir + "/expired.pem";
  expired_key = dir + "/expired.key";
  self_signed_cert = dir + "/self-signed.pem";
  self_signed_key = dir + "/self-signed.key";

  KeyAndCert ca, server, wrong, other_ca, untrusted, expired, self_signed;
  bool ok = Make(ca, "Orvane Test CA", nullptr, true, nullptr) &&
            Make(server, "localhost", &ca, false, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
            Make(wrong, "wrong.example.invalid", &ca, false, "DNS:wrong.example.invalid") &&
            Make(other_ca, "Untrusted Test CA", nullptr, true, nullptr) &&
            Make(untrusted, "localhost", &other_ca, false, "DNS:localhost,IP:127.0.0.1") &&
            Make(expired, "localhost", &ca, false, "DNS:localhost,IP:127.0.0.1", -24 * 3600) &&
            Make(self_signed, "localhost", nullptr, false, "DNS:localhost,IP:127.0.0.1");
  ok = ok && WritePem(ca_file, ca.cert, nullptr) && WritePem(server_cert, server.cert, nullptr) &&
       WritePem(server_key, nullptr, server.key) && WritePem(wrong_host_cert, wrong.cert, nullptr) &&
       WritePem(wrong_host_key, nullptr, wrong.key) && WritePem(untrusted_cert, untrusted.cert, nullptr) &&
       WritePem(untrusted_key, nullptr, untrusted.key) && WritePem(expired_cert, expired.cert, nullptr) &&
       WritePem(expired_key, nullptr, expired.key) && WritePem(self_signed_cert, self_signed.cert, nullptr) &&
       WritePem(self_signed_key, nullptr, self_signed.key);
  if (ok) {
    std::error_code ec;
    std::filesystem::create_directory(ca_dir, ec);
    char hashed[32];
    // OpenSSL looks a CA up in a folder by its subject hash as eight hex digits plus a counter:
    // hash 0x1a2b3c gives "/001a2b3c.0".
    snprintf(hashed, sizeof(hashed), "/%08lx.0", X509_subject_name_hash(ca.cert));
    ok = !ec && WritePem(ca_dir + hashed, ca.cert, nullptr);
  }
  if (!ok) ADD_FAILURE() << "could not make the test certificates in " << dir;
  ok_ = ok;
}

// Uses the error_code form of remove_all, so a failed removal does not throw out of the
// destructor.
Http2TestPki::~Http2TestPki() {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace orv_test
