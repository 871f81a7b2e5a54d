// Grammar bodies as DEFINE-GRAMMAR and RECOGNIZE carry them: the reader a Content-Type picks, the lines
// of URI and reference lists (their bounds and the line that ends a request), and the references made
// from builtin URIs, speech-context documents and SRGS documents, without a channel.
#include "OvsGrammarBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"

namespace {

using LEX::GrammarBodyType;
using LEX::GrammarList;
using LEX::GrammarListEntry;
using LEX::GrammarParams;
using LEX::GrammarRef;
using Category = LEX::GrammarRef::Category;
using Kind = LEX::GrammarListEntry::Kind;
using Error = LEX::GrammarList::Error;

// Wraps the string's own buffer without copying, so the string must outlive the returned view. An
// empty string becomes a null buffer of length 0, which is how the cases below present a request
// without a body.
apt_str_t Str(std::string &text) {
  apt_str_t str;
  str.buf = text.empty() ? nullptr : &text[0];
  str.length = text.size();
  return str;
}

// ---- Content-Type ----

struct ClassifyCase {
  const char *content_type;
  // Switches the SRGS reader on. With false, application/srgs+xml turns from Srgs into
  // Unsupported, while text/uri-list and application/xml still find their readers.
  bool accept_srgs;
  GrammarBodyType type;
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, PicksTheReader) {
  const ClassifyCase &c = GetParam();
  EXPECT_EQ(c.type, LEX::ClassifyGrammarBody(c.content_type, c.accept_srgs)) << c.content_type;
}

// No name generator is passed, so gtest numbers these cases; the header text streamed by the test
// is what identifies a failing row. Matching is exact: "text/uri-list; charset=utf-8" differs from
// "text/uri-list" only by its parameter and is already unsupported.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, ClassifyTest,
    ::testing::Values(ClassifyCase{"text/uri-list", false, GrammarBodyType::UriList},
                      ClassifyCase{"text/grammar-ref-list", true, GrammarBodyType::GrammarRefList},
                      ClassifyCase{"application/xml", false, GrammarBodyType::SpeechContext},
                      ClassifyCase{"application/srgs+xml", true, GrammarBodyType::Srgs},
                      ClassifyCase{"application/grammar+xml", true, GrammarBodyType::Srgs},
                      // SRGS refused by the settings, case and parameters not folded: unsupported.
                      ClassifyCase{"application/srgs+xml", false, GrammarBodyType::Unsupported},
                      ClassifyCase{"Text/URI-List", true, GrammarBodyType::Unsupported},
                      ClassifyCase{"text/uri-list; charset=utf-8", true, GrammarBodyType::Unsupported},
                      ClassifyCase{"text/plain", true, GrammarBodyType::Unsupported},
                      ClassifyCase{"", true, GrammarBodyType::Unsupported}));

// ---- Grammar lists ----

struct Entry {
  // Decides what the other fields hold: category, type, name and params are filled for a builtin
  // and stay at None or empty for session and unsupported lines.
  Kind kind;
  // For a builtin, what follows the prefix and its spaces, query string included. For a session,
  // what follows "session:". For an unsupported line, the whole line with its prefix.
  const char *text;
  Category category;
  // Keeps the trailing slash: "dtmf/digits?minlength=2" splits into type "dtmf/" and name
  // "digits".
  const char *type;
  const char *name;
  GrammarParams params;
};

struct ListCase {
  const char *name;
  std::string body;
  // True for a reference list, where a line may be wrapped in angle brackets and followed by
  // attributes such as ";weight=0.5"; both must be gone before the prefix is looked at.
  bool unquote;
  char separator;
  // With false, a "session:" line is not an error: it is kept as an Unsupported entry and reading
  // goes on with the next line.
  bool sessions;
  std::vector<Entry> entries;
  // BadBuiltin keeps the entries read before the bad line, whereas the TooLarge cases expect an
  // empty list even where the body starts with good lines.
  Error error;
  // The offending text after the "builtin:" prefix, as in "video/x"; empty for the bound errors,
  // which are explained in the log instead.
  const char *error_text;
};

