#include "orvaws/OrvAwsCredentialsProviders.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvaws/OrvAwsLog.h"
#include "orvaws/OrvAwsProcessCredentials.h"
#include "orvaws/OrvAwsRedact.h"

namespace OrvAws {

namespace {

const char *const kTag = "CredentialsProvider";

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A token file; a larger one than any token is refused rather than cut.
bool ReadTokenFile(const std::string &path, std::string &out, std::string &why) {
  constexpr size_t kMaxTokenFileBytes = size_t{64} * 1024;
  uint64_t size = 0;
  switch (ReadBoundedFile(path, kMaxTokenFileBytes, out, size)) {
    case BoundedRead::Read:
      return true;
    case BoundedRead::TooLarge:
      why = " of " + std::to_string(size) + " bytes: larger than " + std::to_string(kMaxTokenFileBytes) +
            " bytes";
      return false;
    case BoundedRead::Unreadable:
      break;
  }
  return false;
}

}  // namespace

bool ParseJsonCredentials(const std::string &body, AWSCredentials &out, std::string &error) {
  // With exceptions switched off, broken JSON yields a discarded value, which is not an object and
  // so fails the next check.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) {
    error = "answer is not a JSON object";
    return false;
  }
  auto str = [&j](const char *name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Instance metadata sends a Code with its answer; an answer without one is accepted as well.
  std::string code = str("Code");
  if (!code.empty() && code != "Success") {
    error = "answer code [" + RedactForLog(code, 64) + "]";
    return false;
  }
  // An answer without Expiration counts as never expiring, but one that can't be read is an error:
  // treating it as permanent would keep stale keys in use.
  int64_t expiration = kNeverExpires;
  std::string exp = str("Expiration");
  if (!exp.empty() && !ParseIso8601(exp, expiration)) {
    error = "unreadable Expiration";
    return false;
  }
  out = AWSCredentials(str("AccessKeyId"), str("SecretAccessKey"), str("Token"), expiration);
  if (out.IsEmpty()) {
    out = AWSCredentials();
    error = "answer without AccessKeyId or SecretAccessKey";
    return false;
  }
  return true;
}

namespace {

bool IsLoopbackAddress(const sockaddr *sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

// Host part of an authority ("h", "h:p", "[v6]:p").
std::string HostOfAuthority(const std::string &authority) {
  // Brackets are handled first because an IPv6 address holds colons itself: "[fd00:ec2::23]:80"
  // gives "fd00:ec2::23", where a search for the first colon would cut it to "[fd00".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  size_t colon = authority.find(':');
  return colon == std::string::npos ? authority : authority.substr(0, colon);
}

// Checks only that the URI had a host part; no name lookup happens here.
bool Resolvable(const HttpRequest &r) {
  return !r.host.empty();
}

}  // namespace

// Resolvers run as pool tasks: a task that owned its pool could end up destroying it from one of its threads.
ClientConfiguration WithoutExecutor(const ClientConfiguration &config) {
  ClientConfiguration copy = config;
  copy.executor.reset();
  return copy;
}

StsClientFactory DefaultStsClientFactory(const ClientConfiguration &config, const EnvLookup &env) {
  // The lambda owns copies of both arguments, so it may outlive them. Each call builds a new
  // client bound to the credentials given.
  return [config = WithoutExecutor(config), env](const AWSCredentials &credentials) {
    return std::make_shared<StsClient>(config, std::make_shared<SimpleAWSCredentialsProvider>(credentials),
                                       env);
  };
}

bool AssumeRoleResolver::Resolve(AWSCredentials &out, std::string &error) {
  StsResult result;
  if (!sts_ || !sts_->AssumeRole(request_, result)) {
    error = "AssumeRole [" + request_.roleArn + "] failed: " + (sts_ ? result.ErrorText() : "no STS client");
    return false;
  }
  out = result.credentials;
  return true;
}

ProfileCredentialsResolver::ProfileCredentialsResolver(std::string profile, const ClientConfiguration &config,
                                                       EnvLookup env, int durationSeconds,
                                                       StsClientFactory factory)
    : profile_(std::move(profile)),
      config_(WithoutExecutor(config)),
      env_(std::move(env)),
      durationSeconds_(durationSeconds),
      factory_(factory ? std::move(factory) : DefaultStsClientFactory(config, env_)) {}

bool ProfileCredentialsResolver::Resolve(AWSCredentials &out, std::string &error) {
  // The files are read again on each call, so edited keys are picked up at the next refresh
  // without a restart.
  SharedFiles files = SharedFiles::Load(env_);
  std::set<std::string> visited;
  return ResolveProfile(files, profile_, visited, out, error);
}

// Works recursively: a profile with role_arn first resolves its source, then uses those
// credentials to assume its own role. For a chain a to b to c, c supplies the keys, b's role is
// assumed with them, and a's role with b's result. Both files and visited are shared by the whole
// walk.
bool ProfileCredentialsResolver::ResolveProfile(const SharedFiles &files, const std::string &name,
                                                std::set<std::string> &visited, AWSCredentials &out,
                                                std::string &error) {
  const ProfileKeys *keys = files.Find(name);
  if (!keys) {
    error = "profile [" + name + "] not found in the shared files";
    return false;
  }
  // insert reports false for a name already seen, which ends a loop such as a, b, a instead of
  // recursing without end.
  if (!visited.insert(name).second) {
    error = "profile [" + name + "] is its own source through a chain of source_profile";
    return false;
  }
  auto get = [keys](const char *key) {
    auto it = keys->find(key);
    return it == keys->end() ? std::string() : it->second;
  };
  AWSCredentials statics(get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token"));
  std::string roleArn = get("role_arn");
  // Without a role the profile's own keys or process are the answer. With one, its static keys
  // count only if source_profile names the profile itself.
  if (roleArn.empty()) {
    // Static keys come before credential_process, as in the AWS CLI.
    if (statics.IsEmpty()) {
      std::string process = get("credential_process");
      if (!process.empty()) {
        if (RunCredentialProcess(process, processTimeoutMs_, out, error)) return true;
        error = "profile [" + name + "]: " + error;
        return false;
      }
      error = "profile [" + name + "] has neither keys, role_arn nor credential_process";
      return false;
    }
    out = statics;
    return true;
  }

  int duration = durationSeconds_;
  // The constructor's duration wins over the file's. A missing or non-numeric duration_seconds
  // becomes 0, which leaves the choice to the service.
  if (duration <= 0) duration = std::atoi(get("duration_seconds").c_str());
  std::string source = get("source_profile");
  std::string credentialSource = get("credential_source");
  std::string tokenFile = get("web_identity_token_file");
  AWSCredentials sourceCredentials;
  if (!source.empty()) {
    // A profile may name itself as source when it holds keys. This must be tested before
    // recursing, as the name is already in visited and would be refused as a loop.
    if (source == name && !statics.IsEmpty()) {
      sourceCredentials = statics;
    } else if (!ResolveProfile(files, source, visited, sourceCredentials, error)) {
      return false;
    }
  } else if (!credentialSource.empty()) {
    // The resolver lives for this one call, so an instance metadata session token is fetched anew
    // each time.
    std::unique_ptr<CredentialsResolver> r;
    if (credentialSource == "Environment") {
      r = std::make_unique<EnvironmentCredentialsResolver>(env_);
    } else if (credentialSource == "Ec2InstanceMetadata") {
      r = std::make_unique<InstanceMetadataCredentialsResolver>(config_, env_);
    } else if (credentialSource == "EcsContainer") {
      r = std::make_unique<ContainerCredentialsResolver>(config_, env_);
    } else {
      error = "profile [" + name + "] has an unknown credential_source [" + credentialSource + "]";
      return false;
    }
    if (!r->Resolve(sourceCredentials, error)) return false;
  } else if (!tokenFile.empty()) {
    WebIdentityCredentialsResolver web(config_, env_, tokenFile, roleArn, get("role_session_name"));
    // The token is exchanged for this very role, so no AssumeRole call follows and the result goes
    // straight to out.
    return web.Resolve(out, error);
  } else {
    error = "profile [" + name +
            "] has role_arn but no source_profile, credential_source or web_identity_token_file";
    return false;
  }

  // A new client is needed each time, because the source credentials it signs with may have
  // changed since the last refresh.
  std::shared_ptr<StsClient> sts = factory_(sourceCredentials);
  AssumeRoleRequest request;
  request.roleArn = roleArn;
  request.roleSessionName = get("role_session_name");
  request.externalId = get("external_id");
  request.durationSeconds = duration;
  StsResult result;
  if (!sts || !sts->AssumeRole(request, result)) {
    error = "profile [" + name + "] AssumeRole [" + roleArn +
            "] failed: " + (sts ? result.ErrorText() : std::string("no STS client"));
    return false;
  }
  out = result.credentials;
  return true;
}

WebIdentityCredentialsResolver::WebIdentityCredentialsResolver(const ClientConfiguration &config,
                                                               EnvLookup env)
    : config_(WithoutExecutor(config)), env_(std::move(env)) {
  tokenFile_ = env_("AWS_WEB_IDENTITY_TOKEN_FILE");
  roleArn_ = env_("AWS_ROLE_ARN");
  sessionName_ = env_("AWS_ROLE_SESSION_NAME");
  // If either the file or the role is missing from the environment, all three values are replaced
  // by the profile's, so settings from the two places are not mixed.
  if (tokenFile_.empty() || roleArn_.empty()) {
    SharedFiles files = SharedFiles::Load(env_);
    std::string profile = ProfileNameFromEnv(env_);
    tokenFile_ = files.Get(profile, "web_identity_token_file");
    roleArn_ = files.Get(profile, "role_arn");
    sessionName_ = files.Get(profile, "role_session_name");
  }
}

WebIdentityCredentialsResolver::WebIdentityCredentialsResolver(const ClientConfiguration &config,
                                                               EnvLookup env, std::string tokenFile,
                                                               std::string roleArn, std::string sessionName)
    : config_(WithoutExecutor(config)),
      env_(std::move(env)),
      tokenFile_(std::move(tokenFile)),
      roleArn_(std::move(roleArn)),
      sessionName_(std::move(sessionName)) {}

bool WebIdentityCredentialsResolver::Resolve(AWSCredentials &out, std::string &error) {
  if (!Configured()) {
    error = "no web identity token file and role";
    return false;
  }
  AssumeRoleWithWebIdentityRequest request;
  std::string why;
  if (!ReadTokenFile(tokenFile_, request.webIdentityToken, why)) {
    error = "cannot read the web identity token file [" + tokenFile_ + "]" + why;
    return false;
  }
  request.webIdentityToken = Trim(request.webIdentityToken);
  if (request.webIdentityToken.empty()) {
    error = "empty web identity token file [" + tokenFile_ + "]";
    return false;
  }
  request.roleArn = roleArn_;
  request.roleSessionName = sessionName_;
  StsClient sts(config_, nullptr, env_);
  StsResult result;
  bool ok = sts.AssumeRoleWithWebIdentity(request, result);
  std::fill(request.webIdentityToken.begin(), request.webIdentityToken.end(), '\0');
  if (!ok) {
    error = "AssumeRoleWithWebIdentity [" + roleArn_ + "] failed: " + result.ErrorText();
    return false;
  }
  out = result.credentials;
  return true;
}

ContainerCredentialsResolver::ContainerCredentialsResolver(const ClientConfiguration &config, EnvLookup env,
                                                           std::string relativeBase)
    : config_(WithoutExecutor(config)), env_(std::move(env)), relativeBase_(std::move(relativeBase)) {}

bool ContainerCredentialsResolver::Configured() const {
  return !env_("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
         !env_("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty();
}

// Decides whether a full URI may receive the authorization token. https is accepted for any host;
// plain http only for the fixed link-local addresses or a host that resolves to loopback alone. On
// refusal, why holds the reason.
bool ContainerCredentialsResolver::FullUriAllowed(const std::string &uri, std::string &why) {
  HttpRequest parsed;
  if (!parsed.SetUri(uri) || !Resolvable(parsed)) {
    why = "not an http(s) URI";
    return false;
  }
  if (parsed.scheme == "https") return true;
  std::string host = HostOfAuthority(parsed.host);
  // The link-local addresses where ECS and EKS serve credentials.
  if (host == "169.254.170.2" || host == "169.254.170.23" || strcasecmp(host.c_str(), "fd00:ec2::23") == 0) {
    return true;
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
    why = "host [" + host + "] does not resolve";
    return false;
  }
  bool allLoopback = true;
  for (addrinfo *a = list; a; a = a->ai_next) allLoopback = allLoopback && IsLoopbackAddress(a->ai_addr);
  freeaddrinfo(list);
  if (!allLoopback) why = "plain http is allowed only to a loopback host, not [" + host + "]";
  return allLoopback;
}

bool ContainerCredentialsResolver::Resolve(AWSCredentials &out, std::string &error) {
  std::string relative = env_("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string url;
  if (!relative.empty()) {
    url = relativeBase_ + (relative[0] == '/' ? "" : "/") + relative;
  } else {
    url = env_("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (url.empty()) {
      error = "no container credentials URI";
      return false;
    }
    std::string why;
    if (!FullUriAllowed(url, why)) {
      error = "AWS_CONTAINER_CREDENTIALS_FULL_URI refused: " + why;
      return false;
    }
  }
  std::string token;
  std::string tokenFile = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  if (!tokenFile.empty()) {
    std::string why;
    if (!ReadTokenFile(tokenFile, token, why)) {
      error = "cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE [" + tokenFile + "]" + why;
      return false;
    }
    token = Trim(token);
  } else {
    token = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token.find_first_of("\r\n") != std::string::npos) {
    error = "container authorization token holds a line break";
    return false;
  }
  HttpCall call = config_.MakeCall("GET", url);
  call.proxyUri.clear();  // a local endpoint: never through the proxy
  call.connectTimeoutMs = std::min<long>(call.connectTimeoutMs, 1000);
  call.totalTimeoutMs = std::min<long>(call.totalTimeoutMs, 2000);
  if (!token.empty()) call.headers.emplace_back("Authorization", token);
  HttpResult result;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (!PerformHttp(call, result)) {
      error = "container endpoint unreachable: " + result.error;
      continue;
    }
    if (result.status != 200) {
      error = "container endpoint answered HTTP " + std::to_string(result.status);
      if (result.status < 500) break;
      continue;
    }
    return ParseJsonCredentials(result.body, out, error);
  }
  return false;
}

InstanceMetadataCredentialsResolver::InstanceMetadataCredentialsResolver(const ClientConfiguration &config,
                                                                         const EnvLookup &env)
    : config_(WithoutExecutor(config)) {
  // Only "true", in upper or lower case, disables the lookup; "1" does not.
  disabled_ = strcasecmp(env("AWS_EC2_METADATA_DISABLED").c_str(), "true") == 0;
  endpoint_ = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint_.empty()) endpoint_ = "http://169.254.169.254";
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// Makes sure token_ holds a usable session token, which the metadata requests then send as a
// header. A cached token is reused until shortly before it expires, and a failed fetch leaves
// token_ empty, so the next call asks again.
bool InstanceMetadataCredentialsResolver::FetchToken(std::string &error) {
  if (!token_.empty() && std::chrono::steady_clock::now() < tokenExpiry_) return true;
  token_.clear();
  HttpCall call = config_.MakeCall("PUT", endpoint_ + "/latest/api/token");
  call.proxyUri.clear();
  call.connectTimeoutMs = 1000;
  call.totalTimeoutMs = 1000;
  call.headers.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  HttpResult result;
  if (!PerformHttp(call, result)) {
    error = "instance metadata unreachable: " + result.error;
    return false;
  }
  std::string token = Trim(result.body);
  if (result.status != 200 || token.empty() || token.find_first_of("\r\n") != std::string::npos) {
    error = "instance metadata token request answered HTTP " + std::to_string(result.status);
    return false;
  }
  token_ = token;
  // The token was requested for 21600 s and is dropped after 21540 s, so it doesn't run out
  // between this check and its use. The steady clock keeps changes of the host time from
  // stretching that period.
  tokenExpiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(21600 - 60);
  return true;
}

// Needs the same session token as Resolve and shares the cached one with it. region is written
// only on success, so a default set by the caller survives a failure.
bool InstanceMetadataCredentialsResolver::FetchRegion(std::string &region, std::string &error) {
  if (disabled_) {
    error = "instance metadata disabled by AWS_EC2_METADATA_DISABLED";
    return false;
  }
  // The second round exists for a refused token alone; every other outcome returns from the first.
  // A second 401 leaves the loop with the error already set.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (!FetchToken(error)) return false;
    HttpCall call = config_.MakeCall("GET", endpoint_ + "/latest/meta-data/placement/region");
    call.proxyUri.clear();
    call.connectTimeoutMs = 1000;
    call.totalTimeoutMs = 1000;
    call.headers.emplace_back("x-aws-ec2-metadata-token", token_);
    HttpResult result;
    if (!PerformHttp(call, result)) {
      error = "instance metadata unreachable: " + result.error;
      return false;
    }
    if (result.status == 401) {  // the session token went stale: take a new one once
      token_.clear();
      error = "instance metadata refused the session token";
      continue;
    }
    std::string name = Trim(result.body);
    // A region name is letters, digits and dashes; anything else is not taken as one.
    const bool plausible =
        !name.empty() && name.size() <= 32 &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
    if (result.status != 200 || !plausible) {
      error = "no instance region (HTTP " + std::to_string(result.status) + ")";
      return false;
    }
    // "us-east-1" passes the test above, while an HTML page from something else answering at that
    // address does not.
    region = name;
    return true;
  }
  return false;
}

// Works in two steps with one session token: the first request lists the instance's role name, the
// second fetches that role's credentials. A 401 at either step drops the token and starts over
// once from the beginning.
bool InstanceMetadataCredentialsResolver::Resolve(AWSCredentials &out, std::string &error) {
  if (disabled_) {
    error = "instance metadata disabled by AWS_EC2_METADATA_DISABLED";
    return false;
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (!FetchToken(error)) return false;
    // Reads token_ when called, so both requests of a round use the token that FetchToken has just
    // ensured.
    auto get = [this](const std::string &path, HttpResult &result) {
      HttpCall call = config_.MakeCall("GET", endpoint_ + path);
      call.proxyUri.clear();
      call.connectTimeoutMs = 1000;
      call.totalTimeoutMs = 1000;
      call.headers.emplace_back("x-aws-ec2-metadata-token", token_);
      return PerformHttp(call, result);
    };
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    HttpResult result;
    if (!get(base, result)) {
      error = "instance metadata unreachable: " + result.error;
      return false;
    }
    if (result.status == 401) {  // the session token went stale: take a new one once
      token_.clear();
      error = "instance metadata refused the session token";
      continue;
    }
    // Only the first line is used; without a newline, find returns npos and substr takes the whole
    // body.
    std::string role = Trim(result.body.substr(0, result.body.find('\n')));
    // The name becomes the last part of the next request's path, so a slash in it would address
    // something else.
    if (result.status != 200 || role.empty() || role.find('/') != std::string::npos) {
      error = "no instance profile role (HTTP " + std::to_string(result.status) + ")";
      return false;
    }
    if (!get(base + role, result)) {
      error = "instance metadata unreachable: " + result.error;
      return false;
    }
    if (result.status == 401) {
      token_.clear();
      error = "instance metadata refused the session token";
      continue;
    }
    if (result.status != 200) {
      error = "instance profile credentials answered HTTP " + std::to_string(result.status);
      return false;
    }
    return ParseJsonCredentials(result.body, out, error);
  }
  return false;
}

// Asks the resolvers in order and takes the first that succeeds with non-empty credentials. If
// none does, error joins all the reasons as "name: why; name: why", so one log line shows why each
// source was passed over.
bool ChainCredentialsResolver::Resolve(AWSCredentials &out, std::string &error) {
  std::string errors;
  for (const auto &r : chain_) {
    std::string why;
    if (r->Resolve(out, why) && !out.IsEmpty()) {
      Log(LogLevel::Debug, kTag, "Default chain: credentials from %s", r->Name());
      // The lock covers last_ alone and is not held while resolvers block, so LastSource stays
      // quick. After a failed round last_ still names the previous source.
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = r->Name();
      return true;
    }
    Log(LogLevel::Debug, kTag, "Default chain: %s gave none: %s", r->Name(), why.c_str());
    if (!errors.empty()) errors += "; ";
    errors += std::string(r->Name()) + ": " + why;
  }
  // A resolver that failed may have left something in out.
  out = AWSCredentials();
  error = errors.empty() ? std::string("empty chain") : errors;
  return false;
}

std::string ChainCredentialsResolver::LastSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

// Builds the chain in order of precedence: environment, profile, web identity, then container or
// instance metadata. The last three are tested once, here, so a container variable set later does
// not add that source. The environment and profile are always included and may start to deliver at
// a later refresh.
std::shared_ptr<ChainCredentialsResolver> MakeDefaultChainResolver(const ClientConfiguration &config,
                                                                   const EnvLookup &env) {
  std::vector<std::shared_ptr<CredentialsResolver>> chain;
  chain.push_back(std::make_shared<EnvironmentCredentialsResolver>(env));
  chain.push_back(std::make_shared<ProfileCredentialsResolver>(ProfileNameFromEnv(env), config, env));
  auto web = std::make_shared<WebIdentityCredentialsResolver>(config, env);
  if (web->Configured()) chain.push_back(web);
  auto container = std::make_shared<ContainerCredentialsResolver>(config, env);
  if (container->Configured()) {
    chain.push_back(container);
  } else {
    // Instance metadata is left out when a container endpoint is configured, so a failing
    // container lookup doesn't fall back to the role of the host instance.
    auto imds = std::make_shared<InstanceMetadataCredentialsResolver>(config, env);
    if (!imds->Disabled()) chain.push_back(imds);
  }
  return std::make_shared<ChainCredentialsResolver>(std::move(chain));
}

std::shared_ptr<CachingCredentialsProvider> MakeDefaultCredentialsProviderChain(
    const ClientConfiguration &config, const EnvLookup &env) {
  auto provider =
      std::make_shared<CachingCredentialsProvider>(MakeDefaultChainResolver(config, env), config.executor);
  // With an executor this only queues the first fetch, so the provider may still be empty on
  // return; WaitForCredentials bridges that. Without one, the fetch has finished by then.
  provider->Start();
  return provider;
}

std::shared_ptr<CachingCredentialsProvider> MakeSTSAssumeRoleCredentialsProvider(
    const std::string &roleArn, const std::string &sessionName, const std::string &externalId,
    int loadFrequencySeconds, std::shared_ptr<StsClient> sts,
    const std::shared_ptr<PooledThreadExecutor> &executor) {
  AssumeRoleRequest request;
  request.roleArn = roleArn;
  request.roleSessionName = sessionName;
  request.externalId = externalId;
  // The load frequency doubles as the requested lifetime of the role's credentials.
  request.durationSeconds = loadFrequencySeconds;
  // For 900 s the fifth is 180000 ms, used if the default is larger. A refreshAheadMs longer than
  // the lifetime would make new credentials due at once and cause one fetch after another.
  RefreshOptions options;
  // Short-lived credentials: refresh in the last fifth of their life at the latest.
  options.refreshAheadMs = std::min<int64_t>(options.refreshAheadMs, loadFrequencySeconds * 1000LL / 5);
  auto provider = std::make_shared<CachingCredentialsProvider>(
      std::make_shared<AssumeRoleResolver>(std::move(sts), std::move(request)), executor, options);
  provider->Start();
  return provider;
}

std::shared_ptr<CachingCredentialsProvider> MakeSTSProfileCredentialsProvider(
    const std::string &profile, int64_t durationMinutes, StsClientFactory factory,
    const ClientConfiguration &config, const EnvLookup &env) {
  // Minutes are capped at 720 before the multiplication, so the result is at most 43200 and fits
  // an int. 15 gives 900; zero or less gives 0, which lets the profile's duration_seconds decide.
  int seconds =
      durationMinutes > 0 ? static_cast<int>(std::min<int64_t>(durationMinutes, int64_t{12} * 60) * 60) : 0;
  auto provider = std::make_shared<CachingCredentialsProvider>(
      std::make_shared<ProfileCredentialsResolver>(profile, config, env, seconds, std::move(factory)),
      config.executor);
  provider->Start();
  return provider;
}

}  // namespace OrvAws
