// Grammar URIs, reference-list unquoting, speech context XML, the SRGS subset and phrase matching, on
// documents parsed by the APR XML parser (the one the channel and the engine use).
#include "OvsGrammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"

namespace {

using LEX::GrammarParams;
using LEX::GrammarRef;
using LEX::SpeechContext;
using LEX::SpeechContextMap;
using Category = LEX::GrammarRef::Category;
using Scope = LEX::SpeechContext::Scope;

// One URI with the pieces it should split into. The separator belongs to the case because the same
// text splits differently under ";" and "&".
struct BuiltinCase {
  const char *uri;  // text after "builtin:"
  char separator;
  // When false, only the return value is compared; the expected pieces in such a row are fillers.
  bool ok;
  Category category;
  const char *type;
  const char *name;
  GrammarParams params;
};

class BuiltinGrammarTest : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(BuiltinGrammarTest, Reads) {
  const BuiltinCase &c = GetParam();
  orv_test::CfgXml xml;
  std::string text = c.uri;
  apt_text_stream_t stream;
  // The stream works directly on the local copy, which therefore has to stay alive and unchanged
  // until the pieces have been read.
  apt_text_stream_init(&stream, &text[0], text.size());
  Category category = Category::None;
  std::string type, name;
  GrammarParams params;
  ASSERT_EQ(c.ok,
            GrammarRef::ReadBuiltinGrammar(&stream, category, type, name, params, c.separator, xml.pool()))
      << c.uri;
  // A refused URI promises nothing about the output arguments, so they are not looked at.
  if (!c.ok) return;
  EXPECT_EQ(c.category, category);
  EXPECT_EQ(c.type, type);
  EXPECT_EQ(c.name, name);
  EXPECT_EQ(c.params, params);
}

// The kind is matched without case and comes back in lower case, while the name keeps its
// spelling: "Speech/Transcribe" gives "speech/" and "Transcribe". Both "speech/" and "grammar/"
// lead to the Speech category, so type is what still tells them apart. Spaces after the slash and
// after the question mark are skipped. The last rows are refused for an unknown kind, a missing
// slash, and an empty name, even when parameters follow it.
INSTANTIATE_TEST_SUITE_P(
    Uris, BuiltinGrammarTest,
    ::testing::Values(
        BuiltinCase{"speech/transcribe?bot-name=OrderBot;alias=live;language=en-US",
                    ';',
                    true,
                    Category::Speech,
                    "speech/",
                    "transcribe",
                    {{"alias", "live"}, {"bot-name", "OrderBot"}, {"language", "en-US"}}},
        BuiltinCase{"Speech/Transcribe", ';', true, Category::Speech, "speech/", "Transcribe", {}},
        BuiltinCase{"GRAMMAR/menu?x=1", ';', true, Category::Speech, "grammar/", "menu", {{"x", "1"}}},
        BuiltinCase{"dtmf/digits", ';', true, Category::Dtmf, "dtmf/", "digits", {}},
        BuiltinCase{"dtmf/digits?length=4;minlength=2",
                    ';',
                    true,
                    Category::Dtmf,
                    "dtmf/",
                    "digits",
                    {{"length", "4"}, {"minlength", "2"}}},
        // The first value of a repeated name wins; an empty piece and a piece without a name are skipped.
        BuiltinCase{
            "speech/t?a=1;;=x;a=2;b", ';', true, Category::Speech, "speech/", "t", {{"a", "1"}, {"b", ""}}},
        // Values keep everything after the first "=", including further "=".
        BuiltinCase{"speech/t?session-attributes={\"k\":\"v=w\"}",
                    ';',
                    true,
                    Category::Speech,
                    "speech/",
                    "t",
                    {{"session-attributes", "{\"k\":\"v=w\"}"}}},
        // Another separator: ";" is then part of the value.
        BuiltinCase{
            "speech/t?a=1;2&b=3", '&', true, Category::Speech, "speech/", "t", {{"a", "1;2"}, {"b", "3"}}},
        BuiltinCase{
            "speech/ transcribe?  a=1", ';', true, Category::Speech, "speech/", "transcribe", {{"a", "1"}}},
        BuiltinCase{"voice/transcribe", ';', false, Category::None, "", "", {}},
        BuiltinCase{"speech", ';', false, Category::None, "", "", {}},
        BuiltinCase{"speech/", ';', false, Category::None, "", "", {}},
        BuiltinCase{"speech/?a=1", ';', false, Category::None, "", "", {}}));

struct UnquoteCase {
  const char *line;
  const char *expected;
};

class UnquoteTest : public ::testing::TestWithParam<UnquoteCase> {};

// Unquoting changes only the bounds of the stream. The text between pos and end is the bare URI
// afterwards, and the buffer is not rebuilt.
TEST_P(UnquoteTest, StripsBrackets) {
  std::string text = GetParam().line;
  apt_text_stream_t stream;
  apt_text_stream_init(&stream, &text[0], text.size());
  GrammarRef::UnquoteGrammarUri(&stream);
  EXPECT_EQ(GetParam().expected, std::string(stream.pos, stream.end));
  // The end pointer and the stored length describe the same limit and have to move together; code
  // that goes by text.length would otherwise still see the bracket and the attributes behind it.
  EXPECT_EQ(static_cast<size_t>(stream.end - stream.text.buf), stream.text.length);
}

// Leading brackets are dropped however many there are, and the text ends at the first closing one,
// which also removes ";weight=0.5". Without a closing bracket the rest of the line is kept, and a
// line without brackets passes through unchanged.
INSTANTIATE_TEST_SUITE_P(Lines, UnquoteTest,
                         ::testing::Values(UnquoteCase{"<builtin:dtmf/digits?length=4>;weight=0.5",
                                                       "builtin:dtmf/digits?length=4"},
                                           UnquoteCase{"<<session:g1>>", "session:g1"},
                                           UnquoteCase{"session:g1", "session:g1"},
                                           UnquoteCase{"<session:g1", "session:g1"}, UnquoteCase{"<>", ""}));

// Names are compared by prefix and without case, so "MaxLength" sets the maximum and "lengthy"
// sets the length. A value that is no number, such as "x", leaves 0, the same as a parameter that
// was not given.
TEST(DtmfContextTest, SetParamsByPrefixInKeyOrder) {
  struct Case {
    GrammarParams params;
    int64_t length, min, max;
  } cases[] = {
      {{{"length", "4"}, {"minlength", "2"}}, 4, 2, 0},
      {{{"LENGTH", "5"}, {"MaxLength", "9"}, {"minlength", "x"}}, 5, 0, 9},
      // "lengthy" still starts with "length"; unrelated names are ignored.
      {{{"lengthy", "7"}, {"beep", "1"}}, 7, 0, 0},
      {{}, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // A fresh context for each case, because SetParams() is checked against fields that start at
    // 0.
    LEX::DtmfContext context;
    context.SetParams(c.params);
    EXPECT_EQ(c.length, context.length);
    EXPECT_EQ(c.min, context.min_length);
    EXPECT_EQ(c.max, context.max_length);
  }
}

struct SpeechContextCase {
  const char *xml;
  // Also the expected IsLoadedFromConfig(): the mark is set by a successful load and must stay off
  // when the context is refused.
  bool load_ok;  // Load() as the configuration reads it
  const char *id;
  const char *language;
  // The value after defaults are applied: without a usable speech-complete attribute, a strict
  // scope gives true and a hint scope gives false.
  bool speech_complete;
  Scope scope;
  // Pairs of phrase and tag in the container's own order, not the document's: "no" stands before
  // "yes" although the XML has them the other way round.
  std::vector<std::pair<std::string, std::string>> phrases;
};

class SpeechContextLoadTest : public ::testing::TestWithParam<SpeechContextCase> {};

TEST_P(SpeechContextLoadTest, Loads) {
  const SpeechContextCase &c = GetParam();
  orv_test::CfgXml xml;
  orv_test::CfgLogCapture log;
  const apr_xml_elem *root = xml.Parse(c.xml);
  // A null root would mean the test's own XML is broken, which is a different failure from Load()
  // refusing a readable document.
  ASSERT_NE(nullptr, root) << c.xml;
  SpeechContext context;
  EXPECT_EQ(c.load_ok, context.Load(root, xml.pool())) << c.xml;
  EXPECT_EQ(c.load_ok, context.IsLoadedFromConfig());
  // After a refusal the fields are not compared, since a load that stops half way may already have
  // set some of them.
  if (!c.load_ok) return;
  EXPECT_EQ(c.id, context.GetId());
  EXPECT_EQ(c.language, context.GetLanguage());
  EXPECT_EQ(c.speech_complete, context.IsSpeechComplete());
  EXPECT_EQ(c.scope, context.GetScope());
  std::vector<std::pair<std::string, std::string>> phrases(context.GetPhrases().begin(),
                                                           context.GetPhrases().end());
  EXPECT_EQ(c.phrases, phrases);
}

// In the first row "yes" occurs twice, and the first tag "Y" is kept. A misspelt or unknown value
// does not reject the context: scope "loose" falls back to Hint and speech-complete "yes" is
// ignored. The two refused rows are switched off by enable='false' and left without an id. In
// "<phrase><b/>after</phrase>" the text follows a child element, and APR stores it with that
// child, so the phrase counts as having no text.
INSTANTIATE_TEST_SUITE_P(
    Documents, SpeechContextLoadTest,
    ::testing::Values(
        SpeechContextCase{"<speech-context id='yn' language='en-US' scope='strict'>"
                          "<phrase tag='Y'>yes</phrase><phrase>no</phrase><phrase tag='other'>yes</phrase>"
                          "</speech-context>",
                          true,
                          "yn",
                          "en-US",
                          true,
                          Scope::Strict,
                          {{"no", ""}, {"yes", "Y"}}},
        // The parser hands the line end over as a piece of its own, which is only white space and dropped;
        // the trailing space of the first piece stays.
        SpeechContextCase{
            "<speech-context id='h' scope='HINT'><phrase>  maybe later \n</phrase></speech-context>",
            true,
            "h",
            "",
            false,
            Scope::Hint,
            {{"maybe later ", ""}}},
        // An explicit speech-complete beats the scope's default either way.
        SpeechContextCase{"<speech-context id='s' scope='strict' speech-complete='false'><phrase>a</phrase>"
                          "</speech-context>",
                          true,
                          "s",
                          "",
                          false,
                          Scope::Strict,
                          {{"a", ""}}},
        SpeechContextCase{"<speech-context speech-complete='true' id='c'><phrase>a</phrase></speech-context>",
                          true,
                          "c",
                          "",
                          true,
                          Scope::Hint,
                          {{"a", ""}}},
        // Rejected values leave the fields; the default of speech complete follows the scope.
        SpeechContextCase{
            "<speech-context id='bad' scope='loose' speech-complete='yes' enable='on' colour='red'>"
            "<phrase>a</phrase></speech-context>",
            true,
            "bad",
            "",
            false,
            Scope::Hint,
            {{"a", ""}}},
        // White space only is the empty phrase; no text at all adds nothing; other elements are skipped.
        SpeechContextCase{"<speech-context id='w'><phrase>   </phrase><phrase/><item>x</item>"
                          "<phrase><b/>after</phrase></speech-context>",
                          true,
                          "w",
                          "",
                          false,
                          Scope::Hint,
                          {{"", ""}}},
        SpeechContextCase{"<speech-context id='off' enable='false'><phrase>a</phrase></speech-context>",
                          false,
                          "",
                          "",
                          false,
                          Scope::Hint,
                          {}},
        SpeechContextCase{
            "<speech-context><phrase>a</phrase></speech-context>", false, "", "", false, Scope::Hint, {}}));

// Unknown attributes and elements are logged and passed over, never a reason to fail, so a typing
// error in the configuration can be found only through these lines.
TEST(SpeechContextTest, LoadLogsWhatItSkips) {
  orv_test::CfgXml xml;
  orv_test::CfgLogCapture log;
  SpeechContext context;
  ASSERT_TRUE(context.Load(xml.Parse("<speech-context id='x' colour='red' scope='loose'>"
                                     "<phrase lang='en'>a</phrase><item/></speech-context>"),
                           xml.pool()));
  EXPECT_EQ(1u, log.Count("Unknown Speech Context Attribute <colour>"));
  EXPECT_EQ(1u, log.Count("Unexpected Value <loose> for Boolean Attribute <scope>"));
  EXPECT_EQ(1u, log.Count("Unknown Phrase Attribute <lang>"));
  // The message names the context, so the id has to be read before the child elements are handled.
  EXPECT_EQ(1u, log.Count("Unknown Element <item> in Speech Context <x>"));
  // The phrase is added in spite of its unknown lang attribute.
  EXPECT_EQ(1u, log.Count("Add Phrase [a] to Speech Context [x]"));
  EXPECT_EQ(1u, log.Count("Load Speech Context Attribute: id = x"));
}

// A match is complete when no other phrase starts with the same text. This tells a recognizer
// whether waiting for more words could still change the result.
TEST(SpeechContextTest, FindPhrase) {
  SpeechContext context;
  // Each phrase is its own tag, so the lookup by tag below can be checked without a second table.
  for (const char *phrase : {"yes", "yes please", "no", "yesterday", "n"}) context.AddPhrase(phrase, phrase);
  // Adding a phrase again is refused and the first tag stays; the "yes" case below would otherwise
  // find "again".
  EXPECT_FALSE(context.AddPhrase("yes", "again"));
  struct Case {
    const char *text;
    bool found;
    bool complete;
  } cases[] = {
      {"yes", true, false},        // "yes please" and "yesterday" extend it
      {"yes please", true, true},  //
      {"yesterday", true, true},   //
      {"n", true, false},          // "no" extends it
      {"no", true, true},          //
      {"YES", false, false},       // case matters
      {"ye", false, false},        // a prefix that is no phrase is not found
      {"", false, false},
  };
  for (const Case &c : cases) {
    // Seeded with the opposite of the expected value, so a FindPhrase() that returns true without
    // setting the flag is caught.
    bool complete = !c.complete;  // must be overwritten when found
    ASSERT_EQ(c.found, context.FindPhrase(c.text, complete)) << c.text;
    if (c.found) {
      EXPECT_EQ(c.complete, complete) << c.text;
      std::string tag;
      // The overload taking a string returns the tag of the same exact match and does not report
      // completeness.
      EXPECT_TRUE(context.FindPhrase(c.text, tag));
      EXPECT_EQ(c.text, tag);
    } else {
      // On a miss the flag must keep the caller's value, so it means nothing unless the call
      // returned true.
      EXPECT_EQ(!c.complete, complete) << "left unchanged: " << c.text;
    }
  }
}

// ---- SRGS ----

class SrgsTest : public ::testing::Test {
 protected:
  // The outcome of Load() is stored because gtest's ASSERT macros cannot be used in a constructor.
  // Tests that depend on the configured context check the flag first.
  SrgsTest() {
    // Load() is what marks a context as the engine's, so a reference only borrows it.
    configured_loaded_ = configured_.Load(xml_.Parse("<speech-context id='yesno'><phrase>yes</phrase>"
                                                     "</speech-context>"),
                                          xml_.pool());
    // The map borrows the address of a member, so the fixture has to outlive the references that
    // are made from it.
    contexts_["yesno"] = &configured_;
  }

  // Parses the text and loads it into |ref| with the fixture's contexts and "transcribe" as the
  // transcription grammar's name. The caller sets ref.id beforehand if the id matters.
  bool Load(GrammarRef &ref, const std::string &text) {
    const apr_xml_elem *root = xml_.Parse(text);
    EXPECT_NE(nullptr, root) << text;
    // The check on root comes first, so a document that does not parse is reported as a failure
    // and returns false without passing null on.
    return root && ref.LoadSrgsGrammar(root, contexts_, "transcribe");
  }

  orv_test::CfgXml xml_;
  orv_test::CfgLogCapture log_;
  SpeechContext configured_;
  bool configured_loaded_ = false;
  SpeechContextMap contexts_;
};

// Ends inside the start tag. Each document supplies the remaining attributes, the bracket and the
// closing grammar tag.
const char kSrgsHead[] =
    "<?xml version='1.0'?><grammar xmlns='http://www.w3.org/2001/06/grammar' version='1.0' ";

TEST_F(SrgsTest, VoiceGrammarWithRulesMetasAndTags) {
  GrammarRef ref;
  // Set before loading, because the speech context takes its id from the reference while it is
  // being built.
  ref.id = "g1";
  ASSERT_TRUE(
      Load(ref, std::string(kSrgsHead) +
                    "xml:lang='en-GB' root='main'>"
                    "<meta name='bot-name' content='OrderBot'/><meta name='bot-name' content='Other'/>"
                    "<meta name='Scope' content='x'/>"
                    "<rule id='other'><one-of><item>ignored</item></one-of></rule>"
                    "<rule id='main'><one-of>"
                    "<item>large pizza<tag>L1</tag><tag>L</tag></item>"
                    "<item> small <tag>S</tag></item>"
                    "<item><tag>T</tag></item>"
                    "<item>   <tag>E</tag></item>"
                    "</one-of><tag>out=rules.latest()</tag></rule></grammar>"));
  EXPECT_EQ(Category::Speech, ref.category);
  EXPECT_EQ(GrammarRef::RefType::Session, ref.ref_type);
  // The root attribute names the grammar and selects the one rule that is read; the items of rule
  // "other" do not show up among the phrases.
  EXPECT_EQ("main", ref.name);
  EXPECT_EQ("out=rules.latest()", ref.tag);
  // Metas other than scope and speech-complete (compared with case) are parameters; the first wins.
  EXPECT_EQ((GrammarParams{{"Scope", "x"}, {"bot-name", "OrderBot"}}), ref.params);
  ASSERT_NE(nullptr, ref.speech_context);
  EXPECT_FALSE(ref.speech_context->IsLoadedFromConfig());
  EXPECT_EQ("g1", ref.speech_context->GetId());
  EXPECT_EQ("en-GB", ref.speech_context->GetLanguage());
  // The meta is spelt "Scope", so it is a plain parameter and the scope keeps the SRGS default,
  // Strict, which in turn makes speech complete.
  EXPECT_EQ(Scope::Strict, ref.speech_context->GetScope());
  EXPECT_TRUE(ref.speech_context->IsSpeechComplete());
  std::vector<std::pair<std::string, std::string>> phrases(ref.speech_context->GetPhrases().begin(),
                                                           ref.speech_context->GetPhrases().end());
  // An item with two tags keeps the last one, "L". Leading spaces of an item are dropped and
  // trailing ones kept, hence "small ". The item with no text before its tag adds nothing, while
  // the one with only spaces becomes the empty phrase with tag "E".
  EXPECT_EQ(
      (std::vector<std::pair<std::string, std::string>>{{"", "E"}, {"large pizza", "L"}, {"small ", "S"}}),
      phrases);
}

struct SrgsCase {
  const char *body;  // after kSrgsHead
  bool ok;
  Category category;
  const char *name;
  // What the reference's speech context is: 0 none, 1 own (with phrase count), 2 the configured one.
  int context;
  // Compared, like scope and speech_complete, only when the reference has a context of its own;
  // for the other two kinds these values are fillers.
  size_t phrases;
  Scope scope;
  bool speech_complete;
  const char *warning;  // logged when not ok
};

// SrgsTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SrgsCaseTest : public SrgsTest, public ::testing::WithParamInterface<SrgsCase> {};

TEST_P(SrgsCaseTest, Loads) {
  const SrgsCase &c = GetParam();
  // Stops before rows that expect the configured context could give a misleading result.
  ASSERT_TRUE(configured_loaded_);
  GrammarRef ref;
  ref.id = "g";
  ASSERT_EQ(c.ok, Load(ref, std::string(kSrgsHead) + c.body)) << c.body;
  if (!c.ok) {
    // The warning is counted, not just found, so that one refusal is not reported twice.
    EXPECT_EQ(1u, log_.Count(c.warning)) << c.body;
    return;
  }
  EXPECT_EQ(c.category, ref.category);
  EXPECT_EQ(c.name, ref.name);
  switch (c.context) {
    case 0:
      EXPECT_EQ(nullptr, ref.speech_context);
      break;
    case 1:
      ASSERT_NE(nullptr, ref.speech_context);
      // An own context has to be a separate object, or changes made for this grammar would reach
      // the configured one.
      EXPECT_NE(&configured_, ref.speech_context);
      EXPECT_EQ(c.phrases, ref.speech_context->GetPhrases().size());
      EXPECT_EQ(c.scope, ref.speech_context->GetScope());
      EXPECT_EQ(c.speech_complete, ref.speech_context->IsSpeechComplete());
      break;
    case 2:
      // The very same object is expected: borrowing, not copying, so its phrases need no separate
      // check.
      EXPECT_EQ(&configured_, ref.speech_context);
      break;
  }
}

// With scope "builtin" the root is looked up among the configured contexts instead of among the
// rules: "yesno" is borrowed, "nosuch" refused, and "transcribe" accepted with an empty context. A
// speech-complete of "maybe" is rejected, so the value follows the strict scope. The mode is
// compared with case, which refuses "Voice". A DTMF grammar without a root keeps an empty name at
// this level; naming it by its id is left to ParseSrgsGrammar.
INSTANTIATE_TEST_SUITE_P(
    Documents, SrgsCaseTest,
    ::testing::Values(
        // A root rule that does not exist: a context without phrases.
        SrgsCase{"root='none'><rule id='main'><one-of><item>a</item></one-of></rule></grammar>", true,
                 Category::Speech, "none", 1, 0, Scope::Strict, true, ""},
        SrgsCase{"root='main'><meta name='scope' content='hint'/><rule id='main'><one-of><item>a</item>"
                 "<item>b</item></one-of></rule></grammar>",
                 true, Category::Speech, "main", 1, 2, Scope::Hint, false, ""},
        SrgsCase{
            "root='main'><meta name='scope' content='hint'/><meta name='speech-complete' content='true'/>"
            "</grammar>",
            true, Category::Speech, "main", 1, 0, Scope::Hint, true, ""},
        SrgsCase{"root='main'><meta name='speech-complete' content='maybe'/></grammar>", true,
                 Category::Speech, "main", 1, 0, Scope::Strict, true, ""},
        // Builtin scope with the transcription grammar as root: an empty context of scope None.
        SrgsCase{"root='transcribe'><meta name='scope' content='builtin'/></grammar>", true, Category::Speech,
                 "transcribe", 1, 0, Scope::None, false, ""},
        // The transcription grammar's name as scope names the grammar itself.
        SrgsCase{"root='main'><meta name='scope' content='transcribe'/></grammar>", true, Category::Speech,
                 "transcribe", 1, 0, Scope::None, false, ""},
        SrgsCase{"root='yesno'><meta name='scope' content='builtin'/></grammar>", true, Category::Speech,
                 "yesno", 2, 0, Scope::None, false, ""},
        SrgsCase{"root='nosuch'><meta name='scope' content='builtin'/></grammar>", false, Category::None, "",
                 0, 0, Scope::None, false, "No Such Builtin Speech Grammar [nosuch] "},
        // DTMF: rules are still read unless the scope says builtin, then no context at all.
        SrgsCase{"mode='dtmf' root='d'><rule id='d'><one-of><item>1</item></one-of></rule></grammar>", true,
                 Category::Dtmf, "d", 1, 1, Scope::Strict, true, ""},
        SrgsCase{"mode='dtmf'><meta name='scope' content='builtin'/></grammar>", true, Category::Dtmf, "", 0,
                 0, Scope::None, false, ""},
        SrgsCase{"mode='Voice'></grammar>", false, Category::None, "", 0, 0, Scope::None, false,
                 "Unexpected SRGS Grammar Mode [Voice]"}));

// The element name is compared with case, so "Grammar" is refused just like a foreign root. The
// counts after the loop show that each document produced its own warning.
TEST_F(SrgsTest, RootMustBeGrammarWithCase) {
  for (const char *doc : {"<Grammar root='a'/>", "<speech-context id='a'/>"}) {
    GrammarRef ref;
    EXPECT_FALSE(Load(ref, doc)) << doc;
  }
  EXPECT_EQ(1u, log_.Count("Unexpected XML root element <Grammar>"));
  EXPECT_EQ(1u, log_.Count("Unexpected XML root element <speech-context>"));
}

// Checks who owns what: the reference is destroyed at the end of the inner block, and the context
// it pointed to is used again afterwards.
TEST_F(SrgsTest, GrammarTagAndReferenceOwnership) {
  ASSERT_TRUE(configured_loaded_);
  {
    GrammarRef ref;
    ASSERT_TRUE(
        Load(ref, std::string(kSrgsHead) +
                      "root='yesno'><tag>  semantic</tag><meta name='scope' content='builtin'/></grammar>"));
    // A tag directly under the grammar element is stored as well, with its leading spaces removed;
    // in the voice grammar test it came from the root rule.
    EXPECT_EQ("semantic", ref.tag);
    EXPECT_EQ(&configured_, ref.speech_context);
  }
  // The borrowed context is the engine's: deleting the reference must leave it intact.
  EXPECT_EQ(1u, configured_.GetPhrases().size());
  bool complete = false;
  // Looks the phrase up after the reference is gone. If its destructor had deleted the borrowed
  // context, this would read freed memory.
  EXPECT_TRUE(configured_.FindPhrase("yes", complete));
}

}  // namespace
