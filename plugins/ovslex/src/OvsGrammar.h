/*
 * Grammar references, speech contexts and DTMF contexts.
 *
 * Nothing here compiles a grammar: recognition is Lex's. A LEX::GrammarRef names what a client asked for
 * (a builtin grammar, a DEFINE-GRAMMAR document, an inline SRGS body) and carries the parameters that a
 * RECOGNIZE applies to its Lex request. A LEX::SpeechContext lists the phrases the caller is expected to
 * say; the channel uses them only to end the input early when an interim transcript matches one.
 *
 * Everything here is pure: it reads host text streams and APR XML trees and fills plain objects, with no
 * thread, clock or host channel. The channel uses it on the engine worker; the engine uses
 * SpeechContext::Load while reading its configuration on the host's engine task thread.
 *
 * Ownership: a GrammarRef owns its DtmfContext, and owns its SpeechContext unless that context was loaded
 * from the configuration (SpeechContext::IsLoadedFromConfig()), in which case the engine owns it and the
 * reference only borrows it; such a reference must not outlive the engine. Failures are logged where
 * they are found (WARNING) and reported as false; nothing throws.
 */
#ifndef OVSLEX_GRAMMAR_H
#define OVSLEX_GRAMMAR_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstdint>
#include <map>
#include <string>

#include "orvaneserver/apt_text_stream.h"

namespace LEX {

class SpeechContext;

/** Grammar parameters, in key order: applied to a RECOGNIZE as request parameters. */
typedef std::map<std::string, std::string> GrammarParams;

/**
 * The engine's speech contexts from the configuration, keyed by id. The engine owns the contexts; grammar
 * references made from a builtin name borrow them.
 */
typedef std::map<std::string, SpeechContext *> SpeechContextMap;

/**
 * Bounds on a grammar body a client sends, far above what any real grammar needs; they keep a hostile
 * body from taking memory and time out of all proportion (a 21 MB list of 2 million parameters once
 * took 556 MB). Past one of them the request is refused.
 */
constexpr size_t kMaxGrammarBodyBytes = 4 * 1024 * 1024;
constexpr size_t kMaxGrammarUris = 1000;           // lines of a URI or grammar reference list
constexpr size_t kMaxGrammarUriParameters = 1000;  // separators in one line of such a list

/**
 * Whether |body| stays within the bounds above: its size, and for a list (|uri_list|) the number of
 * lines that are not blank and the |separator|s in each line. Scans the body once and allocates
 * nothing. When it does not: WARNING naming the bound and the channel |channel_id|, and false.
 */
bool GrammarBodyWithinLimits(const apt_str_t &body, bool uri_list, char separator, const char *channel_id);

/** DTMF length limits of a builtin DTMF grammar; 0 means not set. Handed as is to the detector. */
class DtmfContext {
 public:
  /**
   * In key order: a name starting with "length" (any case) sets the length, else one starting with
   * "minlength" the minimum, else "maxlength" the maximum; values are decimal (no number gives 0); other
   * names are ignored.
   */
  void SetParams(const GrammarParams &params);

  int64_t length = 0;
  int64_t min_length = 0;
  int64_t max_length = 0;
};

/** A list of expected phrases, each with an optional semantic tag. */
class SpeechContext {
 public:
  enum class Scope : int32_t { None = 0, Hint = 1, Strict = 2 };

  SpeechContext() = default;
  SpeechContext(const SpeechContext &) = delete;
  SpeechContext &operator=(const SpeechContext &) = delete;

  /**
   * Loads a `speech-context` element of the configuration: attributes, then `phrase` children. False,
   * and the context is to be discarded by the caller, when it is disabled ("enable" false, DEBUG "Skip
   * Disabled Speech Context <%s>") or has no id (WARNING "Missing Speech Context Id"). On success the
   * context counts as loaded from the configuration: it belongs to the engine's map from then on, and
   * grammar references only borrow it. |pool| is not used; the element's strings are copied.
   */
  bool Load(const apr_xml_elem *element, apr_pool_t *pool);
  /** The element's attributes ("id", "language", "enable", "speech-complete", "scope"). */
  void LoadAttribs(const apr_xml_elem *element);
  /** Every `phrase` child; other children are warned about and skipped. */
  void LoadPhrases(const apr_xml_elem *element);
  /** One `phrase`: false when it has no text or the phrase is already present. */
  bool LoadPhrase(const apr_xml_elem *element);

  /** The phrases of the SRGS rule named |root_rule| (its one-of items); other rules are skipped. */
  void LoadSrgsRules(const apr_xml_elem *root, const std::string &root_rule);
  bool LoadSrgsRule(const apr_xml_elem *rule, const std::string &root_rule);
  bool LoadSrgsOneOf(const apr_xml_elem *one_of);
  /** False for an item without text, or one whose phrase is already present. */
  bool LoadSrgsItem(const apr_xml_elem *item);
  /** The text of the item's last `tag` child; |tag| unchanged when there is none. */
  bool LoadSrgsItemTag(const apr_xml_elem *item, std::string &tag);

  /**
   * The character data before the element's first child element, each piece without its leading white
   * space (pieces that are only white space are dropped). False, |text| unchanged, when the element has
   * no such data at all; an element holding only white space gives true and the empty text.
   */
  static bool GetElementText(const apr_xml_elem *element, std::string &text);

