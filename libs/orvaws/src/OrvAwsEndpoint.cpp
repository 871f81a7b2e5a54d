/*
 * Works out the base URL for the STS and Lex Runtime V2 services. ResolveServiceUrl tries the
 * configured override first, then the environment, and only then the built-in rules. Those rules
 * map the region to a partition, which supplies the DNS suffix and says whether FIPS and
 * dual-stack hosts exist. The rule functions return false and fill in error when a region or a
 * combination of options is refused.
 */
#include "orvaws/OrvAwsEndpoint.h"

#include <regex>

namespace OrvAws {

const char *const kLexRuntimeV2EnvSuffix = "LEX_RUNTIME_V2";
const char *const kStsEnvSuffix = "STS";

namespace {

struct PartitionEntry {
  Partition partition;
  const char *pattern;
  const char *globalRegion;
};

const PartitionEntry *Partitions(size_t &count) {
  // The first entry doubles as the default for unknown regions, so it must stay first. The
  // patterns do not overlap: \w matches no hyphen, so us-gov-west-1 fails the first pattern
  // although it begins with us.
  static const PartitionEntry kPartitions[] = {
      {{"aws", "amazonaws.com", "api.aws", true, true},
       R"(^(us|eu|ap|sa|ca|me|af|il|mx)\-\w+\-\d+$)",
       "aws-global"},
      {{"aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn", true, true},
       R"(^cn\-\w+\-\d+$)",
       "aws-cn-global"},
      {{"aws-us-gov", "amazonaws.com", "api.aws", true, true}, R"(^us\-gov\-\w+\-\d+$)", "aws-us-gov-global"},
      {{"aws-iso", "c2s.ic.gov", "c2s.ic.gov", true, false}, R"(^us\-iso\-\w+\-\d+$)", "aws-iso-global"},
      {{"aws-iso-b", "sc2s.sgov.gov", "sc2s.sgov.gov", true, false},
       R"(^us\-isob\-\w+\-\d+$)",
       "aws-iso-b-global"},
      {{"aws-iso-e", "cloud.adc-e.uk", "cloud.adc-e.uk", true, false},
       R"(^eu\-isoe\-\w+\-\d+$)",
       "aws-iso-e-global"},
      {{"aws-iso-f", "csp.hci.ic.gov", "csp.hci.ic.gov", true, false},
       R"(^us\-isof\-\w+\-\d+$)",
       "aws-iso-f-global"},
  };
  count = sizeof(kPartitions) / sizeof(kPartitions[0]);
  return kPartitions;
}

// A region goes into a host name: refuse anything that is not a plain DNS label run.
bool ValidHostLabel(const std::string &region) {
  // One label of 1 to 63 characters, with no hyphen at either end. Dots, slashes and an empty
  // region are refused.
  static const std::regex kLabel(R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)");
  return std::regex_match(region, kLabel);
}

bool ServiceEndpoint(const std::string &prefix, const std::string &region, bool useFIPS, bool useDualStack,
                     std::string &url, std::string &error) {
  if (!ValidHostLabel(region)) {
    error = "Invalid region [" + region + "]";
    return false;
  }
  Partition p = PartitionOf(region);
  if (useFIPS && !p.supportsFIPS) {
    error = "FIPS is enabled but this partition does not support FIPS";
    return false;
  }
  if (useDualStack && !p.supportsDualStack) {
    error = useFIPS ? "FIPS and DualStack are enabled, but this partition does not support one or both"
                    : "DualStack is enabled but this partition does not support DualStack";
    return false;
  }
  url = "https://" + prefix + (useFIPS ? "-fips." : ".") + region + "." +
        (useDualStack ? p.dualStackDnsSuffix : p.dnsSuffix);
  return true;
}

}  // namespace

// Exact global names are tried before the patterns, since a name such as aws-global matches none
// of them.
Partition PartitionOf(const std::string &region) {
  size_t count = 0;
  const PartitionEntry *entries = Partitions(count);
  for (size_t i = 0; i < count; ++i) {
    if (region == entries[i].globalRegion) return entries[i].partition;
  }
  for (size_t i = 0; i < count; ++i) {
    if (std::regex_match(region, std::regex(entries[i].pattern))) return entries[i].partition;
  }
  return entries[0].partition;
}

bool LexRuntimeV2Endpoint(const std::string &region, bool useFIPS, bool useDualStack, std::string &url,
                          std::string &error) {
  return ServiceEndpoint("runtime-v2-lex", region, useFIPS, useDualStack, url, error);
}

bool StsEndpoint(const std::string &region, bool useFIPS, bool useDualStack, std::string &url,
                 std::string &error) {
  if (region == "aws-global" && !useFIPS && !useDualStack) {
    url = "https://sts.amazonaws.com";
    return true;
  }
  // This branch bypasses ServiceEndpoint and so needs its own label check: \w in the partition
  // pattern admits an underscore, which a host label may not contain.
  if (useFIPS && !useDualStack && PartitionOf(region).name == "aws-us-gov" && ValidHostLabel(region)) {
    url = "https://sts." + region + ".amazonaws.com";  // GovCloud's regional STS is FIPS already
    return true;
  }
  return ServiceEndpoint("sts", region, useFIPS, useDualStack, url, error);
}

// The service's own variable, such as AWS_ENDPOINT_URL_STS, wins over the general one. An empty
// value counts as unset.
std::string EndpointOverrideFromEnv(const std::string &serviceSuffix, const EnvLookup &env) {
  std::string value = env("AWS_ENDPOINT_URL_" + serviceSuffix);
  if (value.empty()) value = env("AWS_ENDPOINT_URL");
  return value;
}

bool ResolveServiceUrl(const ClientConfiguration &config, const std::string &serviceSuffix,
                       const EnvLookup &env, std::string &url, std::string &error) {
  std::string scheme = SchemeFromString(config.scheme);
  std::string override = config.endpointOverride;
  if (override.empty()) override = EndpointOverrideFromEnv(serviceSuffix, env);
  if (!override.empty()) {
    if (override.compare(0, 7, "http://") == 0 || override.compare(0, 8, "https://") == 0) {
      url = override;
    } else {
      url = scheme + "://" + override;
    }
    return true;
  }
  std::string resolved;
  // Any suffix other than STS is resolved as Lex Runtime V2, so a further service needs its own
  // case here.
  bool ok = serviceSuffix == kStsEnvSuffix
                ? StsEndpoint(config.region, config.useFIPS, config.useDualStack, resolved, error)
                : LexRuntimeV2Endpoint(config.region, config.useFIPS, config.useDualStack, resolved, error);
  if (!ok) return false;
  // Dropping the five characters of "https" leaves "://" and the host.
  url = scheme + resolved.substr(5);  // the rule sets give https; the configuration's scheme wins
  return true;
}

}  // namespace OrvAws
