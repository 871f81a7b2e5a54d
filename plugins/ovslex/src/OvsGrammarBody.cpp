/*
 * Turns the grammar body of a request into plain list entries or new GrammarRef objects.
 * ClassifyGrammarBody picks the reader; a list then goes through ParseGrammarList, whose Builtin
 * entries can be handed to MakeBuiltinGrammar, while XML bodies go through ParseXmlBody into a
 * speech context or SRGS grammar. The readers test the body bounds before they parse, so a refused
 * body costs one scan. No state is kept between calls.
 */
#include "OvsGrammarBody.h"

#include <strings.h>

#include <cstring>

#include "OvsLexUtil.h"
#include "orvaneserver/apt_log.h"
#include "orvaneserver/apt_text_stream.h"

namespace LEX {

namespace {

constexpr char kLex[] = "lex";

// A line of a grammar list with its leading spaces skipped and, when asked, its angle brackets removed.
bool ReadGrammarLine(apt_text_stream_t *body, apt_text_stream_t *line_stream, bool unquote) {
  // Only the buffer pointer of this local is handed on, so the caller's line stream reads the body
  // text itself and is valid as long as the body is.
  apt_str_t line;
  while (apt_text_line_read(body, &line)) {
    if (line.length == 0) continue;
    apt_text_stream_init(line_stream, line.buf, line.length);
    apt_text_spaces_skip(line_stream);
    // A line of nothing but spaces has a length above zero and is caught only here, after the
    // skip.
    if (apt_text_is_eos(line_stream)) continue;
    // Must follow the space skip, since the brackets are looked for at the current position. "
    // <builtin:dtmf/digits>;weight=0.5" is left as "builtin:dtmf/digits", and "<>" as an empty
    // line that is still returned.
    if (unquote) GrammarRef::UnquoteGrammarUri(line_stream);
    return true;
  }
  return false;
}

// Moves past |prefix| (any case) and the spaces after it.
bool SkipPrefix(apt_text_stream_t *stream, const char *prefix) {
  size_t len = std::strlen(prefix);
  // The length test comes first because the text is bounded by its end pointer, not by a
  // terminator. On a mismatch the position stays put, so the caller can try another prefix on the
  // same line.
  if (static_cast<size_t>(stream->end - stream->pos) < len || strncasecmp(stream->pos, prefix, len) != 0) {
    return false;
  }
  stream->pos += len;
  apt_text_spaces_skip(stream);
  return true;
}

std::string Rest(const apt_text_stream_t &stream) {
  return std::string(stream.pos, static_cast<size_t>(stream.end - stream.pos));
}

}  // namespace

// A type with parameters or other letter case, such as "text/uri-list; charset=utf-8", is
// Unsupported.
GrammarBodyType ClassifyGrammarBody(const std::string &content_type, bool accept_srgs) {
  if (content_type == "text/uri-list") return GrammarBodyType::UriList;
  if (content_type == "text/grammar-ref-list") return GrammarBodyType::GrammarRefList;
  if (content_type == "application/xml") return GrammarBodyType::SpeechContext;
  if (accept_srgs && (content_type == "application/srgs+xml" || content_type == "application/grammar+xml"))
    return GrammarBodyType::Srgs;
  return GrammarBodyType::Unsupported;
}

GrammarList ParseGrammarList(const apt_str_t &body, bool unquote, char separator, bool sessions,
                             const char *log_id) {
  GrammarList list;
  if (apt_string_is_empty(&body)) return list;
  // Checked over the whole body before the first entry is made, so TooLarge comes with an empty
  // list.
  if (!GrammarBodyWithinLimits(body, true, separator, log_id)) {
    list.error = GrammarList::Error::TooLarge;
    return list;
  }
  apt_text_stream_t stream;
  apt_text_stream_init(&stream, body.buf, body.length);
  apt_text_stream_t line;
  while (ReadGrammarLine(&stream, &line, unquote)) {
    GrammarListEntry entry;
    if (SkipPrefix(&line, "builtin:")) {
      // Taken before the builtin is read, because that reads on through the same stream and the
      // error text needs the full remainder.
      entry.text = Rest(line);
      // The parameters are copied out of the line: no pool is needed.
      if (!GrammarRef::ReadBuiltinGrammar(&line, entry.category, entry.type, entry.name, entry.params,
                                          separator, nullptr)) {
        // The bad line is not added, but entries before it stay in the list, so a caller has to
        // look at the error before acting on them.
        list.error = GrammarList::Error::BadBuiltin;
        list.error_text = entry.text;
        return list;
      }
      entry.kind = GrammarListEntry::Kind::Builtin;
    } else if (sessions && SkipPrefix(&line, "session:")) {
      entry.kind = GrammarListEntry::Kind::Session;
      entry.text = Rest(line);
    } else {
      // With sessions off, "session:abc" lands here with its prefix intact, because the prefix is
      // skipped only when sessions are read.
      entry.kind = GrammarListEntry::Kind::Unsupported;
      entry.text = Rest(line);
    }
    list.entries.push_back(std::move(entry));
  }
  return list;
}

std::unique_ptr<GrammarRef> MakeBuiltinGrammar(const GrammarListEntry &entry, const std::string &id,
                                               GrammarRef::RefType ref_type, const SpeechContextMap &contexts,
                                               const std::string &transcription_grammar, const char *log_id) {
  SpeechContext *context = nullptr;
  // The transcription name is tested before the map, so it wins over a configured context of the
  // same name and leaves the context null.
  if (entry.category == GrammarRef::Category::Speech && entry.name != transcription_grammar) {
    auto it = contexts.find(entry.name);
    if (it == contexts.end() || !it->second) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Such Builtin Speech Grammar [%s] <%s@%s>",
              entry.name.c_str(), log_id, kLex);
      return nullptr;
    }
    context = it->second;
  }
  auto ref = std::make_unique<GrammarRef>();
  ref->id = id;
  ref->type = entry.type;
  ref->name = entry.name;
  ref->params = entry.params;
  ref->ref_type = ref_type;
  if (entry.category == GrammarRef::Category::Speech) {
    ref->category = GrammarRef::Category::Speech;
    // Borrowed from the map: the GrammarRef destructor spares it only if IsLoadedFromConfig() is
    // true, so the map must hold contexts filled by SpeechContext::Load.
    ref->speech_context = context;
  } else {
    ref->category = GrammarRef::Category::Dtmf;
    // Without parameters the DTMF context stays null. With "length=4" it gets length 4 and leaves
    // both other limits at 0, meaning not set.
    if (!entry.params.empty()) {
      ref->dtmf_context = new DtmfContext();
      ref->dtmf_context->SetParams(entry.params);
    }
  }
  return ref;
}