  /** Inserts the pair unless the phrase is present (the first tag wins); whether it inserted. */
  bool AddPhrase(const std::string &phrase, const std::string &tag);
  /**
   * Exact, case-sensitive lookup. When found, |complete| tells whether no longer phrase starts with
   * |text|, i.e. whether the caller can have said all of a phrase. |complete| unchanged when not found.
   */
  bool FindPhrase(const std::string &text, bool &complete) const;
  /** Exact lookup; copies the phrase's tag when found. */
  bool FindPhrase(const std::string &text, std::string &tag) const;

  const std::string &GetId() const { return id_; }
  void SetId(const std::string &id) { id_ = id; }
  const std::string &GetLanguage() const { return language_; }
  void SetLanguage(const std::string &language) { language_ = language; }
  bool IsEnabled() const { return enable_; }
  bool IsLoadedFromConfig() const { return loaded_from_config_; }
  bool IsSpeechComplete() const { return speech_complete_; }
  void SetSpeechComplete(bool speech_complete) { speech_complete_ = speech_complete; }
  Scope GetScope() const { return scope_; }
  void SetScope(Scope scope) { scope_ = scope; }
  const std::map<std::string, std::string> &GetPhrases() const { return phrases_; }
  const std::string &GetRuleTag() const { return rule_tag_; }

 private:
  std::string id_;
  std::string language_;
  bool enable_ = true;
  bool loaded_from_config_ = false;
  bool speech_complete_ = false;
  Scope scope_ = Scope::Hint;
  std::map<std::string, std::string> phrases_;  // phrase -> tag, byte-wise order
  std::string rule_tag_;
};

/** What a client asked for: a builtin grammar, a grammar document, or an inline SRGS body. */
class GrammarRef {
 public:
  enum class Category : int32_t { None = 0, Speech = 1, Dtmf = 2 };
  enum class RefType : int32_t { None = 0, Builtin = 1, Session = 2 };

  GrammarRef() = default;
  GrammarRef(const GrammarRef &) = delete;
  GrammarRef &operator=(const GrammarRef &) = delete;
  /** Deletes the DTMF context, and the speech context unless the engine owns it. */
  ~GrammarRef();

  /**
   * Reads `kind name [? param {separator param}]` from |stream|, positioned just after "builtin:". The
   * kind ("speech/", "grammar/" or "dtmf/", any case) gives |category| and |type| (the lower-case
   * literal). A parameter is `name=value`; the first value of a repeated name wins; a piece without a
   * name is skipped. False for an unknown kind or an empty name. |pool| is not used: the strings are
   * copied into the outputs.
   */
  static bool ReadBuiltinGrammar(apt_text_stream_t *stream, Category &category, std::string &type,
                                 std::string &name, GrammarParams &params, char separator, apr_pool_t *pool);
  /**
   * For a line of a grammar reference list: moves the position past every leading "<" and ends the
   * stream (end and text length) at the first ">" after it, so "<uri>;weight=0.5" reads as "uri".
   */
  static void UnquoteGrammarUri(apt_text_stream_t *stream);
  /**
   * The key a session grammar is stored and found under: |id| without one pair of enclosing angle
   * brackets. A DEFINE-GRAMMAR names it "Content-ID:<a@b>" and a RECOGNIZE "session:a@b" (the cid form
   * of RFC 2392, without brackets); both must reach the same grammar.
   */
  static std::string SessionGrammarId(const std::string &id);

  /**
   * Fills this reference (its id set by the caller) from an SRGS document's root: mode, root rule, metas
   * (scope, speech-complete, and any other name as a grammar parameter), tag, and the root rule's one-of
   * items as phrases of a new speech context. A "builtin" scope or the transcription grammar's name as
   * scope loads no rules: a voice grammar then names a configured context (borrowed) or free
   * transcription (an empty context). False for a root other than "grammar", a mode other than "voice"
   * or "dtmf", or a builtin name that is no configured context.
   */
  bool LoadSrgsGrammar(const apr_xml_elem *root, const SpeechContextMap &contexts,
                       const std::string &transcription_grammar);
  bool LoadSrgsMetaTags(const apr_xml_elem *root, const SpeechContextMap &contexts,
                        const std::string &transcription_grammar, bool &load_rules,
                        SpeechContext::Scope &scope, bool &speech_complete);
  /** The "name" and "content" attributes of a meta; a missing one stays empty. */
  static void LoadSrgsMetaTag(const apr_xml_elem *meta, std::string &name, std::string &content);
  /** A context owned by the caller, with id, scope, speech complete, and the language when not empty. */
  static SpeechContext *CreateSpeechContext(const std::string &id, const char *language,
                                            SpeechContext::Scope scope, bool speech_complete);

  std::string id;
  std::string name;
  std::string type;
  std::string tag;
  GrammarParams params;
  Category category = Category::None;
  RefType ref_type = RefType::None;
  DtmfContext *dtmf_context = nullptr;      // owned
  SpeechContext *speech_context = nullptr;  // owned unless IsLoadedFromConfig()
};

}  // namespace LEX

#endif
