// Arbitrary text as each JSON credentials answer the plug-in reads: the custom credentials file
// (read from a file, as a profile reads it), the container and instance-metadata endpoints'
// answer, and a credential_process's output; and as the ISO 8601 expirations they carry. The first
// byte picks the reader.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "OvsLexProfile.h"
#include "fuzz_target.h"
#include "orvaneserver/apt_log.h"
#include "orvaws/OrvAwsCredentials.h"
#include "orvaws/OrvAwsCredentialsProviders.h"
#include "orvaws/OrvAwsProcessCredentials.h"

namespace {

void CheckCredentials(bool ok, const OrvAws::AWSCredentials &credentials, const std::string &error) {
  if (ok && credentials.IsEmpty()) abort();
  if (!ok && error.empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      static const std::string path = "/tmp/orv-fuzz-" + std::to_string(getpid()) + "-custom.json";
      static const struct Cleanup {
        ~Cleanup() { unlink(path.c_str()); }
      } cleanup;
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
      }
      std::string id, secret;
      if (LEX::LexProfileCustom::ReadCredentials(path, id, secret) && (id.empty() || secret.empty())) abort();
      break;
    }
    case 1: {
      OrvAws::AWSCredentials credentials;
      std::string error;
      CheckCredentials(OrvAws::ParseJsonCredentials(text, credentials, error), credentials, error);
      break;
    }
    case 2: {
      OrvAws::AWSCredentials credentials;
      std::string error;
      CheckCredentials(OrvAws::ParseProcessCredentials(text, credentials, error), credentials, error);
      break;
    }
    default: {
      int64_t ms = 0;
      OrvAws::ParseIso8601(text, ms);
      break;
    }
  }
  return 0;
}
