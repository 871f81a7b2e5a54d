/*
 * The AWS Security Token Service over HTTPS: AssumeRole (signed with SigV4, service "sts") and
 * AssumeRoleWithWebIdentity (unsigned, the token is the proof), in the query protocol (form body,
 * Version 2011-06-15), answers and error answers read with expat.
 *
 * Calls block (bounded by the configuration's timeouts, with up to kStsMaxAttempts tries on
 * throttling, 5xx and transport failures) and so run on pool threads only. A client is immutable
 * after construction and may be used by several threads at once. Error texts carry the service's
 * code and message, redacted (RedactForLog) and cut, never a key, token or signature.
 */
#ifndef ORVAWS_STS_H
#define ORVAWS_STS_H

#include <memory>
#include <string>

#include "orvaws/OrvAwsCredentials.h"
#include "orvaws/OrvAwsHttp.h"

namespace OrvAws {

constexpr int kStsMaxAttempts = 3;

struct StsResult {
  bool ok = false;
  AWSCredentials credentials;
  std::string assumedRoleArn;
  long httpStatus = 0;    // of the last attempt; 0 when no response came
  std::string errorCode;  // e.g. AccessDenied, Throttling, or "Transport" / "MalformedResponse"
  std::string errorMessage;
  int attempts = 0;
  /** "code: message" for log lines. */
  std::string ErrorText() const;
};

struct AssumeRoleRequest {
  std::string roleArn;
  std::string roleSessionName;  // empty: one is made up ("orvaws-<ms>")
  std::string externalId;
  int durationSeconds = 0;  // 0: the service's default (3600)
};

struct AssumeRoleWithWebIdentityRequest {
  std::string roleArn;
  std::string roleSessionName;   // empty: one is made up
  std::string webIdentityToken;  // never logged
  int durationSeconds = 0;
};

/** Parses an STS answer body (either action) or error body; exposed for tests and fuzzing. */
bool ParseStsResponse(const std::string &xml, long httpStatus, StsResult &result);

class StsClient {
 public:
  /**
   * config gives region (empty: resolved as for any client), scheme, timeouts, CA and proxy; its
   * endpointOverride is ignored, as it names the endpoint of the client the configuration was made
   * for: STS goes to AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, else the regional STS endpoint.
   * credentials sign AssumeRole (AssumeRoleWithWebIdentity needs none). env is read here only.
   * Signing uses SkewCorrectedClockMs; a clock-skew refusal with a Date header corrects the offset
   * and is tried once more at once.
   */
  StsClient(const ClientConfiguration &config, std::shared_ptr<AWSCredentialsProvider> credentials,
            const EnvLookup &env = ProcessEnv);

  bool AssumeRole(const AssumeRoleRequest &request, StsResult &result) const;
  bool AssumeRoleWithWebIdentity(const AssumeRoleWithWebIdentityRequest &request, StsResult &result) const;

  const std::string &Endpoint() const { return url_; }
  const std::string &Region() const { return region_; }
  /** Backoff before the nth retry (1-based); short, as callers are refresh tasks. */
  static int64_t RetryDelayMs(int retry);

 private:
  /** secret: a parameter value to keep out of error texts. */
  bool Call(const std::string &body, bool sign, StsResult &result, const std::string *secret = nullptr) const;

  ClientConfiguration config_;
  std::shared_ptr<AWSCredentialsProvider> credentials_;
  std::string region_;
  std::string url_;
  std::string urlError_;
};

}  // namespace OrvAws

#endif
