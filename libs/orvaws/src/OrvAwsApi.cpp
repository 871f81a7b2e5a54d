/*
 * Brings up OpenSSL and, unless logging is off, installs the logger made by the caller's factory;
 * shutdown flushes that logger before dropping it.
 */
#include "orvaws/OrvAwsApi.h"

#include <openssl/crypto.h>

namespace OrvAws {

void InitAPI(const SDKOptions &options) {
  OPENSSL_init_crypto(0, nullptr);
  const LoggingOptions &logging = options.loggingOptions;
  if (logging.logLevel != LogLevel::Off && logging.logger_create_fn) {
    SetLogSystem(logging.logger_create_fn());
  }
}

void ShutdownAPI(const SDKOptions &) {
  if (auto system = GetLogSystem()) system->Flush();
  SetLogSystem(nullptr);
}

const char *Version() {
  return "orvaws 1.0.0";
}

}  // namespace OrvAws
