// Arbitrary text as the shared credentials and config files: each parsed alone, then both read from
// files through the environment as the default chain reads them. Checks what the format promises:
// keys lower-cased, values trimmed, and the credentials file winning every key it sets.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "orvaws/OrvAwsCredentialsFile.h"

namespace {

// The process id keeps fuzzers running side by side from overwriting each other's files.
std::string TempPath(const char *what) {
  return std::string("/tmp/orv-fuzz-") + std::to_string(getpid()) + "-" + what;
}

void Write(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Holds for each parse alone and for the merged files. The casts matter, since tolower is
// undefined for negative char values.
void CheckProfiles(const OrvAws::ProfileMap &profiles) {
  for (const auto &profile : profiles) {
    if (profile.first.empty()) abort();
    for (const auto &kv : profile.second) {
      for (char c : kv.first)
        if (std::tolower(static_cast<unsigned char>(c)) != static_cast<unsigned char>(c)) abort();
      const std::string &v = kv.second;
      if (!v.empty() && (IsSpace(v.front()) || IsSpace(v.back()))) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  // Text before the first NUL is the credentials file, text after it the config file; without a
  // NUL the config is empty.
  const char *nul = static_cast<const char *>(std::memchr(text, '\0', size));
  const std::string credentials(text, nul ? nul : text + size);
  const std::string config = nul ? std::string(nul + 1, text + size) : std::string();

  const OrvAws::ProfileMap from_credentials = OrvAws::ParseProfileText(credentials, false);
  CheckProfiles(from_credentials);
  CheckProfiles(OrvAws::ParseProfileText(config, true));

  static const std::string credentials_path = TempPath("credentials");
  static const std::string config_path = TempPath("config");
  // Declared after the two paths, so it is destroyed before them and can still read them at exit.
  static const struct Cleanup {
    ~Cleanup() {
      unlink(credentials_path.c_str());
      unlink(config_path.c_str());
    }
  } cleanup;
  Write(credentials_path, credentials);
  Write(config_path, config);
  // The lookup holds just these entries, and HOME leads nowhere, so the files of the user running
  // the fuzzer stay out of the result.
  OrvAws::EnvLookup env = OrvAws::MapEnv({{"AWS_SHARED_CREDENTIALS_FILE", credentials_path},
                                          {"AWS_CONFIG_FILE", config_path},
                                          {"HOME", "/nonexistent"}});
  OrvAws::SharedFiles files = OrvAws::SharedFiles::Load(env);
  CheckProfiles(files.profiles);
  // Each key must come back with the credentials file's value even when the config text sets the
  // same one.
  for (const auto &profile : from_credentials) {
    for (const auto &kv : profile.second)
      if (files.Get(profile.first, kv.first) != kv.second) abort();
  }
  // The name is not checked; the call only has to survive the input.
  OrvAws::ProfileNameFromEnv(env);
  return 0;
}
