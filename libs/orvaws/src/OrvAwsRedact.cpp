#include "orvaws/OrvAwsRedact.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace OrvAws {

namespace {

const char *const kMask = "***";

// Names whose value is a secret wherever they appear: as a header ("Name: v"), a form or query
// parameter ("Name=v"), a JSON member ("\"Name\": \"v\"") or an XML element ("<Name>v</Name>").
struct SecretName {
  const char *name;
  bool toEndOfLine;  // the value holds spaces (Authorization: scheme and parameters)
};
const SecretName kSecretNames[] = {
    {"proxy-authorization", true},
    {"authorization", true},
    {"x-amz-security-token", false},
    {"x-amz-signature", false},
    {"signature", false},
    {"x-aws-ec2-metadata-token", false},
    {"aws_secret_access_key", false},
    {"aws_session_token", false},
    {"secretaccesskey", false},
    {"sessiontoken", false},
    {"webidentitytoken", false},
    {"token", false},
    {"secret", false},
    {"password", false},
};

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the JSON escape at |i| ("\/", "\n", "\u002F", ...) of an ASCII character, which goes to
// |decoded|; 0 when there is none.
size_t JsonEscapeAt(const std::string &text, size_t i, char &decoded) {
  if (i + 1 >= text.size() || text[i] != '\\') return 0;
  switch (text[i + 1]) {
    case '/':
    case '"':
    case '\\':
      decoded = text[i + 1];
      return 2;
    case 'b':
      decoded = '\b';
      return 2;
    case 'f':
      decoded = '\f';
      return 2;
    case 'n':
      decoded = '\n';
      return 2;
    case 'r':
      decoded = '\r';
      return 2;
    case 't':
      decoded = '\t';
      return 2;
    case 'u': {
      if (i + 6 > text.size()) return 0;
      int value = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const int digit = HexValue(text[k]);
        if (digit < 0) return 0;
        value = value * 16 + digit;
      }
      if (value >= 0x80) return 0;
      decoded = static_cast<char>(value);
      return 6;
    }
    default:
      return 0;
  }
}

// The length of the key character at |i|, written as itself or JSON-escaped ("\/"), or 0; it goes to
// |decoded|.
size_t KeyCharAt(const std::string &text, size_t i, char &decoded) {
  if (IsKeyChar(text[i])) {
    decoded = text[i];
    return 1;
  }
  const size_t length = JsonEscapeAt(text, i, decoded);
  return length && IsKeyChar(decoded) ? length : 0;
}

// The length of the appearance of |secret| at |at|, any of its characters possibly JSON-escaped; 0 if none.
size_t SecretAt(const std::string &text, size_t at, const std::string &secret) {
  size_t p = at;
  for (char c : secret) {
    if (p >= text.size()) return 0;
    if (text[p] == c) {
      ++p;
      continue;
    }
    char decoded = 0;
    const size_t length = JsonEscapeAt(text, p, decoded);
    if (length == 0 || decoded != c) return 0;
    p += length;
  }
  return p - at;
}

// Where the value after a secret name starts, or npos when the name is only a word in prose.
size_t ValueStart(const std::string &text, size_t afterName, bool xmlElement) {
  size_t i = afterName;
  if (xmlElement) return i < text.size() && text[i] == '>' ? i + 1 : std::string::npos;
  while (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == ' ')) ++i;
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::string::npos;
  ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '"' || text[i] == '\'')) ++i;
  return i;
}

size_t ValueEnd(const std::string &text, size_t start, bool toEndOfLine) {
  const char *stops = toEndOfLine ? "\r\n\"<&" : " \t\r\n\"'<&,;";
  size_t end = text.find_first_of(stops, start);
  return end == std::string::npos ? text.size() : end;
}

void MaskNamedValues(std::string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && IsNameChar(text[i - 1])) continue;  // names start at a word boundary
    for (const SecretName &secret : kSecretNames) {
      const size_t len = std::strlen(secret.name);
      if (strncasecmp(text.c_str() + i, secret.name, len) != 0) continue;
      if (i + len < text.size() && IsNameChar(text[i + len])) continue;
      const bool xml = i > 0 && text[i - 1] == '<';
      size_t start = ValueStart(text, i + len, xml);
      if (start == std::string::npos) continue;
      size_t end = ValueEnd(text, start, secret.toEndOfLine);
      if (end > start) {
        text.replace(start, end - start, kMask);
        end = start + std::strlen(kMask);
      }
      i = end - 1;
      break;
    }
  }
}