apr_xml_doc *ParseXmlBody(const char *text, apr_size_t length, apr_pool_t *pool) {
  if (!text || length == 0) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "XML Content Emtpy");
    return nullptr;
  }
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  if (!parser || apr_xml_parser_feed(parser, text, length) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to feed XML Content to Parser");
    return nullptr;
  }
  apr_xml_doc *doc = nullptr;
  // Feeding can succeed on a truncated body such as "<grammar>"; the missing end tag is found only
  // when parsing is finished here.
  if (apr_xml_parser_done(parser, &doc) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Terminate XML parsing");
    return nullptr;
  }
  if (!doc || !doc->root) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No XML Root Element");
    return nullptr;
  }
  return doc;
}

std::unique_ptr<GrammarRef> ParseSpeechContextGrammar(const apt_str_t &body, const std::string &id,
                                                      apr_pool_t *pool, const char *log_id) {
  // Not a list, so just the size bound applies and the separator is irrelevant.
  if (!GrammarBodyWithinLimits(body, false, '\0', log_id)) return nullptr;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Parse Speech Context [%s] <%s@%s>", id.c_str(), log_id,
          kLex);
  apr_xml_doc *doc = ParseXmlBody(body.buf, body.length, pool);
  if (!doc) return nullptr;
  if (!doc->root->name || std::strcmp(doc->root->name, "speech-context") != 0) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected XML root element <%s> <%s@%s>",
            doc->root->name ? doc->root->name : "", log_id, kLex);
    return nullptr;
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Speech Context [%s] <%s@%s>", id.c_str(), log_id,
          kLex);
  auto context = std::make_unique<SpeechContext>();
  // The loaders are called directly instead of Load, which would mark the context as the engine's
  // and keep the reference from deleting it.
  context->LoadAttribs(doc->root);
  context->LoadPhrases(doc->root);
  // Set after the attributes, so the id given by the caller replaces an "id" attribute in the
  // document.
  context->SetId(id);
  if (context->GetPhrases().empty()) return nullptr;
  auto ref = std::make_unique<GrammarRef>();
  ref->id = id;
  ref->name = id;
  ref->category = GrammarRef::Category::Speech;
  ref->ref_type = GrammarRef::RefType::Session;
  // Ownership passes to the reference here; on the earlier returns the unique_ptr frees the
  // context.
  ref->speech_context = context.release();
  return ref;
}

std::unique_ptr<GrammarRef> ParseSrgsGrammar(const apt_str_t &body, const std::string &id,
                                             const SpeechContextMap &contexts,
                                             const std::string &transcription_grammar, apr_pool_t *pool,
                                             const char *log_id) {
  if (!GrammarBodyWithinLimits(body, false, '\0', log_id)) return nullptr;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Parse SRGS Grammar [%s] <%s@%s>", id.c_str(), log_id,
          kLex);
  apr_xml_doc *doc = ParseXmlBody(body.buf, body.length, pool);
  if (!doc) return nullptr;
  auto ref = std::make_unique<GrammarRef>();
  // LoadSrgsGrammar expects the id to be set already. If it fails, the half-filled reference is
  // destroyed together with the contexts it owns.
  ref->id = id;
  if (!ref->LoadSrgsGrammar(doc->root, contexts, transcription_grammar)) return nullptr;
  if (ref->category == GrammarRef::Category::Dtmf && ref->name.empty()) ref->name = id;
  return ref;
}

}  // namespace LEX
