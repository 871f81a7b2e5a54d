// MRCP request text for the harness: hand-written requests made exact, and requests built from
// command-line options. Pure functions over strings.
#ifndef OVSLEX_HOST_HOST_MRCP_H
#define OVSLEX_HOST_HOST_MRCP_H

#include <string>
#include <utility>
#include <vector>

#include "orvaneserver/mrcp_message.h"

namespace ovslex_host {

// Makes hand-written request text exact: bare LF line ends become CRLF in the header block, the
// line ends after the body are dropped, Content-Length is replaced by the body's real length (or
// dropped without a body), and an MRCPv2 message-length is written as "..." so that the host
// computes it. False with *error when there is no start line.
bool MrcpRequestPrepare(const std::string &text, std::string *out, std::string *error);

// One request of the recognizer, rendered by the host's codec (so names follow the version).
struct MrcpRequestSpec {
  mrcp_version_e version = MRCP_VERSION_2;
  mrcp_method_id method = RECOGNIZER_RECOGNIZE;
  mrcp_request_id id = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as given
  std::string content_type;                                  // with a body
  std::string body;
};

// The request as MRCP text in its version (CRLF, Content-Length filled in, an MRCPv2 message-length
// written as "..." for the host to compute). False with *error when the version has no such method.
// Header values are not checked here: the host's parser checks them when the text is sent.
bool MrcpRequestRender(const MrcpRequestSpec &spec, std::string *out, std::string *error);

// The builtin transcription grammar naming a Lex bot: builtin:speech/transcribe?bot-name=...
std::string MrcpBotGrammarUri(const std::string &bot, const std::string &alias, const std::string &locale);

// Content type of a grammar file, from its name: .grxml/.srgs SRGS, .xml a speech context,
// anything else a URI list.
std::string MrcpGrammarContentType(const std::string &path);

// "NAME: VALUE" or "NAME:VALUE" split at the first colon; false without a name.
bool MrcpHeaderOptionSplit(const std::string &text, std::pair<std::string, std::string> *out);

// Name of a completion cause as MRCPv2 writes it ("success"), or "unknown".
std::string MrcpCauseName(mrcp_recog_completion_cause_e cause);

}  // namespace ovslex_host

#endif
