#include "OvsLexVersion.h"

#include <apr_version.h>
#include <curl/curl.h>
#include <event2/event.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>

#include <cstring>

#include "orv_version.h"

namespace LEX {

namespace {

std::string WithoutPrefix(const char *text, const char *prefix) {
  if (!text) return "unknown";
  size_t n = std::strlen(prefix);
  return std::strncmp(text, prefix, n) == 0 ? std::string(text + n) : std::string(text);
}

}  // namespace

std::vector<ComponentVersion> RuntimeVersions() {
  const nghttp2_info *nghttp2 = nghttp2_version(0);
  const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
  return {
      {"ovslex", ORV_VERSION},
      {"nghttp2", nghttp2 ? nghttp2->version_str : "unknown"},
      {"OpenSSL", WithoutPrefix(OpenSSL_version(OPENSSL_VERSION), "OpenSSL ")},
      {"libevent", WithoutPrefix(event_get_version(), "")},
      {"libcurl", curl && curl->version ? curl->version : "unknown"},
      {"APR", apr_version_string()},
      {ORV_VAD_LIBRARY, ORV_VAD_VERSION " (build)"},
  };
}

std::string VersionReport() {
  std::string report;
  for (const auto &component : RuntimeVersions()) report += component.name + " " + component.version + "\n";
  return report;
}

}  // namespace LEX
