// Arbitrary bytes as the body of an STS answer (AssumeRole, AssumeRoleWithWebIdentity or an error),
// with the HTTP status picked by the first byte. What the parser promises: success only with a full
// set of credentials, and a failure always names an error code for the retry rule.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "orvaws/OrvAwsSts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const long kStatuses[] = {200, 200, 200, 400, 403, 500, 503, 302};
  const long status = kStatuses[data[0] & 7];
  const std::string xml(reinterpret_cast<const char *>(data + 1), size - 1);
  OrvAws::StsResult result;
  const bool ok = OrvAws::ParseStsResponse(xml, status, result);
  if (ok != result.ok) abort();
  if (ok && (result.credentials.IsEmpty() || result.credentials.sessionToken.empty())) abort();
  if (ok && (status < 200 || status >= 300)) abort();
  if (!ok && result.errorCode.empty()) abort();
  result.ErrorText();
  return 0;
}