// Numbering starts at 0, so Lines(1000) ends with the name b999. The names differ, which lets a
// test tell from the last entry that reading reached the end.
std::string Lines(size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) body += "builtin:speech/b" + std::to_string(i) + "\r\n";
  return body;
}

// Counts separators, not parameters: p0 is there before the loop, so Parameters(1) gives
// "builtin:dtmf/digits?p0=v;p1=v", two parameters. The bound is expressed in separators too, which
// is why the tests pass it here unchanged.
std::string Parameters(size_t separators) {
  std::string uri = "builtin:dtmf/digits?p0=v";
  for (size_t i = 1; i <= separators; ++i) uri += ";p" + std::to_string(i) + "=v";
  return uri;
}

class GrammarListTest : public ::testing::TestWithParam<ListCase> {
 protected:
  // Built with the fixture, so it is already capturing when the test body calls the parser.
  orv_test::CfgLogCapture log_;
};

TEST_P(GrammarListTest, Reads) {
  const ListCase &c = GetParam();
  // A private copy, because the view needs a writable buffer and the parameter is const. Comparing
  // it with c.body at the end shows whether parsing wrote into the request.
  std::string body = c.body;
  GrammarList list = LEX::ParseGrammarList(Str(body), c.unquote, c.separator, c.sessions, "ch1");
  EXPECT_EQ(c.error, list.error);
  EXPECT_EQ(c.error_text, list.error_text);
  // Fatal on purpose: the loop indexes both vectors with one counter, and a shorter result would
  // be read past its end.
  ASSERT_EQ(c.entries.size(), list.entries.size());
  for (size_t i = 0; i < c.entries.size(); ++i) {
    const Entry &want = c.entries[i];
    const GrammarListEntry &got = list.entries[i];
    EXPECT_EQ(want.kind, got.kind) << i;
    EXPECT_EQ(want.text, got.text) << i;
    EXPECT_EQ(want.category, got.category) << i;
    EXPECT_EQ(want.type, got.type) << i;
    EXPECT_EQ(want.name, got.name) << i;
    EXPECT_EQ(want.params, got.params) << i;
  }
  // The body itself is left as it came (the reference list is unquoted on a view of it).
  EXPECT_EQ(c.body, body);
  // A refusal for size must also leave a trace in the log, since error_text is empty for it and
  // the caller has nothing else to report.
  if (c.error == Error::TooLarge) {
    EXPECT_TRUE(log_.Contains("Grammar Refused: ")) << c.name;
  }
}

// Shared by the rows that read the same URI in different spellings: with leading spaces and an
// upper-case prefix, in angle brackets, and ahead of a bad line. Each has to end in exactly this
// entry.
const Entry kTranscribe{Kind::Builtin,    "speech/transcribe?bot-name=B",
                        Category::Speech, "speech/",
                        "transcribe",     {{"bot-name", "B"}}};

