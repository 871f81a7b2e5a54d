#include "orvaws/OrvAwsRedact.h"

#include <strings.h>

#include <cctype>
#include <cstring>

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

// Runs that look like a secret key, a token or a signature: long, and mixing letters and digits.
void MaskKeyLikeRuns(std::string &text) {
  constexpr size_t kMinRun = 40;
  size_t i = 0;
  while (i < text.size()) {
    if (!IsKeyChar(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    bool letter = false, digit = false;
    while (end < text.size() && IsKeyChar(text[end])) {
      letter = letter || std::isalpha(static_cast<unsigned char>(text[end]));
      digit = digit || std::isdigit(static_cast<unsigned char>(text[end]));
      ++end;
    }
    if (end - i >= kMinRun && letter && digit) {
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

std::string RedactForLog(const std::string &input, size_t maxLength) {
  // Bounded work whatever a server sends: only what can be shown is looked at.
  std::string text = input.substr(0, maxLength * 4);
  MaskNamedValues(text);
  MaskKeyLikeRuns(text);
  text = MaskUriUserInfo(text);
  for (char &c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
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

}  // namespace OrvAws
