/*
 * AWS profiles and the Lex clients made from them.
 *
 * A LexProfile owns one OrvLexClient: the endpoint URI conversations go to, the credentials
 * provider, the pooled executor of "thread-pool-size" threads on which network credentials are
 * fetched and refreshed, and the event-stream signer. LexProfileManager keeps one profile per
 * distinct credential choice, region and endpoint, in four maps keyed by the descriptor fields that
 * identify the credentials, each with the region and endpoint the client signs for and sends to.
 *
 * Threads: CreateProfile, GetLexClient and every OrvLexClient call run on the engine worker;
 * Destroy runs on the host thread after the worker has ended. No locks of their own, except the
 * STS client slot of LexProfileSts, which the STS profile provider fills from a pool thread. A
 * client's constructor may wait (bounded by ClientConfiguration::credentialsWaitMs, 2 s) for its
 * first network credentials; after that signing only reads cached credentials and refreshes
 * happen on the pool.
 *
 * How the engine uses it:
 *   Engine::ProcessOpen (worker):  profiles_.Init(default_profile_) — false fails the open;
 *   Engine::CreateLexClient(d):    LexProfile *p = profiles_.CreateProfile(d);
 *                                  return p ? p->GetClient() : nullptr;
 *   Lex method (worker):           OrvLexClient *c = profiles_.GetLexClient(d);
 *                                  if (!c) c = engine->CreateLexClient(d);
 *                                  c->BuildHttpRequest(request, http);   // headers, URI
 *                                  c->GetEventStreamSigner()->SignRequest(http);
 *   Engine::Close (host thread, after the worker is joined, before ShutdownAPI): profiles_.Destroy().
 *
 * STS requests (AssumeRole, signed with long-term keys) never go to the descriptor's endpoint override,
 * which is the Lex endpoint only: STS follows AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, else the region's.
 * Signing uses OrvAws::SkewCorrectedClockMs, so a clock skew seen by STS also corrects the conversation.
 *
 * Nothing here logs a secret key, a session token, the proxy password (nor the user-info of a proxy host
 * written as user:password@host) or a signature.
 */
#ifndef OVSLEX_PROFILE_H
#define OVSLEX_PROFILE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "OvsLexSettings.h"
#include "orvaws/OrvAwsCredentials.h"
#include "orvaws/OrvAwsCredentialsProviders.h"
#include "orvaws/OrvAwsEventStreamSigner.h"
#include "orvaws/OrvAwsHttp.h"
#include "orvaws/OrvAwsLexStream.h"
#include "orvaws/OrvAwsSts.h"

namespace LEX {

/**
 * A Lex Runtime V2 client: its configuration (region resolved), credentials, endpoint URI and the
 * event-stream signer for service "lex" in its region. The client owns the configuration's
 * executor and shuts it down first when deleted, so no fetch outlives it.
 */
class OrvLexClient {
 public:
  /** The default credentials provider chain. */
  explicit OrvLexClient(const OrvAws::ClientConfiguration &config,
                        const OrvAws::EnvLookup &env = OrvAws::ProcessEnv);
  /** Fixed credentials. */
  OrvLexClient(const OrvAws::AWSCredentials &credentials, const OrvAws::ClientConfiguration &config,
               const OrvAws::EnvLookup &env = OrvAws::ProcessEnv);
  /** Any provider (started already or not). */
  OrvLexClient(std::shared_ptr<OrvAws::AWSCredentialsProvider> provider,
               const OrvAws::ClientConfiguration &config, const OrvAws::EnvLookup &env = OrvAws::ProcessEnv);
  ~OrvLexClient();
  OrvLexClient(const OrvLexClient &) = delete;
  OrvLexClient &operator=(const OrvLexClient &) = delete;

  /**
   * uri = the endpoint override (as it is when it starts with "http://" or "https://", else
   * scheme "://" override), else AWS_ENDPOINT_URL_LEX_RUNTIME_V2 / AWS_ENDPOINT_URL the same way,
   * else scheme "://" the Lex Runtime V2 host of the region (FIPS, dual-stack as configured).
   * Empty (logged) when the region cannot be resolved.
   */
  void ComposeUri(const OrvAws::ClientConfiguration &config);
  const std::string &GetUri() const { return uri_; }

  /** The request's headers and URI on the client's endpoint; false when an identifier is missing. */
  bool BuildHttpRequest(const OrvAws::Lex::StartConversationRequest &request, OrvAws::HttpRequest &out) const;

  /** Signs requests and events for "lex" in the client's region with the cached credentials. */
  OrvAws::EventStreamSigner *GetEventStreamSigner() { return signer_.get(); }
  std::shared_ptr<OrvAws::AWSCredentialsProvider> GetCredentialsProvider() const { return provider_; }
  const OrvAws::ClientConfiguration &GetConfiguration() const { return config_; }
  /**
   * The trust anchors (PEM file) this client's TLS peers are verified with: the "ca-file" attribute, else
   * AWS_CA_BUNDLE; empty: the system's. Hand it to the HTTP/2 client so STS and Lex trust the same CAs.
   */
  const std::string &GetCaFile() const { return config_.caFile; }

 private:
  void Setup(const OrvAws::EnvLookup &env);

  OrvAws::ClientConfiguration config_;
  std::shared_ptr<OrvAws::AWSCredentialsProvider> provider_;
  std::unique_ptr<OrvAws::EventStreamSigner> signer_;
  std::string uri_;
  OrvAws::EnvLookup env_;
};

class LexProfile {
 public:
  LexProfile() = default;
  virtual ~LexProfile();
  LexProfile(const LexProfile &) = delete;
  LexProfile &operator=(const LexProfile &) = delete;

