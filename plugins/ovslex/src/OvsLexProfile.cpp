#include "OvsLexProfile.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "OvsLexMetrics.h"
#include "OvsLexUtil.h"
#include "orvaneserver/apt_log.h"
#include "orvaws/OrvAwsClockSkew.h"
#include "orvaws/OrvAwsEndpoint.h"
#include "orvaws/OrvAwsRedact.h"
#include "orvaws/OrvAwsRegion.h"

namespace LEX {

namespace {

// Used only when a role ARN is given: the assume-role provider gets this interval, 900 / 60 = 15
// minutes, whereas the named-profile provider gets the descriptor's duration.
const int64_t kStsAssumeRoleLoadFrequencySeconds = 900;

int ThreadCount(const OrvAws::ClientConfiguration &config) {
  return config.executor ? static_cast<int>(config.executor->ThreadCount()) : 0;
}

// A failed refresh must reach the host log even with the AWS layer's own logging off.
void ReportRefreshFailures(OrvAws::CachingCredentialsProvider &provider) {
  // The callback captures nothing, so it stays valid however long the provider keeps it, even past
  // the life of the client that installed it.
  provider.SetFailureCallback([](const std::string &name, const std::string &error) {
    CountCredentialRefreshFailure();
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Refresh AWS Credentials [%s]: %s",
            name.c_str(), error.c_str());
  });
}

// Overwrites the characters before clearing, because clear() alone resets the length and can leave
// the old text in the buffer.
void Wipe(std::string &s) {
  for (auto &c : s) c = '\0';
  s.clear();
}

}  // namespace

// ---- OrvLexClient ----

OrvLexClient::OrvLexClient(const OrvAws::ClientConfiguration &config, const OrvAws::EnvLookup &env)
    : config_(config), env_(env) {
  // The chain is given this configuration, so the pool must be in place before the chain is made.
  // One thread is the fallback when the caller supplied no pool.
  if (!config_.executor) config_.executor = std::make_shared<OrvAws::PooledThreadExecutor>(1);
  auto chain = OrvAws::MakeDefaultCredentialsProviderChain(config_, env);
  provider_ = chain;
  // Blocks the constructor for at most the configured wait. A timeout is only logged, since a
  // later refresh can still supply credentials to the same provider.
  if (!chain->WaitForCredentials(config_.credentialsWaitMs)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "No AWS Credentials from the Default Chain yet: requests fail until a refresh finds some");
  }
  ReportRefreshFailures(*chain);
  Setup(env);
}

// Fixed credentials need no fetch, so this constructor neither waits nor installs a failure
// callback.
OrvLexClient::OrvLexClient(const OrvAws::AWSCredentials &credentials,
                           const OrvAws::ClientConfiguration &config, const OrvAws::EnvLookup &env)
    : config_(config),
      provider_(std::make_shared<OrvAws::SimpleAWSCredentialsProvider>(credentials)),
      env_(env) {
  Setup(env);
}

OrvLexClient::OrvLexClient(std::shared_ptr<OrvAws::AWSCredentialsProvider> provider,
                           const OrvAws::ClientConfiguration &config, const OrvAws::EnvLookup &env)
    : config_(config), provider_(std::move(provider)), env_(env) {
  auto caching = std::dynamic_pointer_cast<OrvAws::CachingCredentialsProvider>(provider_);
  // Only a caching provider has to be started and waited for. For any other kind the cast gives
  // null and the client goes straight to Setup.
  if (caching) {
    caching->Start();
    if (!caching->WaitForCredentials(config_.credentialsWaitMs)) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
              "No AWS Credentials from %s yet: requests fail until a refresh finds some", caching->Name());
    }
    ReportRefreshFailures(*caching);
  }
  Setup(env);
}

void OrvLexClient::Setup(const OrvAws::EnvLookup &env) {
  // The region comes first because both the signer and the endpoint depend on it; a signature made
  // for one region and sent to another would be rejected.
  config_.region = OrvAws::ResolveRegion(config_.region, env);
  // Signed with the service's time once a skew has been seen (STS, or the conversation's own refusal).
  signer_ = std::make_unique<OrvAws::EventStreamSigner>(OrvAws::AsCredentialsSource(provider_),
                                                        config_.region, "lex", OrvAws::SkewCorrectedClockMs);
  ComposeUri(config_);
}

OrvLexClient::~OrvLexClient() {
  // Fetches in flight hold the providers; stop them before anything they use goes.
  if (config_.executor) config_.executor->Shutdown();
  // The signer draws its credentials from the provider, so it is released before the provider.
  signer_.reset();
  provider_.reset();
}

