/*
 * credential_process: credentials printed by an external command, the way the AWS CLI runs it
 * (IAM Roles Anywhere's signing helper, on-premises vaults).
 *
 * The command runs through /bin/sh with stdin from /dev/null, in its own process group, and must
 * print within the time limit, on stdout, one JSON object: "Version" 1, non-empty "AccessKeyId"
 * and "SecretAccessKey", optional "SessionToken" and "Expiration" (ISO 8601; absent: never
 * expires). Past the time limit the whole process group is killed. stdout (it holds the secret)
 * and stderr (helpers print tokens and key paths there) never reach a log line or an error text:
 * errors name only the exit status and how many bytes were written.
 *
 * Blocks for at most the time limit: run it only from pool threads (a caching provider's fetch).
 */
#ifndef ORVAWS_PROCESS_CREDENTIALS_H
#define ORVAWS_PROCESS_CREDENTIALS_H

#include <cstdint>
#include <string>

#include "orvaws/OrvAwsCredentials.h"

namespace OrvAws {

constexpr int64_t kCredentialProcessTimeoutMs = 30 * 1000;
/** A longer answer on stdout is refused. */
constexpr size_t kCredentialProcessMaxOutput = size_t{64} * 1024;

/** Parses the process's JSON answer; false with a reason that never quotes the answer. */
bool ParseProcessCredentials(const std::string &json, AWSCredentials &out, std::string &error);

/** Runs command and parses its answer; false with a reason (no secret, no stderr text). */
bool RunCredentialProcess(const std::string &command, int64_t timeoutMs, AWSCredentials &out,
                          std::string &error);

class ProcessCredentialsResolver : public CredentialsResolver {
 public:
  explicit ProcessCredentialsResolver(std::string command, int64_t timeoutMs = kCredentialProcessTimeoutMs)
      : command_(std::move(command)), timeoutMs_(timeoutMs) {}
  bool Resolve(AWSCredentials &out, std::string &error) override {
    return RunCredentialProcess(command_, timeoutMs_, out, error);
  }
  const char *Name() const override { return "ProcessCredentials"; }

 private:
  std::string command_;
  int64_t timeoutMs_;
};

}  // namespace OrvAws

#endif