  virtual bool Init(const ProfileDescriptor &descriptor, const OrvAws::ClientConfiguration &config) = 0;
  OrvLexClient *GetClient() const { return client_; }

 protected:
  OrvLexClient *client_ = nullptr;  // owned
};

class LexProfileDefault : public LexProfile {
 public:
  // The default chain renews credentials on its own: a duration does not apply to it.
  LexProfileDefault(std::string name, uint64_t /*duration*/) : name_(std::move(name)) {}
  bool Init(const ProfileDescriptor &descriptor, const OrvAws::ClientConfiguration &config) override;

 private:
  std::string name_;
};

class LexProfileCustom : public LexProfile {
 public:
  explicit LexProfileCustom(std::string credentials_file) : credentials_file_(std::move(credentials_file)) {}
  bool Init(const ProfileDescriptor &descriptor, const OrvAws::ClientConfiguration &config) override;

  /**
   * The first 1024 bytes of a JSON object with non-empty string members "aws_access_key_id" and
   * "aws_secret_access_key"; false (logged, the key values never) otherwise.
   */
  static bool ReadCredentials(const std::string &credentials_file, std::string &access_key_id,
                              std::string &secret_key);

 private:
  std::string credentials_file_;
};

class LexProfileSts : public LexProfile {
 public:
  LexProfileSts(std::string name, uint64_t duration) : name_(std::move(name)), duration_(duration) {}
  ~LexProfileSts() override;
  bool Init(const ProfileDescriptor &descriptor, const OrvAws::ClientConfiguration &config) override;

  void SetRoleArn(const std::string &role_arn) { role_arn_ = role_arn; }
  const std::string &GetRoleArn() const { return role_arn_; }
  std::shared_ptr<OrvAws::StsClient> GetStsClient() const;

 private:
  void SetStsClient(std::shared_ptr<OrvAws::StsClient> sts);

  std::string name_;
  uint64_t duration_;  // minutes
  std::string role_arn_;
  mutable std::mutex sts_mutex_;  // the STS profile provider's factory stores from a pool thread
  std::shared_ptr<OrvAws::StsClient> sts_client_;
};

class LexProfileManager {
 public:
  LexProfileManager() = default;
  ~LexProfileManager();
  LexProfileManager(const LexProfileManager &) = delete;
  LexProfileManager &operator=(const LexProfileManager &) = delete;

  /** CreateProfile(descriptor); true when that gives a profile with a client. */
  bool Init(const ProfileDescriptor &descriptor);
  /** A new profile for the descriptor, stored under its key; none (nothing stored) when Init fails. */
  LexProfile *CreateProfile(const ProfileDescriptor &descriptor);
  /** The client of the descriptor's stored profile, or none. */
  OrvLexClient *GetLexClient(const ProfileDescriptor &descriptor) const;
  /** Deletes every profile (logged by key) and empties the maps. */
  void Destroy();

  /** The client configuration CreateProfile makes for a descriptor (exposed for tests). */
  static OrvAws::ClientConfiguration MakeConfiguration(const ProfileDescriptor &descriptor);
  /**
   * How long CreateProfile may wait for a new client's first credentials. The engine's start waits (its
   * default profile is made before any channel exists); profiles made for a request do not, so the worker
   * never stalls the other channels: the conversation waits for them on a timer instead.
   */
  void SetCredentialsWaitMs(long wait_ms) { credentials_wait_ms_ = wait_ms; }

  size_t CustomCount() const { return custom_profiles_.size(); }
  size_t DefaultCount() const { return default_profiles_.size(); }
  size_t StsCount() const { return sts_profiles_.size(); }
  size_t StsArnCount() const { return sts_arn_profiles_.size(); }

 private:
  // A client signs for one region and sends to one endpoint: both belong to the key, or a request for
  // another region would get the first region's client.
  struct ProfileKey {
    std::string credentials;  // profile name, credentials file or role ARN, by provider type
    std::string region;       // resolved: an empty descriptor region is the process's default
    std::string endpoint_override;
    bool operator<(const ProfileKey &other) const {
      return std::tie(credentials, region, endpoint_override) <
             std::tie(other.credentials, other.region, other.endpoint_override);
    }
  };
  typedef std::map<ProfileKey, LexProfile *> ProfileMap;

  /** The key of |descriptor|'s profile; false for an unknown provider type. */
  static bool KeyOf(const ProfileDescriptor &descriptor, ProfileKey &key);
  /** The map that keeps |descriptor|'s profile (of a known provider type). */
  template <class Manager>
  static auto &MapOf(Manager &manager, const ProfileDescriptor &descriptor) {
    switch (descriptor.provider_type) {
      case ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT:
        return manager.default_profiles_;
      case ProfileDescriptor::CREDENTIALS_PROVIDER_STS:
        return descriptor.role_arn.empty() ? manager.sts_profiles_ : manager.sts_arn_profiles_;
      case ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM:
      default:
        return manager.custom_profiles_;
    }
  }

  long credentials_wait_ms_ = -1;  // < 0: the configuration's own wait

  ProfileMap custom_profiles_;   // by credentials file, region and endpoint
  ProfileMap default_profiles_;  // by profile name, region and endpoint
  ProfileMap sts_profiles_;      // STS without role ARN, by profile name, region and endpoint
  ProfileMap sts_arn_profiles_;  // STS with role ARN, by role ARN, region and endpoint
};

}  // namespace LEX

#endif
