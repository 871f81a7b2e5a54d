/*
 * Turns grammar descriptions into GrammarRef, SpeechContext and DtmfContext data: built-in grammar
 * references with parameters, SRGS XML documents, and speech contexts from the configuration. For
 * SRGS, the root attributes are read first, then the meta elements, which decide whether the root
 * rule's phrases are loaded into a new context or a built-in context is used by name. Phrases from
 * both XML sources end up in one ordered map, which later answers whether recognised text matches
 * and whether a longer phrase could still follow. Contexts loaded from configuration are shared
 * between grammars, whereas those created for an SRGS document belong to their GrammarRef.
 */
#include "OvsGrammar.h"

#include <strings.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "OvsLexSettings.h"
#include "OvsLexUtil.h"
#include "orvaneserver/apt_log.h"

namespace LEX {

namespace {

// Compares without regard to case; a null name matches nothing.
bool NameIs(const char *name, const char *expected) {
  return name && strcasecmp(name, expected) == 0;
}

const char *ValueOf(const apr_xml_attr *attr) {
  return attr->value ? attr->value : "";
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Copies by length, so the source text need not end in a zero byte; a null buffer gives an empty
// string.
std::string ToString(const apt_str_t &str) {
  return str.buf ? std::string(str.buf, str.length) : std::string();
}

struct BuiltinKind {
  const char *prefix;
  GrammarRef::Category category;
};

// No prefix is the beginning of another, so the order of the entries does not affect the match.
// Two prefixes lead to the same speech category.
const BuiltinKind kBuiltinKinds[] = {
    {"speech/", GrammarRef::Category::Speech},
    {"grammar/", GrammarRef::Category::Speech},
    {"dtmf/", GrammarRef::Category::Dtmf},
};

}  // namespace

// Checks sizes before a body is parsed. The byte limit applies to every body, the URI and
// parameter limits only to a URI list, where each non-blank line is one URI.
bool GrammarBodyWithinLimits(const apt_str_t &body, bool uri_list, char separator, const char *channel_id) {
  if (body.length > kMaxGrammarBodyBytes) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "Grammar Refused: body of %" APR_SIZE_T_FMT " bytes, at most %zu accepted <%s@lex>", body.length,
            kMaxGrammarBodyBytes, channel_id);
    return false;
  }
  if (!uri_list || !body.buf) return true;
  size_t uris = 0;
  size_t separators = 0;
  bool blank = true;
  // The loop runs one step past the last byte so that a final line without a newline is counted
  // too: "a\nb" gives two URIs. The test for the end comes first, so the byte beyond the body is
  // never read.
  for (const char *p = body.buf, *end = body.buf + body.length; p <= end; ++p) {
    if (p == end || *p == '\n') {
      // Blank lines do not advance the count, because the increment is reached only after a
      // character other than white space was seen.
      if (!blank && ++uris > kMaxGrammarUris) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
                "Grammar Refused: more than %zu URIs in the list <%s@lex>", kMaxGrammarUris, channel_id);
        return false;
      }
      blank = true;
      // Parameters are limited per URI, so the separator count starts again with each line.
      separators = 0;
    } else if (*p == separator && ++separators > kMaxGrammarUriParameters) {
      // The current line is counted only when it ends, hence uris + 1 in the message: an excess in
      // the first line is reported as URI 1.
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
              "Grammar Refused: more than %zu parameters in URI %zu of the list <%s@lex>",
              kMaxGrammarUriParameters, uris + 1, channel_id);
      return false;
    } else if (!IsXmlSpace(*p)) {
      blank = false;
    }
  }
  return true;
}

// ---- DtmfContext ----

void DtmfContext::SetParams(const GrammarParams &params) {
  for (const auto &param : params) {
    const char *name = param.first.c_str();
    int64_t value = ParseLeadingDecimal(param.second.c_str());
    // Just the beginning of the name is compared, so a longer name starting with "length" sets
    // this field as well. "minlength" and "maxlength" do not start that way and reach their own
    // tests.
    if (strncasecmp(name, "length", 6) == 0) {
      length = value;
    } else if (strncasecmp(name, "minlength", 9) == 0) {
      min_length = value;
    } else if (strncasecmp(name, "maxlength", 9) == 0) {
      max_length = value;
    }
  }
}

