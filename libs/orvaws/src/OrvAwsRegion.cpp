#include "orvaws/OrvAwsRegion.h"

#include <strings.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "orvaws/OrvAwsCredentialsFile.h"
#include "orvaws/OrvAwsCredentialsProviders.h"

namespace OrvAws {

const char *const kDefaultRegion = "us-east-1";

namespace {

// The instance's region, asked once per metadata endpoint: it does not change while the process runs, and
// outside EC2 each attempt costs up to the metadata timeouts.
std::string InstanceRegion(const EnvLookup &env) {
  static std::mutex mutex;
  static std::map<std::string, std::string> known;  // endpoint -> region ("" when there is none)
  InstanceMetadataCredentialsResolver imds(ClientConfiguration(), env);
  // The answer is kept for the whole process, so the process's own switch counts as well as |env|'s.
  const char *process_switch = std::getenv("AWS_EC2_METADATA_DISABLED");
  if (imds.Disabled() || (process_switch && strcasecmp(process_switch, "true") == 0)) return std::string();
  const std::string key = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find(key);
    if (it != known.end()) return it->second;
  }
  std::string region, error;
  if (!imds.FetchRegion(region, error)) region.clear();
  std::lock_guard<std::mutex> lock(mutex);
  known[key] = region;
  return region;
}

}  // namespace

std::string ResolveRegion(const std::string &configured, const EnvLookup &env, const std::string &profile) {
  if (!configured.empty()) return configured;
  std::string region = env("AWS_REGION");
  if (!region.empty()) return region;
  region = env("AWS_DEFAULT_REGION");
  if (!region.empty()) return region;
  region = SharedFiles::Load(env).Get(profile.empty() ? ProfileNameFromEnv(env) : profile, "region");
  if (!region.empty()) return region;
  region = InstanceRegion(env);
  if (!region.empty()) return region;
  return kDefaultRegion;
}

}  // namespace OrvAws