void OrvLexClient::ComposeUri(const OrvAws::ClientConfiguration &config) {
  // Works on a copy so that the caller's configuration stays unchanged. An empty env_ falls back
  // to the process environment, both here and in the URL lookup below.
  OrvAws::ClientConfiguration resolved = config;
  resolved.region = OrvAws::ResolveRegion(config.region, env_ ? env_ : OrvAws::EnvLookup(OrvAws::ProcessEnv));
  std::string error;
  if (!OrvAws::ResolveServiceUrl(resolved, OrvAws::kLexRuntimeV2EnvSuffix,
                                 env_ ? env_ : OrvAws::EnvLookup(OrvAws::ProcessEnv), uri_, error)) {
    // Setup calls this once and a profile's Init calls it again, so a failure must not leave the
    // URI of an earlier success behind. Empty is the mark that BuildHttpRequest tests.
    uri_.clear();
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Compose Lex Endpoint for region [%s]: %s",
            resolved.region.c_str(), error.c_str());
  }
}

bool OrvLexClient::BuildHttpRequest(const OrvAws::Lex::StartConversationRequest &request,
                                    OrvAws::HttpRequest &out) const {
  // False here means that the last ComposeUri failed; nothing is written to out in that case.
  if (uri_.empty()) return false;
  return request.BuildHttpRequest(uri_, out);
}

// ---- profiles ----

LexProfile::~LexProfile() {
  // The profile owns its client. When Init failed or never ran the pointer is null and the delete
  // does nothing.
  delete client_;
}

bool LexProfileDefault::Init(const ProfileDescriptor &descriptor, const OrvAws::ClientConfiguration &config) {
  (void)descriptor;
  // A profile is initialized once. A second call returns false and leaves the existing client in
  // use, as in the other two profile types.
  if (client_) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO,
          "Create Lex Client: thread pool [%d] region [%s] default cred provider chain", ThreadCount(config),
          config.region.c_str());
  client_ = new OrvLexClient(config);
  client_->ComposeUri(config);
  return true;
}

bool LexProfileCustom::ReadCredentials(const std::string &credentials_file, std::string &access_key_id,
                                       std::string &secret_key) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Read AWS Credentials %s", credentials_file.c_str());
  FILE *file = std::fopen(credentials_file.c_str(), "rb");
  if (!file) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Credentials File %s",
            credentials_file.c_str());
    return false;
  }
  // At most 1024 bytes are read. A 1500-byte file is cut at 1024, and unless the rest was only
  // white space the JSON is incomplete and is refused by the parse check below.
  std::string text(1024, '\0');
  size_t read = std::fread(&text[0], 1, text.size(), file);
  std::fclose(file);
  text.resize(read);
  if (read == 0) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Read Credentials File %s",
            credentials_file.c_str());
    return false;
  }
  // With exceptions turned off, malformed text gives a discarded value instead of throwing. That
  // value is not an object, so the one check below covers both bad syntax and a wrong top-level
  // type such as an array.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  Wipe(text);
  if (!json.is_object()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Parse Credentials File %s",
            credentials_file.c_str());
    return false;
  }
  auto member = [&json](const char *name) {
    // A missing member and one that is not a string both come back as an empty string, which
    // avoids the exception get would throw on a wrong type and leaves a single test for the
    // caller.
    auto it = json.find(name);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  access_key_id = member("aws_access_key_id");
  secret_key = member("aws_secret_access_key");
  if (access_key_id.empty() || secret_key.empty()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Read Credentials from File %s",
            credentials_file.c_str());
    // The access key may have been present alone or the secret alone; either way the caller gets
    // false and no secret.
    Wipe(secret_key);
    return false;
  }
  return true;
}

bool LexProfileCustom::Init(const ProfileDescriptor &descriptor, const OrvAws::ClientConfiguration &config) {
  (void)descriptor;
  if (client_) return false;
  std::string access_key_id;
  std::string secret_key;
  if (!ReadCredentials(credentials_file_, access_key_id, secret_key)) return false;
  OrvAws::AWSCredentials credentials(access_key_id, secret_key, std::string(), OrvAws::kNeverExpires);
  // Has to follow the construction of credentials, which reads this string.
  Wipe(secret_key);
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Create Lex Client: thread pool [%d] region [%s]",
          ThreadCount(config), config.region.c_str());
  client_ = new OrvLexClient(credentials, config);
  client_->ComposeUri(config);
  return true;
}