// ---- SpeechContext ----

bool SpeechContext::Load(const apr_xml_elem *element, apr_pool_t * /*pool*/) {
  // Set before the attributes are read, so an element without "enable" counts as enabled.
  enable_ = true;
  LoadAttribs(element);
  // Tested before the id, so a disabled element without an id is skipped without the missing-id
  // warning.
  if (!enable_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Skip Disabled Speech Context <%s>", id_.c_str());
    return false;
  }
  if (id_.empty()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Missing Speech Context Id");
    return false;
  }
  // Phrases come after the attributes because their log messages name the context by its id.
  LoadPhrases(element);
  // This mark keeps GrammarRef's destructor from deleting a context that several grammars may
  // share.
  loaded_from_config_ = true;
  return true;
}

void SpeechContext::LoadAttribs(const apr_xml_elem *element) {
  std::vector<const apr_xml_attr *> attrs = AttributesInDocumentOrder(element);
  // The default for speech_complete_ depends on the scope, which may appear after it, so the
  // choice waits until all attributes are read. An unreadable value leaves this false: scope
  // "strict" with an invalid "speech-complete" therefore ends up true.
  bool speech_complete_given = false;
  for (const apr_xml_attr *attr : attrs) {
    const char *name = attr->name;
    const char *value = ValueOf(attr);
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Speech Context Attribute: %s = %s", name, value);
    if (NameIs(name, "id")) {
      id_ = value;
    } else if (NameIs(name, "language")) {
      language_ = value;
    } else if (NameIs(name, "enable") || NameIs(name, "speech-complete")) {
      bool &field = NameIs(name, "enable") ? enable_ : speech_complete_;
      if (ParseBooleanString(value, field)) {
        // Both boolean attributes share this branch; comparing addresses tells which field was
        // set.
        if (&field == &speech_complete_) speech_complete_given = true;
      } else {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
                "Unexpected Value <%s> for Boolean Attribute <%s>", value, name);
      }
    } else if (NameIs(name, "scope")) {
      if (strcasecmp(value, "hint") == 0) {
        scope_ = Scope::Hint;
      } else if (strcasecmp(value, "strict") == 0) {
        scope_ = Scope::Strict;
      } else {
        // An unknown value leaves the scope as it was.
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
                "Unexpected Value <%s> for Boolean Attribute <%s>", value, name);
      }
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Speech Context Attribute <%s>", name);
    }
  }
  // A strict list means the caller is expected to say one of the phrases, so a full match may end the input.
  if (!speech_complete_given) speech_complete_ = (scope_ == Scope::Strict);
}

void SpeechContext::LoadPhrases(const apr_xml_elem *element) {
  for (const apr_xml_elem *child = element->first_child; child; child = child->next) {
    if (NameIs(child->name, "phrase")) {
      LoadPhrase(child);
    } else {
      apt_log(def_log_source, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s> in Speech Context <%s>",
              child->name, id_.c_str());
    }
  }
}

// Returns false when the element has no text or when the phrase is already present.
bool SpeechContext::LoadPhrase(const apr_xml_elem *element) {
  std::string phrase;
  if (!GetElementText(element, phrase)) return false;
  std::string tag;
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Phrase Attribute: %s = %s", attr->name,
            ValueOf(attr));
    if (NameIs(attr->name, "tag")) {
      tag = ValueOf(attr);
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Phrase Attribute <%s>", attr->name);
    }
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Add Phrase [%s] to Speech Context [%s]", phrase.c_str(),
          id_.c_str());
  return AddPhrase(phrase, tag);
}

void SpeechContext::LoadSrgsRules(const apr_xml_elem *root, const std::string &root_rule) {
  for (const apr_xml_elem *child = root->first_child; child; child = child->next) {
    if (NameIs(child->name, "rule")) LoadSrgsRule(child, root_rule);
  }
}