// The three bound rows go just past their limit: 1001 lines, 1001 separators in one URI, and 17
// bytes more than the largest body. In the last one the excess is only spaces after a valid first
// line, and still no entry is expected, so the size counts for the body as a whole and not for its
// useful part. Blank lines, with or without spaces, give neither an entry nor an error.
INSTANTIATE_TEST_SUITE_P(
    Lists, GrammarListTest,
    ::testing::Values(
        ListCase{"Empty", "", false, ';', true, {}, Error::None, ""},
        ListCase{"OnlyBlankLines", "\r\n   \r\n\n", false, ';', true, {}, Error::None, ""},
        ListCase{"BuiltinWithLeadingSpacesAndAnyCasePrefix",
                 "  BUILTIN:  speech/transcribe?bot-name=B\r\n",
                 false,
                 ';',
                 false,
                 {kTranscribe},
                 Error::None,
                 ""},
        ListCase{"DtmfWithSeparator",
                 "builtin:dtmf/digits?minlength=2&maxlength=4",
                 false,
                 '&',
                 false,
                 {{Kind::Builtin,
                   "dtmf/digits?minlength=2&maxlength=4",
                   Category::Dtmf,
                   "dtmf/",
                   "digits",
                   {{"maxlength", "4"}, {"minlength", "2"}}}},
                 Error::None,
                 ""},
        ListCase{"ReferenceListLosesItsBrackets",
                 "<builtin:speech/transcribe?bot-name=B>;weight=0.5\n<session:g1@x>",
                 true,
                 ';',
                 true,
                 {kTranscribe, {Kind::Session, "g1@x", Category::None, "", "", {}}},
                 Error::None,
                 ""},
        ListCase{"SessionOnlyWhenSessionsAreRead",
                 "session:g1@x\nhttp://example.com/g.grxml",
                 false,
                 ';',
                 false,
                 {{Kind::Unsupported, "session:g1@x", Category::None, "", "", {}},
                  {Kind::Unsupported, "http://example.com/g.grxml", Category::None, "", "", {}}},
                 Error::None,
                 ""},
        // A bad builtin line ends the list: the lines before it are kept, the ones after are not read.
        ListCase{"UnknownBuiltinKindEndsTheList",
                 "builtin:speech/transcribe?bot-name=B\nbuiltin:video/x\nbuiltin:speech/never",
                 false,
                 ';',
                 true,
                 {kTranscribe},
                 Error::BadBuiltin,
                 "video/x"},
        ListCase{
            "BuiltinWithoutName", "builtin:  speech/", false, ';', true, {}, Error::BadBuiltin, "speech/"},
        ListCase{
            "PastTheLineBound", Lines(LEX::kMaxGrammarUris + 1), false, ';', true, {}, Error::TooLarge, ""},
        ListCase{"PastTheParameterBound",
                 Parameters(LEX::kMaxGrammarUriParameters + 1),
                 false,
                 ';',
                 true,
                 {},
                 Error::TooLarge,
                 ""},
        ListCase{"PastTheSizeBound",
                 "builtin:speech/x\n" + std::string(LEX::kMaxGrammarBodyBytes, ' '),
                 false,
                 ';',
                 true,
                 {},
                 Error::TooLarge,
                 ""}),
    [](const ::testing::TestParamInfo<ListCase> &param_info) { return std::string(param_info.param.name); });

// Counterpart of the rows above that go one past the line and parameter bounds. It guards against
// an off-by-one that would refuse the largest accepted list.
TEST(GrammarListBoundsTest, EveryLineAtTheBoundsIsRead) {
  std::string lines = Lines(LEX::kMaxGrammarUris);
  GrammarList list = LEX::ParseGrammarList(Str(lines), false, ';', true, "ch1");
  ASSERT_EQ(Error::None, list.error);
  ASSERT_EQ(LEX::kMaxGrammarUris, list.entries.size());
  EXPECT_EQ("b999", list.entries.back().name);

  std::string parameters = Parameters(LEX::kMaxGrammarUriParameters);
  list = LEX::ParseGrammarList(Str(parameters), false, ';', true, "ch1");
  ASSERT_EQ(Error::None, list.error);
  ASSERT_EQ(1u, list.entries.size());
  // One more than the bound, because 1000 separators stand between 1001 parameters. The names p0
  // to p1000 are distinct, so none is dropped as a repeat.
  EXPECT_EQ(LEX::kMaxGrammarUriParameters + 1, list.entries[0].params.size());
}

// ---- Builtin references ----

