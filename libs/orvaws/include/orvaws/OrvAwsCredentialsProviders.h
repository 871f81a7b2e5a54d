/*
 * The credential resolvers of the SDK's default chain and of the STS providers, and the factories
 * that wrap them in caching providers.
 *
 * Every resolver here may block (files, STS, metadata endpoints) and is only run by its caching
 * provider on a pool thread, or by a chain that is itself so run. The environment is read through
 * the EnvLookup given at construction. No resolver logs or returns a secret, a session token, a
 * web identity token, a metadata token or a container authorization token.
 *
 * Default chain, in the SDK's order: environment; shared files profile (AWS_PROFILE or "default",
 * with credential_process, and role_arn + source_profile / credential_source /
 * web_identity_token_file chains); web identity (AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN,
 * AWS_ROLE_SESSION_NAME); container
 * credentials when AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI is set, else instance
 * metadata (IMDSv2) unless AWS_EC2_METADATA_DISABLED is "true". The first that gives credentials
 * wins; each refresh walks the chain again.
 */
#ifndef ORVAWS_CREDENTIALS_PROVIDERS_H
#define ORVAWS_CREDENTIALS_PROVIDERS_H

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvaws/OrvAwsCredentials.h"
#include "orvaws/OrvAwsCredentialsFile.h"
#include "orvaws/OrvAwsProcessCredentials.h"
#include "orvaws/OrvAwsSts.h"

namespace OrvAws {

/**
 * Parses the JSON answer of the container and instance-metadata endpoints; false with a reason that
 * never quotes a secret. Exposed for tests and fuzzing.
 */
bool ParseJsonCredentials(const std::string &body, AWSCredentials &out, std::string &error);

/** A copy of config that does not hold the executor (what resolvers and STS clients keep). */
ClientConfiguration WithoutExecutor(const ClientConfiguration &config);

/** Makes the STS client that signs with the given (source) credentials. */
using StsClientFactory = std::function<std::shared_ptr<StsClient>(const AWSCredentials &credentials)>;

/** A factory making StsClient(config, those credentials, env). */
StsClientFactory DefaultStsClientFactory(const ClientConfiguration &config, const EnvLookup &env);

/** AssumeRole with fixed parameters through one STS client. */
class AssumeRoleResolver : public CredentialsResolver {
 public:
  AssumeRoleResolver(std::shared_ptr<StsClient> sts, AssumeRoleRequest request)
      : sts_(std::move(sts)), request_(std::move(request)) {}
  bool Resolve(AWSCredentials &out, std::string &error) override;
  const char *Name() const override { return "STSAssumeRoleCredentials"; }

 private:
  std::shared_ptr<StsClient> sts_;
  AssumeRoleRequest request_;
};

/**
 * A profile of the shared files, read again on each fetch: static keys, credential_process (run
 * with a time limit, see OrvAwsProcessCredentials.h), or role_arn assumed with the credentials of
 * source_profile (recursively), of credential_source (Environment, Ec2InstanceMetadata,
 * EcsContainer) or of web_identity_token_file. A profile met twice in one
 * chain is refused (a profile naming itself as source uses its own static keys, as the SDK does).
 */
class ProfileCredentialsResolver : public CredentialsResolver {
 public:
  /** durationSeconds: for every AssumeRole (0: the profile's duration_seconds, else the service's). */
  ProfileCredentialsResolver(std::string profile, const ClientConfiguration &config, EnvLookup env,
                             int durationSeconds = 0, StsClientFactory factory = nullptr);
  bool Resolve(AWSCredentials &out, std::string &error) override;
  const char *Name() const override { return "ProfileConfigFileCredentials"; }
  const std::string &Profile() const { return profile_; }
  /** Time limit of a profile's credential_process (kCredentialProcessTimeoutMs unless set). */
  void SetProcessTimeoutMs(int64_t timeoutMs) { processTimeoutMs_ = timeoutMs; }

 private:
  bool ResolveProfile(const SharedFiles &files, const std::string &name, std::set<std::string> &visited,
                      AWSCredentials &out, std::string &error);

  std::string profile_;
  ClientConfiguration config_;
  EnvLookup env_;
  int durationSeconds_;
  StsClientFactory factory_;
  int64_t processTimeoutMs_ = kCredentialProcessTimeoutMs;
};

/** AssumeRoleWithWebIdentity with a token read from a file on each fetch. */
class WebIdentityCredentialsResolver : public CredentialsResolver {
 public:
  /** From AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME, else the profile's keys. */
  WebIdentityCredentialsResolver(const ClientConfiguration &config, EnvLookup env);
  WebIdentityCredentialsResolver(const ClientConfiguration &config, EnvLookup env, std::string tokenFile,
                                 std::string roleArn, std::string sessionName);
  bool Resolve(AWSCredentials &out, std::string &error) override;
  const char *Name() const override { return "STSAssumeRoleWebIdentityCredentials"; }
  bool Configured() const { return !tokenFile_.empty() && !roleArn_.empty(); }