// Runs that look like a secret key, a token or a signature: long, and mixing letters and digits. A run goes
// on through JSON escapes of its characters ("\/"), as an echoed token is often written.
void MaskKeyLikeRuns(std::string &text) {
  constexpr size_t kMinRun = 40;
  size_t i = 0;
  while (i < text.size()) {
    char decoded = 0;
    if (KeyCharAt(text, i, decoded) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    size_t characters = 0;
    bool letter = false, digit = false;
    for (size_t length; end < text.size() && (length = KeyCharAt(text, end, decoded)) != 0; end += length) {
      letter = letter || std::isalpha(static_cast<unsigned char>(decoded));
      digit = digit || std::isdigit(static_cast<unsigned char>(decoded));
      ++characters;
    }
    if (characters >= kMinRun && letter && digit) {
      text.replace(i, end - i, kMask);
      end = i + std::strlen(kMask);
    }
    i = end;
  }
}

size_t AuthorityEnd(const std::string &text, size_t start) {
  size_t end = text.find_first_of("/?# \t\r\n\"'<>", start);
  return end == std::string::npos ? text.size() : end;
}

}  // namespace

std::string MaskUriUserInfo(const std::string &input) {
  std::string text = input;
  // A value that is an authority alone ("user:pw@proxy.local").
  size_t first = text.find_first_not_of(" \t");
  if (first != std::string::npos) {
    size_t end = AuthorityEnd(text, first);
    size_t scheme = text.find("://");
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if ((scheme == std::string::npos || scheme > end) && at != std::string::npos && at >= first && at < end &&
        at > first) {
      text.replace(first, at - first, kMask);
    }
  }
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos)) {
    size_t start = pos + 3;
    size_t end = AuthorityEnd(text, start);
    size_t at = std::string::npos;
    for (size_t i = start; i < end; ++i) {
      if (text[i] == '@') at = i;
    }
    if (at != std::string::npos && at > start) {
      text.replace(start, at - start, kMask);
      end = start + std::strlen(kMask) + (end - at);
    }
    pos = end;
  }
  return text;
}

namespace {

bool IsControlByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

enum class ControlBytes { AsSpaces, Escaped };

std::string Redact(const std::string &input, size_t maxLength, ControlBytes control) {
  // Bounded work whatever a server sends: only what can be shown is looked at.
  std::string text = input.substr(0, maxLength * 4);
  MaskNamedValues(text);
  MaskKeyLikeRuns(text);
  text = MaskUriUserInfo(text);
  if (control == ControlBytes::Escaped) {
    text = EscapeControlBytes(text);
  } else {
    for (char &c : text) {
      if (IsControlByte(c)) c = ' ';
    }
  }
  if (text.size() > maxLength || input.size() > maxLength * 4) {
    size_t keep = std::min(maxLength, text.size());
    // Never cut inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    text += "...[cut]";
  }
  return text;
}

// Header fields whose whole value is a credential.
const char *const kCredentialFields[] = {"authorization", "proxy-authorization", "x-amz-security-token",
                                         "cookie", "set-cookie"};

}  // namespace

std::string RedactForLog(const std::string &input, size_t maxLength) {
  return Redact(input, maxLength, ControlBytes::AsSpaces);
}

std::string EscapeControlBytes(const std::string &text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsControlByte(c)) {
      out += c;
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
  }
  return out;
}

std::string HeaderValueForLog(const std::string &name, const std::string &value) {
  for (const char *field : kCredentialFields) {
    if (strcasecmp(name.c_str(), field) == 0) return kMask;
  }
  // A chunk's signature, as an event stream header or a trailer.
  if (strcasecmp(name.c_str(), ":chunk-signature") == 0 || strcasecmp(name.c_str(), "x-amz-signature") == 0)
    return kMask;
  // A request path is no secret, though long runs of it look like one: only its query can hold one.
  if (name == ":path") {
    const size_t query = value.find('?');
    if (query == std::string::npos) return EscapeControlBytes(value.substr(0, kMaxLoggedServerText));
    return EscapeControlBytes(value.substr(0, std::min(query + 1, kMaxLoggedServerText))) +
           Redact(value.substr(query + 1), kMaxLoggedServerText, ControlBytes::Escaped);
  }
  return Redact(value, kMaxLoggedServerText, ControlBytes::Escaped);
}

std::string MaskKnownSecrets(const std::string &input, const std::vector<std::string> &secrets) {
  constexpr size_t kMinSecret = 8;
  std::string text = input;
  for (const std::string &secret : secrets) {
    if (secret.size() < kMinSecret) continue;
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size();) {
      const size_t length = text[i] == secret[0] || text[i] == '\\' ? SecretAt(text, i, secret) : 0;
      if (length == 0) {
        ++i;
        continue;
      }
      out.append(text, copied, i - copied);
      out += kMask;
      i += length;
      copied = i;
    }
    if (copied == 0) continue;
    out.append(text, copied, std::string::npos);
    text.swap(out);
  }
  return text;
}

}  // namespace OrvAws
