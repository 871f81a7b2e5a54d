/*
 * The body of a RECOGNITION-COMPLETE: Lex's results as an NLSML document whose single interpretation
 * carries them as JSON, or as the bare JSON.
 *
 * The composer only reads its input: the conversation method fills a RecogResultInput from its
 * recognition context, the request record and the channel, and takes the content type and body. Nothing
 * here keeps state between calls or touches a channel; the only side effect is the warning logged when no
 * grammar matches the input. The pointers in the input (channel id included) are borrowed and must outlive
 * the composer.
 */
#ifndef OVSLEX_RESULT_H
#define OVSLEX_RESULT_H

#include <ostream>
#include <string>

#include "OvsGrammar.h"
#include "OvsLexSettings.h"
#include "mpf_sdi_util.h"
#include "orvaneserver/mrcp_recog.h"
#include "orvaws/OrvAwsLexModel.h"

namespace LEX {

/** What a result is made of. */
struct RecogResultInput {
  const char *channel_id = "";  // host channel identifier, for log lines
  std::string transcript;       // Lex's last transcript: the JSON "transcript" member
  const OrvAws::Lex::IntentResultEvent *intent_result = nullptr;  // null gives an empty object
  const OrvAws::Lex::TextResponseEvent *text_response = nullptr;  // null gives an empty object
  ResultsSettings results;                                        // format, indent, confidence format, swi
  mpf_sdi_mode_e input_type = MPF_SDI_MODE_NONE;                  // what the detector heard, if anything
  std::string input_text;  // the record's transcript: the input element
  float confidence = 1.0f;
  const GrammarRef *speech_grammar = nullptr;  // the channel's active speech grammar, or null
  const GrammarRef *dtmf_grammar = nullptr;    // the channel's active DTMF grammar, or null
  bool output_audio_active = false;            // the output wave file is open
  std::string output_audio_uri;
};

class RecogResultComposer {
 public:
  /** Keeps a copy of |in|; the grammars and Lex events it points to are borrowed. */
  explicit RecogResultComposer(const RecogResultInput &in);

  /**
   * The whole result. JSON format: "application/json" and the compact JSON. Standard format:
   * "application/x-nlsml" and the NLSML document, or nothing when no grammar matches the input. Any other
   * format leaves both outputs as they were. |cause| is passed through unchanged. Returns whether a body
   * was produced.
   */
  bool ComposeRecogResult(std::string &content_type, std::string &body,
                          mrcp_recog_completion_cause_e &cause) const;

  /**
   * The interpretation element at nesting |level| (1 in a document), with its instance and input.
   * False, nothing written and a WARNING "No Active Grammar" logged, when no active grammar fits the
   * input type.
   */
  bool ComposeInterpretation(std::ostream &s, int level, mrcp_recog_completion_cause_e &cause) const;

  /**
   * The instance content for nesting |level| (3 in a document): the XML-quoted JSON, wrapped in
   * SWI_meaning, indented by |level| + 1 levels, when the tag format asks for SWI semantics. Always true.
   */
  bool ComposeInstance(std::ostream &s, int level, mrcp_recog_completion_cause_e &cause) const;

  /**
   * The compact JSON object: "transcript", "intentResult", "textResponse" and, with an active output wave
   * file that has a URI, "outputAudioURI", in that order. Always true.
   */
  bool ComposeJsonInstance(std::ostream &s, mrcp_recog_completion_cause_e &cause) const;

 private:
  /** The grammar the interpretation names, or null when none fits the input type. */
  const GrammarRef *SelectGrammar() const;
  /** Spaces for |levels| nesting levels. */
  int Indent(int levels) const { return levels * in_.results.indent; }
  /** A line feed, written only when the document is indented. */
  void LineEnd(std::ostream &s) const;

  RecogResultInput in_;
};

}  // namespace LEX

#endif