 private:
  ClientConfiguration config_;
  EnvLookup env_;
  std::string tokenFile_;
  std::string roleArn_;
  std::string sessionName_;
};

/**
 * Container credentials: http://169.254.170.2 + AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, else
 * AWS_CONTAINER_CREDENTIALS_FULL_URI, which must be https or name a loopback host (or the ECS/EKS
 * link-local addresses); Authorization from AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE, else
 * AWS_CONTAINER_AUTHORIZATION_TOKEN.
 */
class ContainerCredentialsResolver : public CredentialsResolver {
 public:
  /** relativeBase: where relative URIs go (tests point it at a local server). */
  ContainerCredentialsResolver(const ClientConfiguration &config, EnvLookup env,
                               std::string relativeBase = "http://169.254.170.2");
  bool Resolve(AWSCredentials &out, std::string &error) override;
  const char *Name() const override { return "ContainerCredentials"; }
  bool Configured() const;

  /** Whether a full URI may be used: https, or http to a loopback or the container link-local hosts. */
  static bool FullUriAllowed(const std::string &uri, std::string &why);

 private:
  ClientConfiguration config_;
  EnvLookup env_;
  std::string relativeBase_;
};

/**
 * Instance metadata, IMDSv2 only: a session token (PUT /latest/api/token), then the role name and
 * its credentials under /latest/meta-data/iam/security-credentials/. Endpoint from
 * AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254; 1 s timeouts so a machine
 * outside EC2 gives up quickly. Nothing is sent when AWS_EC2_METADATA_DISABLED is "true".
 */
class InstanceMetadataCredentialsResolver : public CredentialsResolver {
 public:
  InstanceMetadataCredentialsResolver(const ClientConfiguration &config, const EnvLookup &env);
  bool Resolve(AWSCredentials &out, std::string &error) override;
  const char *Name() const override { return "InstanceProfileCredentials"; }
  bool Disabled() const { return disabled_; }
  /** The instance's region (/latest/meta-data/placement/region), with the same token and timeouts. */
  bool FetchRegion(std::string &region, std::string &error);

 private:
  bool FetchToken(std::string &error);

  ClientConfiguration config_;
  std::string endpoint_;
  bool disabled_ = false;
  std::string token_;  // the metadata session token; never logged
  std::chrono::steady_clock::time_point tokenExpiry_;
};

class ChainCredentialsResolver : public CredentialsResolver {
 public:
  explicit ChainCredentialsResolver(std::vector<std::shared_ptr<CredentialsResolver>> chain)
      : chain_(std::move(chain)) {}
  bool Resolve(AWSCredentials &out, std::string &error) override;
  const char *Name() const override { return "DefaultAWSCredentialsProviderChain"; }
  const std::vector<std::shared_ptr<CredentialsResolver>> &Chain() const { return chain_; }
  /** Name of the provider that gave the last credentials (empty before). */
  std::string LastSource() const;

 private:
  std::vector<std::shared_ptr<CredentialsResolver>> chain_;
  mutable std::mutex mutex_;
  std::string last_;
};

/** The default chain's resolvers in order, for what env configures. */
std::shared_ptr<ChainCredentialsResolver> MakeDefaultChainResolver(const ClientConfiguration &config,
                                                                   const EnvLookup &env);

/** The default chain as a started caching provider on config.executor. */
std::shared_ptr<CachingCredentialsProvider> MakeDefaultCredentialsProviderChain(
    const ClientConfiguration &config, const EnvLookup &env = ProcessEnv);

/**
 * The SDK's STS assume-role provider: roleArn assumed through sts, credentials valid for
 * loadFrequencySeconds (also the DurationSeconds asked for); started on executor.
 */
std::shared_ptr<CachingCredentialsProvider> MakeSTSAssumeRoleCredentialsProvider(
    const std::string &roleArn, const std::string &sessionName, const std::string &externalId,
    int loadFrequencySeconds, std::shared_ptr<StsClient> sts,
    const std::shared_ptr<PooledThreadExecutor> &executor);

/**
 * The SDK's STS profile provider: the profile's role_arn assumed for durationMinutes with an STS
 * client the factory makes from the source credentials; a profile without role_arn gives its keys.
 */
std::shared_ptr<CachingCredentialsProvider> MakeSTSProfileCredentialsProvider(
    const std::string &profile, int64_t durationMinutes, StsClientFactory factory,
    const ClientConfiguration &config, const EnvLookup &env = ProcessEnv);

}  // namespace OrvAws

#endif
