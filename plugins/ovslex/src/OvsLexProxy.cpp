#include "OvsLexProxy.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "OvsLexUtil.h"
#include "orvaws/OrvAwsCrypto.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace LEX {

namespace {

// "%XX" decoded; false on a broken escape.
bool PercentDecode(const std::string &text, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    std::vector<uint8_t> byte;
    if (i + 2 >= text.size() || !OrvAws::HexDecode(text.substr(i + 1, 2), byte)) return false;
    out += static_cast<char>(byte[0]);
    i += 2;
  }
  return true;
}

std::string PercentEncode(const std::string &text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

bool Refuse(const std::string &uri, const char *why) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Proxy Host [%s] Refused: %s",
          OrvHttp2Client::RedactProxyUri(uri).c_str(), why);
  return false;
}

void Override(std::string &field, const std::string &value, const char *attribute, bool secret) {
  if (!field.empty() && field != value) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Proxy Host URI Overrides %s [%s]", attribute,
            secret ? "********" : field.c_str());
  }
  field = value;
}

}  // namespace

bool ApplyProxyHostUri(ProfileDescriptor &profile) {
  const std::string uri = profile.proxy_host;
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return true;
  const std::string scheme = uri.substr(0, scheme_end);
  if (strcasecmp(scheme.c_str(), "http") != 0) return Refuse(uri, "only http proxies are supported");
  std::string authority = uri.substr(scheme_end + 3);
  if (authority.find_first_of("?#") != std::string::npos) return Refuse(uri, "a query or fragment");
  const size_t slash = authority.find('/');
  if (slash != std::string::npos) {
    if (slash + 1 != authority.size()) return Refuse(uri, "a path");
    authority.resize(slash);
  }
  std::string user, password;
  bool has_password = false;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    has_password = colon != std::string::npos;
    if (!PercentDecode(userinfo.substr(0, colon), user) ||
        (has_password && !PercentDecode(userinfo.substr(colon + 1), password))) {
      return Refuse(uri, "a broken percent escape in the user information");
    }
    if (user.empty()) return Refuse(uri, "user information without a user name");
    authority.erase(0, at + 1);
  }
  std::string host = authority;
  std::string port;
  const size_t bracket = authority.find(']');
  const size_t colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
  if (!authority.empty() && authority[0] == '[' && bracket == std::string::npos)
    return Refuse(uri, "a bad host");
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return Refuse(uri, "no host");
  long port_number = 0;
  if (!port.empty()) {
    char *end = nullptr;
    port_number = port.size() <= 5 && std::isdigit(static_cast<unsigned char>(port[0]))
                      ? std::strtol(port.c_str(), &end, 10)
                      : -1;
    if (port_number < 1 || port_number > 65535 || (end && *end)) return Refuse(uri, "a bad port");
  }

  profile.proxy_host = host;
  Override(profile.proxy_scheme, "http", "proxy-scheme", false);
  if (port_number != 0) {
    if (profile.proxy_port != 0 && profile.proxy_port != port_number) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Proxy Host URI Overrides proxy-port [%d]",
              static_cast<int>(profile.proxy_port));
    }
    profile.proxy_port = static_cast<uint16_t>(port_number);
  }
  if (!user.empty()) {
    Override(profile.proxy_username, user, "proxy-username", false);
    if (has_password) Override(profile.proxy_password, password, "proxy-password", true);
  }
  return true;
}

std::string ComposeProxyUri(const ProfileDescriptor &profile) {
  if (profile.proxy_host.empty()) return std::string();
  std::string uri;
  if (!profile.proxy_scheme.empty()) uri += profile.proxy_scheme + "://";
  if (!profile.proxy_username.empty())
    uri += PercentEncode(profile.proxy_username) + ":" + PercentEncode(profile.proxy_password) + "@";
  uri += profile.proxy_host;
  if (profile.proxy_port != 0) uri += ":" + std::to_string(profile.proxy_port);
  return uri;
}

}  // namespace LEX