// Loads the rule only if its id equals root_rule, case included; other rules are skipped and still
// return true. An empty root_rule matches a rule without an id.
bool SpeechContext::LoadSrgsRule(const apr_xml_elem *rule, const std::string &root_rule) {
  std::string id;
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(rule)) {
    if (NameIs(attr->name, "id")) id = ValueOf(attr);
  }
  if (id != root_rule) return true;
  // Only direct children are looked at: alternatives supply phrases, and a tag at this level
  // applies to the whole rule. Other elements are ignored.
  for (const apr_xml_elem *child = rule->first_child; child; child = child->next) {
    if (NameIs(child->name, "one-of")) {
      LoadSrgsOneOf(child);
    } else if (NameIs(child->name, "tag")) {
      // A tag element with no text at all leaves an earlier rule tag in place.
      GetElementText(child, rule_tag_);
    }
  }
  return true;
}

bool SpeechContext::LoadSrgsOneOf(const apr_xml_elem *one_of) {
  for (const apr_xml_elem *child = one_of->first_child; child; child = child->next) {
    if (NameIs(child->name, "item")) LoadSrgsItem(child);
  }
  return true;
}

// Takes the phrase from the text before the item's first child: "<item>yes<tag>Y</tag></item>"
// adds "yes" with tag "Y". An item whose text only follows a child element has no leading text and
// is skipped.
bool SpeechContext::LoadSrgsItem(const apr_xml_elem *item) {
  std::string phrase;
  if (!GetElementText(item, phrase)) return false;
  std::string tag;
  LoadSrgsItemTag(item, tag);
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Add Phrase [%s] to Speech Context [%s]", phrase.c_str(),
          id_.c_str());
  return AddPhrase(phrase, tag);
}

// With several tag elements the last one wins, and an empty last one clears the tag. The result
// tells whether one was present, not whether it held text.
bool SpeechContext::LoadSrgsItemTag(const apr_xml_elem *item, std::string &tag) {
  bool found = false;
  for (const apr_xml_elem *child = item->first_child; child; child = child->next) {
    if (NameIs(child->name, "tag")) {
      std::string text;
      GetElementText(child, text);
      tag = text;
      found = true;
    }
  }
  return found;
}

// Joins the text pieces the XML parser delivered, dropping white space at the start of each: "\n",
// "  yes" and "\n" give "yes". Space after a word within a piece stays. Without any piece it
// returns false and leaves text alone; with white space only it returns true and an empty text.
bool SpeechContext::GetElementText(const apr_xml_elem *element, std::string &text) {
  const apr_text *piece = element->first_cdata.first;
  if (!piece) return false;
  std::string result;
  for (; piece; piece = piece->next) {
    const char *p = piece->text ? piece->text : "";
    while (*p && IsXmlSpace(*p)) ++p;
    if (*p) result.append(p);
  }
  text = result;
  return true;
}

bool SpeechContext::AddPhrase(const std::string &phrase, const std::string &tag) {
  // A repeated phrase keeps its first tag, and the result is false.
  return phrases_.emplace(phrase, tag).second;
}

// Needs an exact, case-sensitive match. With "yes" and "yes please" stored, "yes" is found with
// complete false, since more may follow, and "yes please" with complete true. If nothing matches,
// complete is not changed.
bool SpeechContext::FindPhrase(const std::string &text, bool &complete) const {
  auto it = phrases_.find(text);
  if (it == phrases_.end()) return false;
  complete = true;
  // Byte-wise order puts every extension of |text| right after it, so the next key alone decides.
  auto next = std::next(it);
  if (next != phrases_.end() && next->first.compare(0, text.size(), text) == 0) complete = false;
  return true;
}

// Looks up the same exact match but returns the phrase's tag, which may be empty; tag is untouched
// when nothing matches.
bool SpeechContext::FindPhrase(const std::string &text, std::string &tag) const {
  auto it = phrases_.find(text);
  if (it == phrases_.end()) return false;
  tag = it->second;
  return true;
}

// ---- GrammarRef ----

GrammarRef::~GrammarRef() {
  // The DTMF context is owned outright, but a speech context is deleted only if it did not come
  // from the configuration, because other grammars may point to the same one.
  delete dtmf_context;
  if (speech_context && !speech_context->IsLoadedFromConfig()) delete speech_context;
}