class BuiltinRefTest : public ::testing::Test {
 protected:
  // Prepares one context that loads properly and one name that maps to a null pointer. A fatal
  // failure here makes gtest skip the test body, so the tests can rely on configured_ being
  // loaded.
  void SetUp() override {
    const apr_xml_elem *root =
        xml_.Parse("<speech-context id='yes-no'><phrase>yes</phrase></speech-context>");
    ASSERT_NE(nullptr, root);
    ASSERT_TRUE(configured_.Load(root, xml_.pool()));
    // The map holds plain pointers, so configured_ has to stay in place for as long as contexts_
    // is used; both are members of the fixture.
    contexts_ = {{"yes-no", &configured_}, {"broken", nullptr}};
  }
  // Builds the entry the list parser would produce for a builtin line, but leaves text unset. Any
  // category other than Dtmf gets the type "speech/".
  GrammarListEntry Builtin(Category category, const std::string &name, GrammarParams params = {}) {
    GrammarListEntry entry;
    entry.kind = Kind::Builtin;
    entry.category = category;
    entry.type = category == Category::Dtmf ? "dtmf/" : "speech/";
    entry.name = name;
    entry.params = std::move(params);
    return entry;
  }

  // Declared first and therefore destroyed last, so the pool handed to Load() outlives the context
  // that was loaded with it.
  orv_test::CfgXml xml_;
  orv_test::CfgLogCapture log_;
  LEX::SpeechContext configured_;
  LEX::SpeechContextMap contexts_;
};

// Covers the two ways a speech name is accepted: it is found in the context map, or it equals the
// transcription grammar's name passed as the fifth argument.
TEST_F(BuiltinRefTest, SpeechBorrowsTheConfiguredContextOrTranscribes) {
  auto ref = LEX::MakeBuiltinGrammar(Builtin(Category::Speech, "yes-no", {{"bot-name", "B"}}), "g1",
                                     GrammarRef::RefType::Session, contexts_, "transcribe", "ch1");
  ASSERT_NE(nullptr, ref);
  EXPECT_EQ("g1", ref->id);
  EXPECT_EQ("yes-no", ref->name);
  EXPECT_EQ("speech/", ref->type);
  EXPECT_EQ(Category::Speech, ref->category);
  EXPECT_EQ(GrammarRef::RefType::Session, ref->ref_type);
  // Comparing addresses, not contents, proves that the reference points at the configured context
  // instead of holding a copy.
  EXPECT_EQ(&configured_, ref->speech_context);
  EXPECT_EQ((GrammarParams{{"bot-name", "B"}}), ref->params);

  // "transcribe" is not in contexts_, yet it is accepted because it matches the transcription
  // name. The reference then has no speech context, so code that uses one must be ready for null.
  ref = LEX::MakeBuiltinGrammar(Builtin(Category::Speech, "transcribe"), "transcribe",
                                GrammarRef::RefType::Builtin, contexts_, "transcribe", "ch1");
  ASSERT_NE(nullptr, ref);
  EXPECT_EQ(nullptr, ref->speech_context);
  EXPECT_EQ(GrammarRef::RefType::Builtin, ref->ref_type);
  EXPECT_EQ(nullptr, ref->dtmf_context);
}

// A name missing from the map and a name mapped to null must end the same way: no reference, and
// one warning with the name and the channel.
TEST_F(BuiltinRefTest, UnknownOrEmptySpeechContextIsRefused) {
  for (const char *name : {"nope", "broken"}) {
    // Without this the second name would be checked against a log that still holds the first one's
    // lines.
    log_.Clear();
    EXPECT_EQ(nullptr, LEX::MakeBuiltinGrammar(Builtin(Category::Speech, name), "g1",
                                               GrammarRef::RefType::Session, contexts_, "transcribe", "ch1"));
    EXPECT_EQ(1u, log_.Count(std::string("No Such Builtin Speech Grammar [") + name + "] <ch1@lex>")) << name;
  }
}

