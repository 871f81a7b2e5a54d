/*
 * Reading the grammar bodies of DEFINE-GRAMMAR and RECOGNIZE: which reader a Content-Type picks, the
 * lines of a URI or grammar reference list, and the grammar references made from a builtin URI, a
 * <speech-context> document or an SRGS document.
 *
 * Everything here is pure: text and settings in, plain values or a new GrammarRef out, with no channel,
 * thread or clock. The channel decides what to store, what to activate and how to answer; the fuzz target
 * drives these functions directly. |log_id| only names the channel in the WARNINGs (nothing else reads it).
 *
 * Ownership: a returned GrammarRef is the caller's (and owns its contexts unless it borrows a configured
 * one: see OvsGrammar.h). An XML document lives in the pool it was parsed into. Failures are logged where
 * they are found (WARNING) and reported as null or an error value; nothing throws.
 */
#ifndef OVSLEX_GRAMMAR_BODY_H
#define OVSLEX_GRAMMAR_BODY_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OvsGrammar.h"
#include "orvaneserver/apt_string.h"

namespace LEX {

/** The reader of a grammar body, by its Content-Type (matched exactly). */
enum class GrammarBodyType : int32_t {
  UriList = 0,         // text/uri-list
  GrammarRefList = 1,  // text/grammar-ref-list: angle-bracketed URIs
  SpeechContext = 2,   // application/xml
  Srgs = 3,            // application/srgs+xml, application/grammar+xml, when SRGS is accepted
  Unsupported = 4,
};

GrammarBodyType ClassifyGrammarBody(const std::string &content_type, bool accept_srgs);

/** One line of a grammar list that was not blank. */
struct GrammarListEntry {
  enum class Kind : int32_t {
    Builtin = 0,      // "builtin:" and a kind the grammars know: category, type, name and params are set
    Session = 1,      // "session:" (only when sessions are read): text is the grammar's id
    Unsupported = 2,  // anything else: text is the whole line
  };
  Kind kind = Kind::Unsupported;
  std::string text;  // the line after its prefix ("builtin:", "session:" and the spaces after it)
  GrammarRef::Category category = GrammarRef::Category::None;
  std::string type;
  std::string name;
  GrammarParams params;
};

/** A grammar list, read up to its end or up to the first line that ends the request. */
struct GrammarList {
  enum class Error : int32_t {
    None = 0,
    TooLarge = 1,    // past a bound of OvsGrammar.h; no line was read
    BadBuiltin = 2,  // a "builtin:" line of an unknown kind or without a name; error_text is after the prefix
  };
  std::vector<GrammarListEntry> entries;  // the lines before the error, in order
  Error error = Error::None;
  std::string error_text;
};

/**
 * The lines of a text/uri-list (|unquote| false) or text/grammar-ref-list (|unquote| true) body. Leading
 * spaces and blank lines are skipped; a reference list's line loses its angle brackets first. Builtin
 * parameters are split at |separator|. "session:" lines are Session entries only with |sessions| (a
 * RECOGNIZE), Unsupported otherwise (a DEFINE-GRAMMAR). An empty body is an empty list.
 */
GrammarList ParseGrammarList(const apt_str_t &body, bool unquote, char separator, bool sessions,
                             const char *log_id);

/**
 * The reference a builtin entry names (Kind::Builtin), stored under |id|. A speech grammar borrows the
 * configured context of its name from |contexts|, or has none when its name is |transcription_grammar|
 * (free transcription); any other name gives null (WARNING). A DTMF grammar with parameters gets a DTMF
 * context made from them.
 */
std::unique_ptr<GrammarRef> MakeBuiltinGrammar(const GrammarListEntry &entry, const std::string &id,
                                               GrammarRef::RefType ref_type, const SpeechContextMap &contexts,
                                               const std::string &transcription_grammar, const char *log_id);

/** The document (in |pool|) of a body, or null (WARNING) when it is empty or not well-formed. */
apr_xml_doc *ParseXmlBody(const char *text, apr_size_t length, apr_pool_t *pool);

/**
 * A session speech grammar from an application/xml body whose root is <speech-context>, with |id| as
 * grammar and context id. Null (WARNING) past the body bound, for XML that is not well-formed, another
 * root, or a context without phrases.
 */
std::unique_ptr<GrammarRef> ParseSpeechContextGrammar(const apt_str_t &body, const std::string &id,
                                                      apr_pool_t *pool, const char *log_id);

/**
 * A session grammar from an SRGS body (see GrammarRef::LoadSrgsGrammar), stored under |id|; a DTMF grammar
 * without a name is named |id|. Null (WARNING) past the body bound, for XML that is not well-formed, or
 * when the grammar does not load.
 */
std::unique_ptr<GrammarRef> ParseSrgsGrammar(const apt_str_t &body, const std::string &id,
                                             const SpeechContextMap &contexts,
                                             const std::string &transcription_grammar, apr_pool_t *pool,
                                             const char *log_id);

}  // namespace LEX

#endif
