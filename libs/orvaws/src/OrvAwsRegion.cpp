#include "OrvAwsRegion.h"

#include "OrvAwsCredentialsFile.h"

namespace OrvAws {

const char *const kDefaultRegion = "us-east-1";

std::string ResolveRegion(const std::string &configured, const EnvLookup &env, const std::string &profile) {
  if (!configured.empty()) return configured;
  std::string region = env("AWS_REGION");
  if (!region.empty()) return region;
  region = env("AWS_DEFAULT_REGION");
  if (!region.empty()) return region;
  region = SharedFiles::Load(env).Get(profile.empty() ? ProfileNameFromEnv(env) : profile, "region");
  if (!region.empty()) return region;
  return kDefaultRegion;
}

}  // namespace OrvAws