// Splits a reference such as "speech/name?a=1;b=2", with ';' as separator, into type "speech/",
// name "name" and parameters a=1 and b=2. It advances the stream, and category and type are
// already set when a missing name makes it return false.
bool GrammarRef::ReadBuiltinGrammar(apt_text_stream_t *stream, Category &category, std::string &type,
                                    std::string &name, GrammarParams &params, char separator,
                                    apr_pool_t * /*pool*/) {
  apt_text_spaces_skip(stream);
  size_t left = static_cast<size_t>(stream->end - stream->pos);
  const BuiltinKind *kind = nullptr;
  for (const BuiltinKind &candidate : kBuiltinKinds) {
    size_t len = std::strlen(candidate.prefix);
    // The remaining length is checked first, so the comparison cannot run past the end of the
    // stream.
    if (left >= len && strncasecmp(stream->pos, candidate.prefix, len) == 0) {
      kind = &candidate;
      break;
    }
  }
  if (!kind) return false;
  stream->pos += std::strlen(kind->prefix);
  category = kind->category;
  type = kind->prefix;

  apt_str_t field;
  if (!apt_text_field_read(stream, '?', TRUE, &field) || field.length == 0) return false;
  name = ToString(field);
  // Without a '?' the name takes the rest of the stream, and params gains nothing.
  if (apt_text_is_eos(stream)) return true;

  apt_str_t piece;
  while (apt_text_field_read(stream, separator, TRUE, &piece)) {
    apt_text_stream_t param_stream;
    // Each parameter gets its own stream, which keeps the search for '=' from running into the
    // next parameter.
    apt_text_stream_init(&param_stream, piece.buf, piece.length);
    apt_str_t param_name;
    // A piece without a name, such as "=5", is skipped without rejecting the whole reference.
    if (!apt_text_field_read(&param_stream, '=', TRUE, &param_name) || param_name.length == 0) continue;
    std::string value;
    // Everything after the first '=' is the value, so "a=b=c" gives "b=c"; a name alone gives an
    // empty value.
    if (param_stream.pos < param_stream.end) {
      value.assign(param_stream.pos, static_cast<size_t>(param_stream.end - param_stream.pos));
    }
    params.emplace(ToString(param_name), value);
  }
  return true;
}

// Narrows the stream to the text inside angle brackets by moving its ends; no characters are
// copied or changed. Without a '>' the end stays where it is.
void GrammarRef::UnquoteGrammarUri(apt_text_stream_t *stream) {
  while (stream->pos < stream->end && *stream->pos == '<') ++stream->pos;
  for (char *p = stream->pos; p < stream->end; ++p) {
    if (*p == '>') {
      stream->end = p;
      // The length is measured from the buffer's start, not from pos: for "<abc>;q=1" read from
      // the beginning, pos stands at 'a' and the length becomes 4, the skipped '<' included.
      stream->text.length = static_cast<apr_size_t>(p - stream->text.buf);
      break;
    }
  }
}

// Removes one enclosing pair of brackets, so "<g1>" becomes "g1". The size test keeps a lone
// bracket from being treated as a pair.
std::string GrammarRef::SessionGrammarId(const std::string &id) {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') return id.substr(1, id.size() - 2);
  return id;
}

// Fills this reference from a parsed SRGS document. It returns false for a wrong root element, an
// unknown mode or a built-in speech grammar that is not in contexts; fields set before the failure
// keep their new values.
bool GrammarRef::LoadSrgsGrammar(const apr_xml_elem *root, const SpeechContextMap &contexts,
                                 const std::string &transcription_grammar) {
  if (!root->name || std::strcmp(root->name, "grammar") != 0) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected XML root element <%s>",
            root->name ? root->name : "");
    return false;
  }
  // Used when the root element has no mode attribute. The value is compared with case, unlike the
  // attribute's name.
  std::string mode = "voice";
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(root)) {
    if (NameIs(attr->name, "mode")) {
      mode = ValueOf(attr);
    } else if (NameIs(attr->name, "root")) {
      name = ValueOf(attr);
    }
  }
  category = Category::None;
  ref_type = RefType::Session;
  if (mode == "voice") {
    category = Category::Speech;
  } else if (mode == "dtmf") {
    category = Category::Dtmf;
  } else {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected SRGS Grammar Mode [%s]", mode.c_str());
    return false;
  }

  bool load_rules = true;
  SpeechContext::Scope scope = SpeechContext::Scope::Strict;
  bool speech_complete = false;
  // Must run before name is used below, because a scope that equals the transcription grammar
  // replaces the name taken from the root attribute.
  LoadSrgsMetaTags(root, contexts, transcription_grammar, load_rules, scope, speech_complete);

  if (load_rules) {
    SpeechContext *context = CreateSpeechContext(id, root->lang, scope, speech_complete);
    context->LoadSrgsRules(root, name);
    // A tag on the root rule takes precedence over one found directly under the grammar element,
    // which the meta pass stored earlier.
    if (!context->GetRuleTag().empty()) tag = context->GetRuleTag();
    speech_context = context;
    return true;
  }
  // A built-in DTMF grammar needs no speech context, so it succeeds without a lookup.
  if (category != Category::Speech) return true;
  if (name == transcription_grammar) {
    // The transcription grammar gets a context without phrases, carrying just the id, language and
    // settings.
    speech_context = CreateSpeechContext(id, root->lang, scope, speech_complete);
    return true;
  }
  auto it = contexts.find(name);
  if (it != contexts.end() && it->second) {
    // The context is borrowed from the map, not copied, so changes to it would be seen by every
    // grammar that uses it.
    speech_context = it->second;
    return true;
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Such Builtin Speech Grammar [%s] ", name.c_str());
  return false;
}

