/*
 * Builds the result body from the copied input, either as bare JSON or as NLSML that carries the
 * same JSON as element text. ComposeRecogResult chooses by format; the standard path goes through
 * ComposeInterpretation, which picks the grammar and writes the XML frame, then ComposeInstance,
 * which quotes what ComposeJsonInstance produced. The JSON path skips the grammar check, so it
 * gives a body even when no grammar is active.
 */
#include "OvsLexResult.h"

#include <sstream>

#include "OvsLexUtil.h"
#include "OvsPbXmlGenerator.h"
#include "orvaneserver/apt_log.h"

namespace LEX {

namespace {

constexpr char kLex[] = "lex";

// Writes |text| XML-quoted when it needs quoting, else as it is.
void WriteElementText(std::ostream &s, const std::string &text) {
  std::string quoted;
  if (PbXmlGenerator::QuoteXmlElementText(text, quoted)) {
    s << quoted;
  } else {
    s << text;
  }
}

}  // namespace

RecogResultComposer::RecogResultComposer(const RecogResultInput &in) : in_(in) {}

void RecogResultComposer::LineEnd(std::ostream &s) const {
  if (in_.results.indent != 0) s.put('\n');
}

// A detected input type must have a grammar of its own kind: DTMF input with only a speech grammar
// active gives null, and so fails the standard format.
const GrammarRef *RecogResultComposer::SelectGrammar() const {
  // Nothing detected yet counts as either kind, speech first.
  if (in_.speech_grammar && (in_.input_type == MPF_SDI_MODE_NONE || in_.input_type == MPF_SDI_MODE_SPEECH))
    return in_.speech_grammar;
  if (in_.dtmf_grammar && (in_.input_type == MPF_SDI_MODE_NONE || in_.input_type == MPF_SDI_MODE_DTMF))
    return in_.dtmf_grammar;
  return nullptr;
}

bool RecogResultComposer::ComposeRecogResult(std::string &content_type, std::string &body,
                                             mrcp_recog_completion_cause_e &cause) const {
  switch (in_.results.format) {
    case ResultsSettings::FORMAT_JSON: {
      std::ostringstream s;
      ComposeJsonInstance(s, cause);
      content_type = "application/json";
      body = s.str();
      return true;
    }
    case ResultsSettings::FORMAT_STANDARD: {
      // The document is built in a local stream so that a missing grammar drops the header already
      // written and leaves content_type and body as the caller had them.
      std::ostringstream s;
      s << "<?xml version=\"1.0\"?>";
      LineEnd(s);
      s << "<result>";
      LineEnd(s);
      if (!ComposeInterpretation(s, 1, cause)) return false;
      s << "</result>";
      content_type = "application/x-nlsml";
      body = s.str();
      return true;
    }
  }
  return false;
}

bool RecogResultComposer::ComposeInterpretation(std::ostream &s, int level,
                                                mrcp_recog_completion_cause_e &cause) const {
  const GrammarRef *grammar = SelectGrammar();
  if (!grammar) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Active Grammar <%s@%s>", in_.channel_id, kLex);
    return false;
  }

  // Formatted in its own stream so the precision set below does not stick to the caller's stream.
  // MRCPv1 takes a whole percentage, cut and not rounded: 0.875 gives 87. The other formats share
  // the fraction with three significant digits: 0.8756 gives 0.876 and 1.0 gives 1.
  std::ostringstream confidence;
  if (in_.results.confidence_format == ResultsSettings::CONFIDENCE_FORMAT_MRCPV1) {
    confidence << static_cast<int>(in_.confidence * 100.0f);
  } else {
    confidence.precision(3);
    confidence << in_.confidence;
  }

  PbXmlGenerator::InsertIndent(s, Indent(level));
  s << "<interpretation grammar=\"";
  if (grammar->ref_type == GrammarRef::RefType::Session) {
    s << "session:" << grammar->id;
  } else {
    // Type and name are joined with nothing between them, so any separator has to be part of one
    // of the two strings.
    s << "builtin:" << grammar->type << grammar->name;
  }
  s << "\" confidence=\"" << confidence.str() << "\">";
  LineEnd(s);

  PbXmlGenerator::InsertIndent(s, Indent(level + 1));
  s << "<instance>";
  LineEnd(s);
  ComposeInstance(s, level + 2, cause);
  PbXmlGenerator::InsertIndent(s, Indent(level + 1));
  s << "</instance>";
  LineEnd(s);

  PbXmlGenerator::InsertIndent(s, Indent(level + 1));
  // The mode follows the detected input, not the chosen grammar: with nothing detected it reads
  // "speech".
  s << "<input mode=\"" << (in_.input_type == MPF_SDI_MODE_DTMF ? "dtmf" : "speech") << "\">";
  WriteElementText(s, in_.input_text);
  s << "</input>";
  LineEnd(s);

  PbXmlGenerator::InsertIndent(s, Indent(level));
  s << "</interpretation>";
  LineEnd(s);
  return true;
}

void RecogResultComposer::ComposeInstance(std::ostream &s, int level,
                                          mrcp_recog_completion_cause_e &cause) const {
  // SWI_meaning sits one level deeper than the instance content it wraps.
  const bool swi = in_.results.tag_format_swi;
  if (swi) {
    // In a document level is 3, so an indent of 2 puts SWI_meaning behind (3 + 1) * 2 = 8 spaces.
    PbXmlGenerator::InsertIndent(s, Indent(level + 1));
    s << "<SWI_meaning>";
  }
  // Composed apart from the document because quoting works on the finished text.
  std::ostringstream json;
  ComposeJsonInstance(json, cause);
  WriteElementText(s, json.str());
  if (swi) {
    PbXmlGenerator::InsertIndent(s, Indent(level + 1));
    s << "</SWI_meaning>";
    LineEnd(s);
  }
}

void RecogResultComposer::ComposeJsonInstance(std::ostream &s, mrcp_recog_completion_cause_e &) const {
  // The indent setting has no effect on this object: dump(-1) below writes it on a single line in
  // both result formats.
  OrvAws::Lex::Json j = OrvAws::Lex::Json::object();
  j["transcript"] = in_.transcript;
  j["intentResult"] =
      in_.intent_result ? OrvAws::Lex::ToJson(*in_.intent_result) : OrvAws::Lex::Json::object();
  j["textResponse"] =
      in_.text_response ? OrvAws::Lex::ToJson(*in_.text_response) : OrvAws::Lex::Json::object();
  if (in_.output_audio_active && !in_.output_audio_uri.empty()) j["outputAudioURI"] = in_.output_audio_uri;
  // Invalid UTF-8 in a transcript must not throw here: it is replaced, as in every other dump.
  s << j.dump(-1, ' ', false, OrvAws::Lex::Json::error_handler_t::replace);
}

}  // namespace LEX
