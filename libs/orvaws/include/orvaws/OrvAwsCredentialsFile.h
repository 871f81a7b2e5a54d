/*
 * The shared AWS files: ~/.aws/credentials ("[name]" sections) and ~/.aws/config ("[default]" and
 * "[profile name]" sections), or the files named by AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE.
 * Keys of a profile merge across both files; the credentials file wins. Lines starting with '#' or
 * ';' are comments; keys are lower-cased; values are trimmed. Nested "sub-property" blocks (an
 * indented line under "key =") are kept as "key.sub".
 *
 * Files an operator or a user wrote are read only up to a bound (ReadBoundedFile): a shared file larger than
 * kMaxSharedFileBytes is not read at all (a WARNING names it and its size), as if it were missing.
 *
 * Pure parsing plus file reading; no locks, no logging of values (they hold secrets).
 */
#ifndef ORVAWS_CREDENTIALS_FILE_H
#define ORVAWS_CREDENTIALS_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "orvaws/OrvAwsHttp.h"

namespace OrvAws {

using ProfileKeys = std::map<std::string, std::string>;
using ProfileMap = std::map<std::string, ProfileKeys>;

/** Far above any real shared credentials or config file. */
constexpr size_t kMaxSharedFileBytes = 1024 * 1024;

enum class BoundedRead { Read, Unreadable, TooLarge };

/**
 * |path|'s whole content into |out| when it holds at most |limit| bytes; a larger file is not read (|out|
 * empty) and |size| is its size as far as it was looked at (more than |limit|).
 */
BoundedRead ReadBoundedFile(const std::string &path, size_t limit, std::string &out, uint64_t &size);

/** Parses one file's text; configFormat: sections named "profile X" (and "default"). */
ProfileMap ParseProfileText(const std::string &text, bool configFormat);

struct SharedFiles {
  std::string credentialsPath;
  std::string configPath;
  ProfileMap profiles;  // both files merged

  /** Paths from the environment (HOME for the defaults), then both files read; a missing file is empty. */
  static SharedFiles Load(const EnvLookup &env);
  const ProfileKeys *Find(const std::string &profile) const;
  /** The key's value in the profile, or empty. */
  std::string Get(const std::string &profile, const std::string &key) const;
};

/** AWS_PROFILE, else "default". */
std::string ProfileNameFromEnv(const EnvLookup &env);

}  // namespace OrvAws

#endif