TEST_F(BuiltinRefTest, DtmfGetsLengthsOnlyFromParameters) {
  auto ref =
      LEX::MakeBuiltinGrammar(Builtin(Category::Dtmf, "digits", {{"minlength", "2"}, {"maxlength", "5"}}),
                              "g1", GrammarRef::RefType::Session, contexts_, "transcribe", "ch1");
  ASSERT_NE(nullptr, ref);
  EXPECT_EQ(Category::Dtmf, ref->category);
  EXPECT_EQ(nullptr, ref->speech_context);
  ASSERT_NE(nullptr, ref->dtmf_context);
  // No "length" parameter was given, so the exact length stays 0 while the two limits take their
  // values.
  EXPECT_EQ(0, ref->dtmf_context->length);
  EXPECT_EQ(2, ref->dtmf_context->min_length);
  EXPECT_EQ(5, ref->dtmf_context->max_length);

  // A DTMF name is never looked up among the speech contexts.
  ref = LEX::MakeBuiltinGrammar(Builtin(Category::Dtmf, "nope"), "g2", GrammarRef::RefType::Session,
                                contexts_, "transcribe", "ch1");
  ASSERT_NE(nullptr, ref);
  // With no parameters there is no DTMF context at all, rather than one filled with zeros, so the
  // pointer has to be tested before the lengths are read.
  EXPECT_EQ(nullptr, ref->dtmf_context);
}

// ---- Speech-context and SRGS documents ----

struct DocumentCase {
  const char *name;
  // Chooses the parser: true for ParseSrgsGrammar, false for ParseSpeechContextGrammar. Both get
  // the same content id "g1@x".
  bool srgs;
  std::string body;
  // When false, the test checks the null result and the warning, then stops; category, ref_name
  // and phrases are placeholders in such rows.
  bool ok;
  Category category;
  const char *ref_name;
  size_t phrases;       // of the reference's own context
  const char *warning;  // logged when refused
};

class DocumentTest : public ::testing::TestWithParam<DocumentCase> {
 protected:
  orv_test::CfgXml xml_;
  orv_test::CfgLogCapture log_;
};

TEST_P(DocumentTest, Reads) {
  const DocumentCase &c = GetParam();
  std::string body = c.body;
  LEX::SpeechContextMap contexts;
  std::unique_ptr<GrammarRef> ref =
      c.srgs ? LEX::ParseSrgsGrammar(Str(body), "g1@x", contexts, "transcribe", xml_.pool(), "ch1")
             : LEX::ParseSpeechContextGrammar(Str(body), "g1@x", xml_.pool(), "ch1");
  // Fatal, because the checks further down dereference ref whenever a row expects success.
  ASSERT_EQ(c.ok, ref != nullptr);
  if (!c.ok) {
    EXPECT_TRUE(log_.Contains(c.warning)) << c.warning;
    return;
  }
  EXPECT_EQ("g1@x", ref->id);
  EXPECT_EQ(c.category, ref->category);
  EXPECT_EQ(c.ref_name, ref->name);
  EXPECT_EQ(GrammarRef::RefType::Session, ref->ref_type);
  if (c.category == Category::Speech) {
    ASSERT_NE(nullptr, ref->speech_context);
    // A context built from a request body belongs to its reference. The loaded-from-configuration
    // mark is what tells borrowed contexts apart, so it must be off here.
    EXPECT_FALSE(ref->speech_context->IsLoadedFromConfig());
    EXPECT_EQ(c.phrases, ref->speech_context->GetPhrases().size());
  }
}

// The start tag is left open with a trailing space; each document adds its own attributes and the
// closing bracket.
const char kSrgs[] = "<grammar xmlns='http://www.w3.org/2001/06/grammar' version='1.0' ";

std::string Padded(const std::string &doc, size_t size) {
  // A comment fills |doc| up to |size| bytes before its closing tag.
  size_t at = doc.rfind("</");
  // The 7 is the length of the comment marks, 4 for the opening and 3 for the closing, so the
  // result has exactly |size| bytes. A 72-byte document padded to 100 gets 100 - 72 - 7 = 21 fill
  // characters. |size| must be at least doc.size() + 7, or the unsigned subtraction wraps.
  return doc.substr(0, at) + "<!--" + std::string(size - doc.size() - 7, 'x') + "-->" + doc.substr(at);
}

