/*
 * The region a client uses when its configuration names none: AWS_REGION, AWS_DEFAULT_REGION, the
 * profile's "region" in the shared files, the instance's region from its metadata (IMDSv2, unless
 * AWS_EC2_METADATA_DISABLED is "true"; asked once per process), else us-east-1. Reads files and may ask
 * the metadata service (1 s timeouts); call at client creation.
 */
#ifndef ORVAWS_REGION_H
#define ORVAWS_REGION_H

#include <string>

#include "orvaws/OrvAwsHttp.h"

namespace OrvAws {

extern const char *const kDefaultRegion;  // "us-east-1"

/** configured when non-empty, else the environment and files as above; profile empty: AWS_PROFILE or
 * "default". */
std::string ResolveRegion(const std::string &configured, const EnvLookup &env,
                          const std::string &profile = "");

}  // namespace OrvAws

#endif