// Reads the grammar's direct meta and tag children. A scope of "builtin" or the transcription
// grammar's name turns off rule loading; with "hint" the rules are still loaded.
bool GrammarRef::LoadSrgsMetaTags(const apr_xml_elem *root, const SpeechContextMap & /*contexts*/,
                                  const std::string &transcription_grammar, bool &load_rules,
                                  SpeechContext::Scope &scope, bool &speech_complete) {
  load_rules = true;
  scope = SpeechContext::Scope::Strict;
  bool speech_complete_given = false;
  for (const apr_xml_elem *child = root->first_child; child; child = child->next) {
    if (NameIs(child->name, "meta")) {
      std::string meta_name;
      std::string content;
      LoadSrgsMetaTag(child, meta_name, content);
      if (meta_name == "scope") {
        if (content == "builtin") {
          load_rules = false;
          scope = SpeechContext::Scope::None;
        } else if (content == transcription_grammar) {
          load_rules = false;
          // The grammar is now known by the transcription name, which the caller compares against
          // to choose an empty context.
          name = content;
          scope = SpeechContext::Scope::None;
        } else if (content == "hint") {
          scope = SpeechContext::Scope::Hint;
        } else if (content != "strict") {
          apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Unexpected SRGS Grammar Scope [%s]",
                  content.c_str());
        }
      } else if (meta_name == "speech-complete") {
        if (ParseBooleanString(content.c_str(), speech_complete)) {
          speech_complete_given = true;
        } else {
          apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
                  "Unexpected Value <%s> for Boolean Attribute <%s>", content.c_str(), meta_name.c_str());
        }
      } else {
        // Other meta elements are passed on as grammar parameters; one without a name attribute
        // arrives under an empty name.
        params.emplace(meta_name, content);
      }
    } else if (NameIs(child->name, "tag")) {
      SpeechContext::GetElementText(child, tag);
    }
  }
  // Decided after the loop because the scope may follow "speech-complete" in the document. Without
  // a valid value, strict gives true, and hint or none gives false.
  if (!speech_complete_given) speech_complete = (scope == SpeechContext::Scope::Strict);
  return true;
}

// A missing attribute leaves its output unchanged, so the caller passes in empty strings.
void GrammarRef::LoadSrgsMetaTag(const apr_xml_elem *meta, std::string &meta_name, std::string &content) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(meta)) {
    if (NameIs(attr->name, "name")) {
      meta_name = ValueOf(attr);
    } else if (NameIs(attr->name, "content")) {
      content = ValueOf(attr);
    }
  }
}

// The new context belongs to the caller. It does not go through Load, so it is not marked as
// configured, and the GrammarRef that stores it deletes it.
SpeechContext *GrammarRef::CreateSpeechContext(const std::string &id, const char *language,
                                               SpeechContext::Scope scope, bool speech_complete) {
  auto *context = new SpeechContext();
  context->SetId(id);
  context->SetScope(scope);
  context->SetSpeechComplete(speech_complete);
  // A null or empty language keeps whatever the context was constructed with.
  if (language && *language) context->SetLanguage(language);
  return context;
}

}  // namespace LEX
