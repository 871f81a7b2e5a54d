// The MRCPv2 messages printed in RFC 6787, one per file under ORV_SHARED_DIR/testdata/rfc6787 (CRLF line
// ends, "..." where the RFC leaves a length out; SOURCE.md there lists them with the RFC's own errata).
// Helpers to make wire text of them: lengths filled in, and the errata corrected for tests that need a
// message a client would really send.
#ifndef ORV_TEST_SUPPORT_RFC6787_EXAMPLES_H
#define ORV_TEST_SUPPORT_RFC6787_EXAMPLES_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/SharedTestData.h"

namespace orv_test {

constexpr char kRfc6787Dir[] = "testdata/rfc6787";

// The example files (sorted), or the placeholder when the folder is absent.
inline std::vector<std::string> Rfc6787Files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(SharedDataPath(kRfc6787Dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path().extension() == ".txt") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return CasesOrPlaceholder(names);
}

// The file's text as stored; empty when it cannot be read.
inline std::string Rfc6787Read(const std::string &name) {
  std::ifstream in(SharedDataPath(std::string(kRfc6787Dir) + "/" + name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline size_t DecimalDigits(size_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// "Content-Length:..." becomes the body's size and "MRCP/2.0 ..." the message-length (which counts its own
// digits). Printed numbers are left as they are.
inline std::string Rfc6787Fill(std::string text) {
  const size_t blank = text.find("\r\n\r\n");
  const std::string marker = "Content-Length:...";
  const size_t at = text.find(marker);
  if (blank != std::string::npos && at != std::string::npos && at < blank) {
    const size_t body = text.size() - (blank + 4);
    text.replace(at, marker.size(), "Content-Length:" + std::to_string(body));
  }
  const std::string start = "MRCP/2.0 ... ";
  if (text.compare(0, start.size(), start) == 0) {
    const size_t fixed = text.size() - 3;
    size_t digits = DecimalDigits(fixed);
    while (DecimalDigits(fixed + digits) != digits) digits = DecimalDigits(fixed + digits);
    text.replace(9, 3, std::to_string(fixed + digits));
  }
  return text;
}

// The message as a client following the RFC's grammar would send it on a recognizer channel: no status
// code in a request or event line, lengths that match the text, and the channel's resource
// "speechrecog" (the RFC has SET-PARAMS, GET-PARAMS and START-INPUT-TIMERS examples only for other
// resources). The RFC's slips in the 9.8 example are corrected too: the help grammar's missing
// "</grammar>" and the RECOGNIZE's "helpgramar".
inline std::string Rfc6787Corrected(std::string text) {
  const size_t eol = text.find("\r\n");
  std::string line = text.substr(0, eol);
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  auto digits = [](const std::string &w) {
    return !w.empty() && w.find_first_not_of("0123456789") == std::string::npos;
  };
  if (words.size() >= 5 && words[0] == "MRCP/2.0" && !digits(words[2])) {
    // "name request-id status [state]": the status code goes.
    if (digits(words[3]) && digits(words[4])) words.erase(words.begin() + 4);
    line.clear();
    for (size_t i = 0; i < words.size(); ++i)
      line += (i ? " " : "") + (i == 1 ? std::string("...") : words[i]);
  } else if (words.size() >= 2 && words[0] == "MRCP/2.0") {
    words[1] = "...";
    line.clear();
    for (size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + words[i];
  }
  text.replace(0, eol, line);
  for (const char *resource : {"@speechsynth", "@speakverify"}) {
    const size_t at = text.find(resource);
    if (at != std::string::npos) text.replace(at, std::string(resource).size(), "@speechrecog");
  }
  const size_t blank = text.find("\r\n\r\n");
  const std::string length = "Content-Length:";
  const size_t at = text.find(length);
  if (blank != std::string::npos && at != std::string::npos && at < blank) {
    const size_t end = text.find("\r\n", at);
    text.replace(at, end - at, length + "...");
  }
  if (text.find("<grammar") != std::string::npos && text.find("</grammar>") == std::string::npos) {
    text += "</grammar>\r\n";  // the 9.8 help grammar ends without it
  }
  const size_t typo = text.find("session:helpgramar@");
  if (typo != std::string::npos) text.replace(typo, 18, "session:helpgrammar");
  return Rfc6787Fill(text);
}

}  // namespace orv_test

#endif
