/*
 * Endpoints of the services the layer talks to, resolved the way the services' endpoint rule sets
 * do it: the region's partition gives the DNS suffix (or the dual-stack one) and whether FIPS and
 * dual-stack exist there. Lex Runtime V2: runtime-v2-lex[-fips].{region}.{suffix}; STS:
 * sts[-fips].{region}.{suffix} (regional, as current SDKs default to), sts.amazonaws.com for
 * "aws-global".
 *
 * Overrides come from AWS_ENDPOINT_URL_<SERVICE> (LEX_RUNTIME_V2, STS), then AWS_ENDPOINT_URL; a
 * configured override (ClientConfiguration::endpointOverride) is taken before both. Pure functions
 * apart from the environment lookup given to them.
 */
#ifndef ORVAWS_ENDPOINT_H
#define ORVAWS_ENDPOINT_H

#include <string>

#include "orvaws/OrvAwsHttp.h"

namespace OrvAws {

struct Partition {
  std::string name;
  std::string dnsSuffix;
  std::string dualStackDnsSuffix;
  bool supportsFIPS = true;
  bool supportsDualStack = true;
};

/** The partition of a region name (known names, then each partition's pattern, else "aws"). */
Partition PartitionOf(const std::string &region);

/** https URL of the Lex Runtime V2 endpoint; false with a reason when the flags cannot be met. */
bool LexRuntimeV2Endpoint(const std::string &region, bool useFIPS, bool useDualStack, std::string &url,
                          std::string &error);
bool StsEndpoint(const std::string &region, bool useFIPS, bool useDualStack, std::string &url,
                 std::string &error);

extern const char *const kLexRuntimeV2EnvSuffix;  // "LEX_RUNTIME_V2"
extern const char *const kStsEnvSuffix;           // "STS"

/** AWS_ENDPOINT_URL_<suffix>, else AWS_ENDPOINT_URL, else empty. */
std::string EndpointOverrideFromEnv(const std::string &serviceSuffix, const EnvLookup &env);

/**
 * The URL a client sends to: the configured override, the environment's, else the resolved
 * endpoint with the configuration's scheme. An override without "http://" or "https://" gets the
 * configuration's scheme. False when nothing can be resolved.
 */
bool ResolveServiceUrl(const ClientConfiguration &config, const std::string &serviceSuffix,
                       const EnvLookup &env, std::string &url, std::string &error);

}  // namespace OrvAws

#endif