LexProfileSts::~LexProfileSts() {
  // The client (and with it the executor whose tasks may call the factory) goes first.
  delete client_;
  // The base destructor deletes client_ as well, so it must find null here. Leaving the delete to
  // the base would be too late: by then sts_mutex_ and sts_client_, which the factory uses through
  // SetStsClient, are already destroyed.
  client_ = nullptr;
}

std::shared_ptr<OrvAws::StsClient> LexProfileSts::GetStsClient() const {
  // The factory can replace the client from a pool thread, hence the lock. The caller receives its
  // own shared pointer, so the client it got stays alive after a replacement.
  std::lock_guard<std::mutex> lock(sts_mutex_);
  return sts_client_;
}

void LexProfileSts::SetStsClient(std::shared_ptr<OrvAws::StsClient> sts) {
  std::lock_guard<std::mutex> lock(sts_mutex_);
  sts_client_ = std::move(sts);
}

bool LexProfileSts::Init(const ProfileDescriptor &descriptor, const OrvAws::ClientConfiguration &config) {
  (void)descriptor;
  if (client_) return false;
  std::shared_ptr<OrvAws::AWSCredentialsProvider> provider;
  if (!role_arn_.empty()) {
    apt_log(
        LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO,
        "Create Lex Client: thread pool [%d] region [%s] sts assume role cred provider profile [%s] arn-role "
        "[%s] duration [%d]",
        ThreadCount(config), config.region.c_str(), name_.c_str(), role_arn_.c_str(),
        static_cast<int>(duration_));
    // The STS client signs with the default chain, as the SDK's STS client does by default.
    auto source = OrvAws::MakeDefaultCredentialsProviderChain(config);
    // The assume-role call is signed with these credentials, so they get a chance to arrive first.
    // The OrvLexClient constructor may then wait again for the role's own credentials: with a wait
    // of 2000 ms, Init can block for about 4000 ms.
    source->WaitForCredentials(config.credentialsWaitMs);
    auto sts = std::make_shared<OrvAws::StsClient>(config, source);
    SetStsClient(sts);
    provider = OrvAws::MakeSTSAssumeRoleCredentialsProvider(
        role_arn_, std::string(), std::string(), static_cast<int>(kStsAssumeRoleLoadFrequencySeconds), sts,
        config.executor);
  } else {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO,
            "Create Lex Client: thread pool [%d] region [%s] sts cred provider profile [%s] duration [%d]",
            ThreadCount(config), config.region.c_str(), name_.c_str(), static_cast<int>(duration_));
    // The factory keeps this copy for later calls. Leaving the executor out means the closure does
    // not itself hold a share of the pool that may be running it.
    OrvAws::ClientConfiguration copy = OrvAws::WithoutExecutor(config);
    // Captures this, so the profile must outlive every call of the factory; the destructor ensures
    // the order by deleting the client first.
    OrvAws::StsClientFactory factory = [this, copy](const OrvAws::AWSCredentials &credentials) {
      auto sts = std::make_shared<OrvAws::StsClient>(
          copy, std::make_shared<OrvAws::SimpleAWSCredentialsProvider>(credentials));
      // Each call publishes the newest client for GetStsClient and drops the profile's hold on the
      // one before.
      SetStsClient(sts);
      return sts;
    };
    provider =
        OrvAws::MakeSTSProfileCredentialsProvider(name_, static_cast<int64_t>(duration_), factory, config);
  }
  // This constructor starts a caching provider, so the factory may run from here on and everything
  // it uses must already be set up.
  client_ = new OrvLexClient(provider, config);
  client_->ComposeUri(config);
  return true;
}

// ---- manager ----

LexProfileManager::~LexProfileManager() {
  Destroy();
}

