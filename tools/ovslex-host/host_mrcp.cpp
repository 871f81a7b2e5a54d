/*
 * Builds MRCP request text from two sources, working on strings alone with no state kept between
 * calls. MrcpRequestPrepare takes a hand-written request apart into start line, headers and body
 * and puts it together again, while MrcpRequestRender composes one from a filled MrcpRequestSpec.
 * Both take Content-Length from the body they are about to append, so the two cannot disagree. The
 * smaller functions supply the grammar URI, content type and header pairs that go into a spec, or
 * name the cause of a result. Outputs are written on success alone, so a failed call leaves *out
 * as it was.
 */
#include "host_mrcp.h"

#include <strings.h>

#include <cctype>

#include "orvaneserver/mrcp_recog.h"

namespace ovslex_host {

namespace {

// The casts matter because isspace is undefined for a negative char, which bytes above 127 can be.
// Text of whitespace alone gives an empty string.
std::string Trim(const std::string &text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) e--;
  return text.substr(b, e - b);
}

bool EndsWithNoCase(const std::string &text, const char *suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

bool MrcpRequestPrepare(const std::string &text, std::string *out, std::string *error) {
  // Blank lines before the start line are dropped; the header block ends at the first empty line
  // after it, whichever line ends the file uses.
  size_t begin = 0;
  for (size_t i = 0; i < text.size() && std::isspace(static_cast<unsigned char>(text[i])); i++) {
    if (text[i] == '\n') begin = i + 1;
  }
  // begin is just past the last newline of the leading whitespace, so "\n \nRECOGNIZE" restarts at
  // 3. The remainder has no newline before its first visible character, so this recurses at most
  // once.
  if (begin) return MrcpRequestPrepare(text.substr(begin), out, error);
  size_t head_end = std::string::npos, body_start = std::string::npos;
  // The earliest empty line wins, even when the file mixes line ends. Without one the whole text
  // is header block and the body stays empty.
  for (size_t i = 0; i < text.size(); i++) {
    if (text.compare(i, 4, "\r\n\r\n") == 0) {
      head_end = i;
      body_start = i + 4;
      break;
    }
    if (text.compare(i, 2, "\n\n") == 0) {
      head_end = i;
      body_start = i + 2;
      break;
    }
    if (text.compare(i, 3, "\n\r\n") == 0) {
      head_end = i;
      body_start = i + 3;
      break;
    }
  }
  std::string head = head_end == std::string::npos ? text : text.substr(0, head_end);
  std::string body = body_start == std::string::npos ? "" : text.substr(body_start);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && Trim(lines[first]).empty()) first++;
  if (first == lines.size()) {
    *error = "no MRCP start line";
    return false;
  }

  std::string start = Trim(lines[first]);
  // A start line of another form, such as the MRCPv1 one that begins with the method, passes
  // through unchanged. Here "MRCP/2.0 123 RECOGNIZE 1" and "MRCP/2.0 RECOGNIZE 1" both become
  // "MRCP/2.0 ... RECOGNIZE 1": a token of digits or dots is replaced, while another token is
  // taken for the method and kept.
  if (start.compare(0, 9, "MRCP/2.0 ") == 0) {
    size_t b = 9;
    while (b < start.size() && start[b] == ' ') b++;
    size_t e = start.find(' ', b);
    std::string token = start.substr(b, e == std::string::npos ? std::string::npos : e - b);
    bool is_length = token == "...";
    if (!token.empty() && token.find_first_not_of("0123456789") == std::string::npos) is_length = true;
    if (!is_length) {
      start = "MRCP/2.0 ... " + start.substr(b);  // the length was left out
    } else if (e == std::string::npos) {
      *error = "MRCPv2 start line has no method: " + start;
      return false;
    } else {
      start = "MRCP/2.0 ..." + start.substr(e);
    }
  }
  std::string result = start + "\r\n";
  for (size_t i = first + 1; i < lines.size(); i++) {
    const std::string &line = lines[i];
    size_t colon = line.find(':');
    // The name is compared trimmed and without case, so "content-length : 5" is dropped too; the
    // real value is added after the loop.
    if (colon != std::string::npos && strcasecmp(Trim(line.substr(0, colon)).c_str(), "Content-Length") == 0)
      continue;
    result += line + "\r\n";
  }
  if (!body.empty()) result += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  result += "\r\n" + body;
  *out = result;
  return true;
}

bool MrcpRequestRender(const MrcpRequestSpec &spec, std::string *out, std::string *error) {
  const char *method = mrcp_recog_method_name_get(spec.method, spec.version);
  if (!method) {
    *error = "MRCPv" + std::to_string(static_cast<int>(spec.version)) + " has no such method";
    return false;
  }
  std::string text = spec.version == MRCP_VERSION_1
                         ? std::string(method) + " " + std::to_string(spec.id) + " MRCP/1.0\r\n"
                         : "MRCP/2.0 ... " + std::string(method) + " " + std::to_string(spec.id) + "\r\n";
  for (const auto &h : spec.headers) text += h.first + ": " + h.second + "\r\n";
  // Without a body neither content header is written, even when content_type is set.
  if (!spec.body.empty()) {
    text += "Content-Type: " + spec.content_type + "\r\n";
    text += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  }
  text += "\r\n" + spec.body;
  *out = text;
  return true;
}

// Empty parts are left out: bot "Orders" with no alias and locale "en_US" gives
// builtin:speech/transcribe?bot-name=Orders;language=en_US.
std::string MrcpBotGrammarUri(const std::string &bot, const std::string &alias, const std::string &locale) {
  std::string uri = "builtin:speech/transcribe?bot-name=" + bot;
  if (!alias.empty()) uri += ";alias=" + alias;
  if (!locale.empty()) uri += ";language=" + locale;
  return uri;
}

std::string MrcpGrammarContentType(const std::string &path) {
  if (EndsWithNoCase(path, ".grxml") || EndsWithNoCase(path, ".srgs")) return "application/srgs+xml";
  if (EndsWithNoCase(path, ".xml")) return "application/xml";
  return "text/uri-list";
}

bool MrcpHeaderOptionSplit(const std::string &text, std::pair<std::string, std::string> *out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string name = Trim(text.substr(0, colon));
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) return false;
  std::string value = Trim(text.substr(colon + 1));
  // A line break inside the value would start another header line in the request, so it is
  // rejected. An empty value is accepted, and later colons stay in it: "X:a:b" gives "X" and
  // "a:b".
  if (value.find_first_of("\r\n") != std::string::npos) return false;
  *out = {name, value};
  return true;
}

std::string MrcpCauseName(mrcp_recog_completion_cause_e cause) {
  const char *name = mrcp_recog_completion_cause_get(cause, MRCP_VERSION_2);
  return name ? name : "unknown";
}

}  // namespace ovslex_host
