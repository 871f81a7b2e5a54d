#include "orvaws/OrvAwsCredentialsFile.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "orvaws/OrvAwsLog.h"

namespace OrvAws {

namespace {

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char *const kTag = "SharedFiles";

bool ReadSharedFile(const std::string &path, std::string &out) {
  uint64_t size = 0;
  switch (ReadBoundedFile(path, kMaxSharedFileBytes, out, size)) {
    case BoundedRead::Read:
      return true;
    case BoundedRead::TooLarge:
      Log(LogLevel::Warn, kTag, "Shared file [%s] of %llu bytes not read: larger than %zu bytes",
          path.c_str(), static_cast<unsigned long long>(size), kMaxSharedFileBytes);
      return false;
    case BoundedRead::Unreadable:
      return false;
  }
  return false;
}

}  // namespace

BoundedRead ReadBoundedFile(const std::string &path, size_t limit, std::string &out, uint64_t &size) {
  out.clear();
  size = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return BoundedRead::Unreadable;
  // Up to one byte past the bound, which tells a file at the bound from a larger one whatever kind of file
  // it is (its size may be unknown, or change while it is read).
  std::string data;
  char chunk[16 * 1024];
  while (data.size() <= limit && in.read(chunk, sizeof(chunk)).gcount() > 0) {
    data.append(chunk, std::min(static_cast<size_t>(in.gcount()), limit + 1 - data.size()));
  }
  size = data.size();
  if (data.size() > limit) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) size = static_cast<uint64_t>(info.st_size);
    OPENSSL_cleanse(&data[0], data.size());
    return BoundedRead::TooLarge;
  }
  out = std::move(data);
  return BoundedRead::Read;
}

ProfileMap ParseProfileText(const std::string &text, bool configFormat) {
  ProfileMap profiles;
  std::istringstream in(text);
  std::string raw;
  ProfileKeys *current = nullptr;
  std::string parentKey;  // key whose value is an indented block
  while (std::getline(in, raw)) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      parentKey.clear();
      // Until a usable header sets it again, keys are dropped. An unclosed or unsupported section
      // therefore can't add its keys to the profile above it.
      current = nullptr;
      size_t close = line.find(']');
      if (close == std::string::npos) continue;
      std::string name = Trim(line.substr(1, close - 1));
      if (configFormat) {
        if (name.compare(0, 8, "profile ") == 0 || name.compare(0, 8, "profile\t") == 0) {
          // "[profile dev]" in the config file and "[dev]" in the credentials file both end up as
          // "dev", which lets Load merge them.
          name = Trim(name.substr(8));
        } else if (name != "default") {
          continue;  // sso-session and other section kinds are not profiles
        }
      }
      if (name.empty()) continue;
      current = &profiles[name];
      continue;
    }
    if (!current) continue;
    // Taken from raw, as line has already lost its leading blanks.
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    // "s3 =" followed by an indented "max_queue_size = 10" is stored as "s3.max_queue_size". An
    // indented line without an open parent is an ordinary key.
    if (indented && !parentKey.empty()) {
      std::string nested = parentKey;
      nested += '.';
      nested += key;
      (*current)[nested] = value;
      continue;
    }
    // A key with an empty value opens a block for the indented lines after it; the next unindented
    // key with a value closes it. The parent is stored too, with its empty value.
    parentKey = value.empty() ? key : std::string();
    if (!key.empty()) (*current)[key] = value;
  }
  return profiles;
}

SharedFiles SharedFiles::Load(const EnvLookup &env) {
  SharedFiles files;
  std::string home = env("HOME");
  files.credentialsPath = env("AWS_SHARED_CREDENTIALS_FILE");
  if (files.credentialsPath.empty() && !home.empty()) files.credentialsPath = home + "/.aws/credentials";
  files.configPath = env("AWS_CONFIG_FILE");
  if (files.configPath.empty() && !home.empty()) files.configPath = home + "/.aws/config";
  std::string text;
  if (!files.configPath.empty() && ReadSharedFile(files.configPath, text))
    files.profiles = ParseProfileText(text, true);
  if (!files.credentialsPath.empty() && ReadSharedFile(files.credentialsPath, text)) {
    for (auto &profile : ParseProfileText(text, false)) {
      for (auto &kv : profile.second) files.profiles[profile.first][kv.first] = kv.second;
    }
  }
  return files;
}

const ProfileKeys *SharedFiles::Find(const std::string &profile) const {
  auto it = profiles.find(profile);
  return it == profiles.end() ? nullptr : &it->second;
}

// An unknown profile, a missing key and an empty value all give an empty string; use Find to tell
// whether the profile exists.
std::string SharedFiles::Get(const std::string &profile, const std::string &key) const {
  const ProfileKeys *keys = Find(profile);
  if (!keys) return std::string();
  auto it = keys->find(key);
  return it == keys->end() ? std::string() : it->second;
}

std::string ProfileNameFromEnv(const EnvLookup &env) {
  std::string name = env("AWS_PROFILE");
  return name.empty() ? std::string("default") : name;
}

}  // namespace OrvAws