OrvAws::ClientConfiguration LexProfileManager::MakeConfiguration(const ProfileDescriptor &descriptor) {
  OrvAws::ClientConfiguration config;
  // Resolved here already so that the log lines in Init show the region in effect rather than an
  // empty setting.
  config.region = OrvAws::ResolveRegion(descriptor.region, OrvAws::ProcessEnv);
  config.endpointOverride = descriptor.endpoint_override;
  if (!descriptor.ca_file.empty()) config.caFile = descriptor.ca_file;  // else AWS_CA_BUNDLE, if set
  // Zero and negative sizes become 1, as a pool needs a thread to run anything: -3 gives 1, 4
  // gives 4.
  size_t threads = descriptor.thread_pool_size > 0 ? static_cast<size_t>(descriptor.thread_pool_size) : 1;
  // Each configuration gets a pool of its own. The client shuts the pool down in its destructor,
  // which would stop the fetches of other profiles if they shared it.
  config.executor = std::make_shared<OrvAws::PooledThreadExecutor>(threads);
  if (!descriptor.proxy_host.empty()) {
    // A proxy host may be written with its credentials (user:password@host).
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Set HTTP Proxy [%s:%d] scheme [%s]",
            OrvAws::MaskUriUserInfo(descriptor.proxy_host).c_str(), static_cast<int>(descriptor.proxy_port),
            descriptor.proxy_scheme.c_str());
    config.proxyHost = descriptor.proxy_host;
    config.proxyPort = descriptor.proxy_port;
    config.proxyScheme = OrvAws::SchemeFromString(descriptor.proxy_scheme);
    // User name and password are set only when given, so empty settings do not overwrite what the
    // configuration already holds.
    if (!descriptor.proxy_username.empty()) config.proxyUserName = descriptor.proxy_username;
    if (!descriptor.proxy_password.empty()) config.proxyPassword = descriptor.proxy_password;
  }
  return config;
}

// Also true when the descriptor's key is already stored, since CreateProfile then returns the
// earlier profile with its client.
bool LexProfileManager::Init(const ProfileDescriptor &descriptor) {
  LexProfile *profile = CreateProfile(descriptor);
  return profile && profile->GetClient();
}

bool LexProfileManager::KeyOf(const ProfileDescriptor &descriptor, ProfileKey &key) {
  switch (descriptor.provider_type) {
    case ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT:
      key.credentials = descriptor.profile_name;
      break;
    case ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM:
      key.credentials = descriptor.credentials_file;
      break;
    case ProfileDescriptor::CREDENTIALS_PROVIDER_STS:
      key.credentials = descriptor.role_arn.empty() ? descriptor.profile_name : descriptor.role_arn;
      break;
    default:
      return false;
  }
  key.region = OrvAws::ResolveRegion(descriptor.region, OrvAws::ProcessEnv);
  key.endpoint_override = descriptor.endpoint_override;
  return true;
}

LexProfile *LexProfileManager::CreateProfile(const ProfileDescriptor &descriptor) {
  ProfileKey key;
  if (!KeyOf(descriptor, key)) return nullptr;
  ProfileMap *map = &MapOf(*this, descriptor);
  LexProfile *profile = nullptr;
  switch (descriptor.provider_type) {
    case ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT:
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG,
              "Create AWS Profile type [default] name [%s] duration [%d]", descriptor.profile_name.c_str(),
              static_cast<int>(descriptor.credentials_duration));
      profile = new LexProfileDefault(descriptor.profile_name,
                                      static_cast<uint64_t>(descriptor.credentials_duration));
      break;
    case ProfileDescriptor::CREDENTIALS_PROVIDER_STS: {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Create AWS Profile type [sts] arn role [%s]",
              descriptor.role_arn.c_str());
      auto *sts =
          new LexProfileSts(descriptor.profile_name, static_cast<uint64_t>(descriptor.credentials_duration));
      if (!descriptor.role_arn.empty()) sts->SetRoleArn(descriptor.role_arn);
      profile = sts;
      break;
    }
    case ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM:
    default:
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG,
              "Create AWS Profile type [custom] credentials file [%s]", descriptor.credentials_file.c_str());
      profile = new LexProfileCustom(descriptor.credentials_file);
      break;
  }
  // An existing entry stays: the new profile is then only returned, and owned by nobody but the
  // caller's request would leak it, so hand back the stored one instead.
  auto inserted = map->emplace(key, profile);
  if (!inserted.second) {
    delete profile;
    return inserted.first->second;
  }

  OrvAws::ClientConfiguration config = MakeConfiguration(descriptor);
  if (credentials_wait_ms_ >= 0) config.credentialsWaitMs = credentials_wait_ms_;
  if (!profile->Init(descriptor, config)) {
    map->erase(key);
    delete profile;
    return nullptr;
  }
  return profile;
}

OrvLexClient *LexProfileManager::GetLexClient(const ProfileDescriptor &descriptor) const {
  ProfileKey key;
  if (!KeyOf(descriptor, key)) return nullptr;
  const ProfileMap &map = MapOf(*this, descriptor);
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second->GetClient();
}

void LexProfileManager::Destroy() {
  for (ProfileMap *map : {&default_profiles_, &custom_profiles_, &sts_profiles_, &sts_arn_profiles_}) {
    for (auto &entry : *map) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Destroy Lex Client: profile [%s]",
              entry.first.credentials.c_str());
      delete entry.second;
    }
    map->clear();
  }
}

}  // namespace LEX