// Has no id attribute. As a request body that is accepted and the reference is named after the
// content id, whereas SpeechContext::Load() as used for the configuration refuses a context
// without one.
const std::string kContextDoc = "<speech-context><phrase>yes</phrase><phrase>no</phrase></speech-context>";
const std::string kVoiceDoc = std::string(kSrgs) +
                              "mode='voice' root='r'><rule id='r'><one-of><item>yes</item><item>no</item>"
                              "<item>maybe</item></one-of></rule></grammar>";

// The padded documents are well formed on both sides of the bound, so one extra byte is the sole
// reason for the refusal. For the DTMF row the phrase count is not compared, as the test looks at
// the context of speech references alone.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentTest,
    ::testing::Values(
        DocumentCase{"SpeechContext", false, kContextDoc, true, Category::Speech, "g1@x", 2, ""},
        DocumentCase{"SpeechContextAtTheSizeBound", false, Padded(kContextDoc, LEX::kMaxGrammarBodyBytes),
                     true, Category::Speech, "g1@x", 2, ""},
        DocumentCase{"SpeechContextPastTheSizeBound", false,
                     Padded(kContextDoc, LEX::kMaxGrammarBodyBytes + 1), false, Category::None, "", 0,
                     "Grammar Refused: "},
        DocumentCase{"SpeechContextWithoutPhrases", false, "<speech-context></speech-context>", false,
                     Category::None, "", 0, ""},
        DocumentCase{"OtherRoot", false, "<grammar><phrase>yes</phrase></grammar>", false, Category::None, "",
                     0, "Unexpected XML root element <grammar> <ch1@lex>"},
        DocumentCase{"NotWellFormed", false, "<speech-context><phrase>yes</speech-context>", false,
                     Category::None, "", 0, "Failed to"},
        DocumentCase{"EmptyBody", false, "", false, Category::None, "", 0, "XML Content Emtpy"},
        DocumentCase{"SrgsVoice", true, kVoiceDoc, true, Category::Speech, "r", 3, ""},
        DocumentCase{"SrgsVoicePastTheSizeBound", true, Padded(kVoiceDoc, LEX::kMaxGrammarBodyBytes + 1),
                     false, Category::None, "", 0, "Grammar Refused: "},
        // A DTMF grammar without a root rule is named by its id.
        DocumentCase{"SrgsDtmfNamedByItsId", true, std::string(kSrgs) + "mode='dtmf'></grammar>", true,
                     Category::Dtmf, "g1@x", 0, ""},
        DocumentCase{"SrgsOtherMode", true, std::string(kSrgs) + "mode='video'></grammar>", false,
                     Category::None, "", 0, "Unexpected SRGS Grammar Mode [video]"},
        DocumentCase{"SrgsNotXml", true, "grammar", false, Category::None, "", 0, "Failed to"}),
    [](const ::testing::TestParamInfo<DocumentCase> &param_info) { return std::string(param_info.param.name); });

// The caller frees nothing: the document is allocated from the pool it passes in and must not be
// used after that pool is gone. Null input and a cut-off document both give null.
TEST(XmlBodyTest, DocumentLivesInThePool) {
  orv_test::CfgXml xml;
  orv_test::CfgLogCapture log;
  const char text[] = "<a><b/></a>";
  // Passes the length without the terminating zero; the parser is told where the text ends, which
  // the 4-byte call below relies on.
  apr_xml_doc *doc = LEX::ParseXmlBody(text, sizeof(text) - 1, xml.pool());
  ASSERT_NE(nullptr, doc);
  EXPECT_STREQ("a", doc->root->name);
  EXPECT_EQ(nullptr, LEX::ParseXmlBody(nullptr, 0, xml.pool()));
  EXPECT_EQ(nullptr, LEX::ParseXmlBody(text, 4, xml.pool()));  // "<a><" cut short
}

}  // namespace
