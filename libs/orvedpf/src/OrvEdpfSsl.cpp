// Kept apart from OrvEdpfGlobal.cpp so only users of InitSsl() pull OpenSSL into their link.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "orvedpf/OrvEdpfGlobal.h"

namespace OrvEdpf {

void InitSsl() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
}

void CleanupSsl() {}

}  // namespace OrvEdpf
