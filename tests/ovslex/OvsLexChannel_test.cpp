// Recognizer channels driven through the host layer: requests as MRCP text parsed by the host codec,
// frames of real speech (espeak-ng) and scripted DTMF from the server's media thread, answers and events
// read back as MRCP text. Lex is played by a scripted conversation (support/ChannelHarness.h).
#include "OvsLexChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OvsRequestParams.h"
#include "support/CfgXml.h"
#include "support/ChannelHarness.h"
#include "support/SpeechAudio.h"

namespace {

using orv_test::ChannelHarness;
using orv_test::ChannelLexScript;

// ---- MRCP text helpers ----

std::string Request(const std::string &method, int id, const std::string &headers,
                    const std::string &body = "", mrcp_version_e version = MRCP_VERSION_2) {
  // The two versions order the start line differently. Version 2 puts the version first and three
  // dots where the message length belongs, as in "MRCP/2.0 ... STOP 2"; version 1 puts the version
  // last, as in "STOP 2 MRCP/1.0".
  std::string text = version == MRCP_VERSION_2 ? "MRCP/2.0 ... " + method + " " + std::to_string(id) + "\n"
                                               : method + " " + std::to_string(id) + " MRCP/1.0\n";
  // Each header passed in must end with its own newline, because none is added here. Without it
  // the last header would run into Content-Length or into the blank line that ends the headers.
  text += headers;
  // An empty body gets no Content-Length at all. That is how DEFINE-GRAMMAR is sent in its
  // removing form, with a Content-Id and nothing else. The length counts the body alone, not the
  // blank line before it.
  if (!body.empty()) text += "Content-Length:" + std::to_string(body.size()) + "\n";
  return text + "\n" + body;
}

// Splits at each line feed and drops one carriage return before it, so requests written here and
// answers from the codec read the same. Blank lines are kept, since Header() needs one to know
// where the headers end. Empty text gives an empty vector, so a caller that takes element 0 needs
// a non-empty answer.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The status of a response (0 for an event or nothing).
int Status(const std::string &text) {
  std::vector<std::string> lines = Lines(text);
  if (lines.empty()) return 0;
  std::istringstream first(lines[0]);
  std::vector<std::string> words;
  std::string word;
  while (first >> word) words.push_back(word);
  // MRCPv2 "MRCP/2.0 len id status state" (an event has its name where the id is); MRCPv1 "MRCP/1.0 id status
  // state".
  auto digits = [](const std::string &w) {
    // The check for an empty word is needed because find_first_not_of() also returns npos on an
    // empty string, which would then count as a number.
    return !w.empty() && w.find_first_not_of("0123456789") == std::string::npos;
  };
  // Finds the index of the status word. "MRCP/2.0 83 7 200 COMPLETE" has digits in word 2, so the
  // status is word 3. "MRCP/2.0 90 START-OF-INPUT 1 IN-PROGRESS" has a name there and gives 0.
  // "MRCP/1.0 1 200 IN-PROGRESS" gives word 2, while a version 1 event begins with its name and
  // falls through to 0.
  size_t at = words.size() >= 5 && words[0] == "MRCP/2.0" && digits(words[2]) ? 3
              : words.size() >= 4 && words[0] == "MRCP/1.0"                   ? 2
                                                                              : 0;
  // Index 0 can stand for "not a response" because the first word of a start line is a version or
  // a name, not a status.
  return at ? std::atoi(words[at].c_str()) : 0;
}

// The event or method name on the start line ("" for a response).
std::string EventName(const std::string &text) {
  std::vector<std::string> lines = Lines(text);
  if (lines.empty()) return "";
  std::istringstream first(lines[0]);
  std::string a, b, c;
  // Words that are not there leave their strings empty, so a short start line gives an empty name
  // instead of failing.
  first >> a >> b >> c;
  // Version 2 responses and events share the first word, so Status() decides between them: a
  // non-zero status means a response, which has no event name. A version 1 response starts with
  // the version and a version 1 event with its name, so the first word alone settles those.
  if (a == "MRCP/2.0") return Status(text) ? "" : c;
  if (a == "MRCP/1.0") return "";
  return a;
}

// A header's value (spaces after the colon skipped), or "<none>".
std::string Header(const std::string &text, const std::string &name) {
  for (const std::string &line : Lines(text)) {
    // The search ends at the blank line, so body text that happens to look like a header is not
    // taken for one.
    if (line.empty()) break;
    // Names are compared without regard to case. The length test keeps the look at the character
    // after the name inside the line, and the colon test stops a name from matching a longer one:
    // "Content" does not find "Content-Type".
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      size_t start = line.find_first_not_of(' ', name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "<none>";
}

std::string Body(const std::string &text) {
  // The CRLF form is tried first and skips four characters, the bare line feed form skips two.
  // Text without a blank line has no body and gives "".
  size_t at = text.find("\r\n\r\n");
  if (at != std::string::npos) return text.substr(at + 4);
  at = text.find("\n\n");
  return at == std::string::npos ? "" : text.substr(at + 2);
}

// Reads just the leading number, so a value such as "004 grammar-load-failure" gives 4. An absent
// header gives -1 and not 0, because 0 is the cause for success.
int Cause(const std::string &text) {
  std::string value = Header(text, "Completion-Cause");
  return value == "<none>" ? -1 : std::atoi(value.c_str());
}

const char kUriList[] = "Content-Type:text/uri-list\n";
// Names both a bot and an alias because a RECOGNIZE without either is refused with 406. There is
// no newline at the end, so tests can append further parameters directly, as in ";language=es-ES".
const char kBotGrammar[] = "builtin:speech/transcribe?bot-name=OrderBot;alias=live";

std::string Recognize(int id, const std::string &grammar = kBotGrammar, const std::string &headers = "") {
  return Request("RECOGNIZE", id, kUriList + headers, grammar);
}

// ---- Fixtures ----

class ChannelTest : public ::testing::Test {
 protected:
  // Opens the engine with a streaming-recognition element carrying |attrs|.
  void Open(const std::string &attrs = "", const std::string &extra = "", bool archives = false,
            mrcp_version_e version = MRCP_VERSION_2) {
    // The engine must be open before a channel can be made on it. Tests that need channel
    // attributes, a second harness or no channel at first do these two steps themselves instead of
    // calling this.
    ASSERT_TRUE(h_.OpenEngine("<streaming-recognition " + attrs + "/>" + extra, archives));
    channel_ = h_.OpenChannel(version);
    ASSERT_NE(nullptr, channel_);
  }

  // Sends a request and takes the next message from the channel as its answer, whatever that
  // message is. Events still waiting must be read first, or one of them would be returned in place
  // of the response. A refused send gives "".
  std::string Ask(const std::string &text) {
    if (!h_.Send(channel_, text)) return "";
    return h_.Next(channel_);
  }

  // The plugin's own channel behind the host's one. Its id is read directly, but state that
  // changes with requests is copied out inside h_.OnWorker(), so that the test thread does not
  // read it while the worker is writing it.
  LEX::Channel *lex() { return h_.Lex(channel_); }

  // Real speech, with silence around it so the detector sees both ends.
  static std::vector<int16_t> Speech(const std::string &text, int rate = 8000) {
    orv_test::SpeechAudioOptions options;
    options.leading_silence_ms = 300;
    options.trailing_silence_ms = 1500;
    std::string error;
    std::vector<int16_t> samples = orv_test::SpeechAudio(text, rate, options, &error);
    EXPECT_FALSE(samples.empty()) << error;
    return samples;
  }

  ChannelHarness h_;
  // Stays null until a channel is opened, in Open() or by the test itself, and lex() and Ask()
  // work on whatever channel is stored here.
  orv_channel_t *channel_ = nullptr;
};

// ---- Requests the channel does not handle ----

TEST_F(ChannelTest, OtherMethodsAnsweredAtOnceAsTheHostMadeTheResponse) {
  Open();
  // The same header goes with each method although it means nothing to some of them: the answer
  // must be a plain 200 without a Completion-Cause, whatever the request carries.
  const char *methods[] = {"SET-PARAMS", "GET-PARAMS", "INTERPRET", "GET-RESULT"};
  int id = 1;
  for (const char *method : methods) {
    std::string answer = Ask(Request(method, id, "No-Input-Timeout:100\n"));
    EXPECT_EQ(200, Status(answer)) << method << "\n" << answer;
    EXPECT_EQ("<none>", Header(answer, "Completion-Cause")) << method;
    // Ties the answer to its own request: the first method must be answered with "1 200 COMPLETE",
    // the second with "2 200 COMPLETE" and so on.
    EXPECT_NE(std::string::npos, Lines(answer)[0].find(std::to_string(id) + " 200 COMPLETE")) << answer;
    ++id;
  }
  // Nothing may be left over, so each request produced one message and no event.
  EXPECT_EQ(0u, h_.InboxCount(channel_));
}

// ---- DEFINE-GRAMMAR ----

struct DefineCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char *name;
  const char *attrs;    // streaming-recognition attributes
  const char *headers;  // besides the request line
  const char *body;
  int status;
  int cause;             // -1: no Completion-Cause
  const char *stored;    // id expected in the grammar map afterwards, "" for none
  const char *expected;  // what the stored reference must look like: "category/reftype/name", "" to skip
  const char *log;       // a warning that must have been logged, "" for none
};

class DefineGrammarTest : public ChannelTest, public ::testing::WithParamInterface<DefineCase> {};

// Turns a reference into text such as "1/2/transcribe", with the enum values as numbers, so one
// string comparison covers all three fields. It reads a live reference and is therefore called on
// the worker. A null reference gives "<null>" instead of a crash.
std::string Describe(const LEX::GrammarRef *ref) {
  if (!ref) return "<null>";
  return std::to_string(static_cast<int>(ref->category)) + "/" +
         std::to_string(static_cast<int>(ref->ref_type)) + "/" + ref->name;
}

// Checks the answer, the grammar map and the log of one DEFINE-GRAMMAR. The status alone does not
// tell whether a grammar was kept: an SRGS body with accept-srgs off is answered with 200 yet
// stores nothing, and the same body with skip-unsupported-grammars off is answered with 409 and
// cause 4.
TEST_P(DefineGrammarTest, AnswersAndStores) {
  const DefineCase &c = GetParam();
  Open(c.attrs);
  std::string answer = Ask(Request("DEFINE-GRAMMAR", 7, c.headers, c.body));
  EXPECT_EQ(c.status, Status(answer)) << answer;
  EXPECT_EQ(c.cause, Cause(answer)) << answer;
  std::string description;
  size_t count = 0;
  ASSERT_TRUE(h_.OnWorker([&] {
    count = lex()->GetGrammars().size();
    // With an empty expected id the lookup just misses and the description is not used; the count
    // decides in that case.
    auto it = lex()->GetGrammars().find(c.stored);
    description = it == lex()->GetGrammars().end() ? "<missing>" : Describe(it->second.get());
  }));
  if (*c.stored) {
    // A count of exactly one shows that the grammar went in under the expected id and that nothing
    // was stored beside it, for example under the id attribute of a speech context.
    EXPECT_EQ(1u, count);
    if (*c.expected) {
      EXPECT_EQ(c.expected, description);
    }
  } else {
    // Applies to skipped definitions as well as refused ones: a 200 for an unsupported type must
    // not leave an entry that a later session: reference could find.
    EXPECT_EQ(0u, count);
  }
  if (*c.log) {
    EXPECT_TRUE(h_.log.Contains(c.log)) << c.log;
  }
}

// Category 1 speech, 2 DTMF; ref type 1 builtin, 2 session.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DefineGrammarTest,
    ::testing::Values(
        DefineCase{"UriListBuiltin", "", "Content-Type:text/uri-list\nContent-Id:g1\n",
                   "builtin:speech/transcribe?bot-name=OrderBot", 200, -1, "g1", "1/2/transcribe", ""},
        DefineCase{"UriListLastLineWins", "", "Content-Type:text/uri-list\nContent-Id:g1\n",
                   "\r\n  builtin:speech/transcribe\r\nbuiltin:dtmf/digits?length=4\r\n", 200, -1, "g1",
                   "2/2/digits", ""},
        DefineCase{"GrammarRefListUnquoted", "", "Content-Type:text/grammar-ref-list\nContent-Id:g2\n",
                   "<builtin:dtmf/digits?length=4>;weight=0.5", 200, -1, "g2", "2/2/digits", ""},
        DefineCase{"SpeechContextUnderContentId", "", "Content-Type:application/xml\nContent-Id:ctx\n",
                   "<speech-context id='other' scope='strict'><phrase>yes</phrase></speech-context>", 200, -1,
                   "ctx", "1/2/ctx", ""},
        DefineCase{"SpeechContextWithoutPhrases", "", "Content-Type:application/xml\nContent-Id:ctx\n",
                   "<speech-context id='x'/>", 409, 4, "", "", ""},
        DefineCase{"SpeechContextWrongRoot", "", "Content-Type:application/xml\nContent-Id:ctx\n",
                   "<grammar/>", 409, 4, "", "", "Unexpected XML root element <grammar>"},
        DefineCase{"NotWellFormed", "", "Content-Type:application/xml\nContent-Id:ctx\n", "<speech-context>",
                   409, 4, "", "", "Failed to Terminate XML parsing"},
        DefineCase{"SrgsVoice", "", "Content-Type:application/srgs+xml\nContent-Id:s1\n",
                   "<grammar root='r'><rule id='r'><one-of><item>yes</item></one-of></rule></grammar>", 200,
                   -1, "s1", "1/2/r", ""},
        DefineCase{"SrgsDtmfNamedByContentId", "", "Content-Type:application/grammar+xml\nContent-Id:d1\n",
                   "<grammar mode='dtmf'><meta name='scope' content='builtin'/></grammar>", 200, -1, "d1",
                   "2/2/d1", ""},
        DefineCase{"SrgsRefusedSkipped", "accept-srgs=\"false\"",
                   "Content-Type:application/srgs+xml\nContent-Id:s1\n", "<grammar root='r'/>", 200, -1, "",
                   "", "Unsupported Content Type [application/srgs+xml]"},
        DefineCase{"SrgsRefusedNotSkipped", "accept-srgs=\"false\" skip-unsupported-grammars=\"false\"",
                   "Content-Type:application/srgs+xml\nContent-Id:s1\n", "<grammar root='r'/>", 409, 4, "",
                   "", ""},
        DefineCase{"UnsupportedTypeSkipped", "", "Content-Type:text/plain\nContent-Id:t\n", "hello", 200, -1,
                   "", "", "Unsupported Content Type [text/plain]"},
        DefineCase{"UnsupportedTypeNotSkipped", "skip-unsupported-grammars=\"false\"",
                   "Content-Type:text/plain\nContent-Id:t\n", "hello", 409, 4, "", "", ""},
        DefineCase{"MissingContentId", "", "Content-Type:text/uri-list\n", "builtin:speech/transcribe", 406,
                   4, "", "", "Missing Content-Id"},
        DefineCase{"BodyWithoutContentType", "", "Content-Id:g1\n", "builtin:speech/transcribe", 406, 4, "",
                   "", "Missing Content-Type"},
        DefineCase{"RemoveUndefined", "", "Content-Id:nope\n", "", 406, 4, "", "",
                   "Non-Existent Content-Id [nope]"},
        DefineCase{"UnknownBuiltinKind", "", "Content-Type:text/uri-list\nContent-Id:g1\n", "builtin:voice/x",
                   406, 4, "", "", "Unknown Builtin Grammar Type [voice/x]"},
        DefineCase{"UnknownSpeechNameSkipped", "", "Content-Type:text/uri-list\nContent-Id:g1\n",
                   "builtin:speech/menu", 200, -1, "", "", "No Such Builtin Speech Grammar [menu]"},
        DefineCase{"UnknownSpeechNameNotSkipped", "skip-unsupported-grammars=\"false\"",
                   "Content-Type:text/uri-list\nContent-Id:g1\n", "builtin:speech/menu", 409, 4, "", "", ""},
        DefineCase{"OtherUriSkipped", "", "Content-Type:text/uri-list\nContent-Id:g1\n",
                   "http://example.test/g.grxml", 200, -1, "", "", "Unsupported Grammar Format"},
        DefineCase{"OtherUriNotSkipped", "skip-unsupported-grammars=\"false\"",
                   "Content-Type:text/uri-list\nContent-Id:g1\n", "http://example.test/g.grxml", 409, 4, "",
                   "", ""},
        DefineCase{"TranscriptionGrammarRenamed", "transcription-grammar=\"dictation\"",
                   "Content-Type:text/uri-list\nContent-Id:g1\n", "builtin:speech/dictation", 200, -1, "g1",
                   "1/2/dictation", ""}),
    [](const ::testing::TestParamInfo<DefineCase> &param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(ChannelTest, DefineGrammarWithoutBodyRemovesIt) {
  Open();
  ASSERT_EQ(
      200,
      Status(Ask(Request("DEFINE-GRAMMAR", 1, "Content-Type:text/uri-list\nContent-Id:g1\n", kBotGrammar))));
  // A Content-Id without a body removes the grammar of that id. It succeeds here because g1
  // exists; the same request for an id that was not defined is answered with 406.
  EXPECT_EQ(200, Status(Ask(Request("DEFINE-GRAMMAR", 2, "Content-Id:g1\n"))));
  // Gone: a RECOGNIZE naming it fails.
  std::string answer = Ask(Recognize(3, "session:g1"));
  // The id is looked up when RECOGNIZE runs, so the removal shows as 404 with cause 4, the same
  // answer as for a session grammar that was never defined.
  EXPECT_EQ(404, Status(answer)) << answer;
  EXPECT_EQ(4, Cause(answer));
  EXPECT_TRUE(h_.log.Contains("No Such Session Grammar [g1]"));
}

// ---- RECOGNIZE: grammar activation ----

struct ActivationCase {
  const char *name;
  const char *attrs;
  // Sent as request 1 when it is not empty, which is why the RECOGNIZE in the test body uses id 2
  // in each case.
  const char *define;  // a uri-list grammar defined first under "g1", or ""
  const char *type;    // RECOGNIZE Content-Type
  const char *headers;
  const char *body;
  int status;
  int cause;
  const char *detector_init;  // text of the detector's init line that must be logged, or ""
  const char *log;
};

class ActivationTest : public ChannelTest, public ::testing::WithParamInterface<ActivationCase> {};

// Runs one RECOGNIZE, after an optional DEFINE-GRAMMAR, and compares the response and the log. A
// successful RECOGNIZE is answered while the recognition is still running, so 200 comes with
// IN-PROGRESS and without a Completion-Cause, hence the -1 in those rows.
TEST_P(ActivationTest, Recognize) {
  const ActivationCase &c = GetParam();
  Open(c.attrs);
  if (*c.define) {
    ASSERT_EQ(
        200,
        Status(Ask(Request("DEFINE-GRAMMAR", 1, "Content-Type:text/uri-list\nContent-Id:g1\n", c.define))));
  }
  // An empty type leaves the whole Content-Type header out, which is not the same as sending it
  // with a blank value; the NoContentType case depends on it.
  std::string headers = *c.type ? std::string("Content-Type:") + c.type + "\n" : "";
  std::string answer = Ask(Request("RECOGNIZE", 2, headers + c.headers, c.body));
  EXPECT_EQ(c.status, Status(answer)) << answer;
  EXPECT_EQ(c.cause, Cause(answer)) << answer;
  if (c.status == 200) {
    EXPECT_NE(std::string::npos, answer.find("IN-PROGRESS")) << answer;
  }
  // The response does not show which detector was set up or with which settings, so the log line
  // written at its start is the evidence, for example "length=4, min-length=2, max-length=0" for a
  // DTMF grammar that gives two of the three lengths.
  if (*c.detector_init) {
    EXPECT_TRUE(h_.log.Contains(c.detector_init)) << c.detector_init;
  }
  if (*c.log) {
    EXPECT_TRUE(h_.log.Contains(c.log)) << c.log;
  }
}

// The meta elements carry the bot name and alias, so the document can start a recognition without
// vendor-specific parameters. Two cases share it: without a Content-Id it is refused with 406,
// with one it is accepted.
const char kSrgsDtmf[] =
    "<grammar mode='dtmf' root='d'><meta name='bot-name' content='PinBot'/><meta name='alias' "
    "content='live'/>"
    "<rule id='d'><one-of><item>1</item></one-of></rule></grammar>";

// The causes fall into two groups. Cause 4 goes with the grammars themselves: none usable, an
// unknown session id, a missing type or id, or a refused second speech grammar. Cause 6 goes with
// what the recognition needs besides: bot name, alias, media type and method. A request with only
// a DTMF grammar still needs a bot.
INSTANTIATE_TEST_SUITE_P(
    Grammars, ActivationTest,
    ::testing::Values(
        ActivationCase{"BuiltinWithBotAndAlias", "", "", "text/uri-list", "", kBotGrammar, 200, -1,
                       "Init Speech Detector", ""},
        ActivationCase{"NoAlias", "", "", "text/uri-list", "", "builtin:speech/transcribe?bot-name=OrderBot",
                       406, 6, "", "No Alias Specified"},
        ActivationCase{"NoBot", "", "", "text/uri-list", "", "builtin:speech/transcribe?alias=live", 406, 6,
                       "", "No Bot Name Specified"},
        ActivationCase{"BotFromSettings", "bot-name=\"B\" alias=\"A\"", "", "text/uri-list", "",
                       "builtin:speech/transcribe", 200, -1, "", ""},
        ActivationCase{"SessionGrammar", "", "builtin:speech/transcribe?bot-name=OrderBot;alias=live",
                       "text/uri-list", "", "session:g1", 200, -1, "", ""},
        ActivationCase{"SecondSpeechGrammarSkipped", "", "", "text/uri-list", "",
                       "builtin:speech/transcribe?bot-name=OrderBot;alias=live\nbuiltin:grammar/transcribe",
                       200, -1, "", "Speech Grammar Already Specified"},
        ActivationCase{"SecondSpeechGrammarRefused", "skip-unsupported-grammars=\"false\"", "",
                       "text/uri-list", "",
                       "builtin:speech/transcribe?bot-name=OrderBot;alias=live\nbuiltin:grammar/transcribe",
                       409, 4, "", "Speech Grammar Already Specified"},
        // Speech and DTMF together: both detectors are prepared; the DTMF lengths reach the detector.
        ActivationCase{"SpeechAndDtmf", "", "", "text/grammar-ref-list", "",
                       "<builtin:speech/transcribe?bot-name=OrderBot;alias=live>\n"
                       "<builtin:dtmf/digits?length=4;minlength=2>;weight=0.5",
                       200, -1, "length=4, min-length=2, max-length=0", "Init Speech Detector"},
        ActivationCase{"DtmfOnlyNeedsBot", "", "", "text/uri-list", "", "builtin:dtmf/digits", 406, 6, "",
                       "No Bot Name Specified"},
        ActivationCase{"NoGrammar", "", "", "text/uri-list", "", "http://example.test/g", 406, 4, "",
                       "No Grammar Specified"},
        ActivationCase{"NoContentType", "", "", "", "", "", 406, 4, "", "Missing Content-Type"},
        ActivationCase{"UnknownSession", "", "", "text/uri-list", "", "session:nope", 404, 4, "",
                       "No Such Session Grammar [nope]"},
        ActivationCase{"InlineWithoutContentId", "", "", "application/srgs+xml", "", kSrgsDtmf, 406, 4, "",
                       "Missing Content-Id"},
        // An inline DTMF-mode SRGS body is the speech grammar of the request, with its metas as parameters.
        ActivationCase{"InlineSrgsDtmfIsSpeech", "", "", "application/srgs+xml", "Content-Id:inline\n",
                       kSrgsDtmf, 200, -1, "Init Speech Detector", ""},
        ActivationCase{"MediaTypeWavAnyCase", "", "", "text/uri-list", "Media-Type:Audio/X-Wav\n",
                       kBotGrammar, 200, -1, "", ""},
        ActivationCase{"MediaTypeMpeg", "", "", "text/uri-list", "Media-Type:audio/mpeg\n", kBotGrammar, 409,
                       6, "", "Not Supported Media-Type [audio/mpeg]"},
        ActivationCase{"MethodStartConversation", "", "", "text/uri-list", "",
                       "builtin:speech/transcribe?bot-name=B;alias=A;method=StartConversation", 200, -1, "",
                       ""},
        ActivationCase{"OtherMethodFails", "", "", "text/uri-list", "",
                       "builtin:speech/transcribe?bot-name=B;alias=A;method=RecognizeText", 407, 6, "",
                       "Failed to Create Method [RecognizeText]"}),
    [](const ::testing::TestParamInfo<ActivationCase> &param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(ChannelTest, BuiltinSpeechGrammarBorrowsTheConfiguredContext) {
  orv_test::CfgXml xml;
  LEX::SpeechContext configured;
  ASSERT_TRUE(configured.Load(xml.Parse("<speech-context id='yn' scope='strict'><phrase>yes</phrase>"
                                        "</speech-context>"),
                              xml.pool()));
  // The harness stores a plain pointer to this local object. The harness is a member of the
  // fixture and lives longer than the test body, so the channel that borrows the context is closed
  // before the body ends.
  h_.speech_contexts["yn"] = &configured;
  ChannelLexScript script;
  script.wind_down = false;  // the close is answered at once
  h_.lex.SetScript(script);
  Open();
  ASSERT_EQ(200, Status(Ask(Recognize(1, "builtin:speech/yn?bot-name=B;alias=A"))));
  const LEX::SpeechContext *active = nullptr;
  ASSERT_TRUE(h_.OnWorker([&] {
    active = lex()->GetActiveSpeechGrammar() ? lex()->GetActiveSpeechGrammar()->speech_context : nullptr;
  }));
  // Addresses are compared, not contents: an equal copy would fail here. The grammar has to point
  // at the configured object itself.
  EXPECT_EQ(&configured, active);
  // An SRGS document naming it through a builtin scope borrows it too.
  ASSERT_EQ(200, Status(Ask(Request("STOP", 2, ""))));
  // The builtin scope makes the root name "yn" refer to the configured context; the document
  // brings no phrases of its own.
  ASSERT_EQ(200, Status(Ask(Request("DEFINE-GRAMMAR", 3, "Content-Type:application/srgs+xml\nContent-Id:s\n",
                                    "<grammar root='yn'><meta name='scope' content='builtin'/></grammar>"))));
  ASSERT_TRUE(h_.OnWorker([&] { active = lex()->GetGrammars().at("s")->speech_context; }));
  EXPECT_EQ(&configured, active);
  // The channel's references go at close; the engine's context stays whole.
  EXPECT_TRUE(h_.CloseChannel(channel_));
  bool complete = false;
  // Looks a phrase up after the channel has closed. This would fail if closing the channel had
  // released or emptied a context that it only borrowed.
  EXPECT_TRUE(configured.FindPhrase("yes", complete));
}

// ---- RECOGNIZE: parameters ----

TEST_F(ChannelTest, GrammarBeatsHeaderBeatsVendorSpecific) {
  // Each of the first three rows adds one source to the row before: fr-FR from the vendor-specific
  // parameters, then de-DE from the header over it, then es-ES from the grammar over both. The
  // last row gives no language, and since it runs on the same channel, en-US also shows that the
  // values of earlier requests do not linger.
  struct Case {
    const char *vsp;
    const char *header;
    const char *grammar_param;
    const char *language;
  } cases[] = {
      {"language=\"fr-FR\"", "", "", "fr-FR"},
      {"language=\"fr-FR\"", "Speech-Language:de-DE\n", "", "de-DE"},
      {"language=\"fr-FR\"", "Speech-Language:de-DE\n", ";language=es-ES", "es-ES"},
      {"", "", "", "en-US"},
  };
  Open();
  int id = 1;
  for (const Case &c : cases) {
    std::string headers = c.header;
    if (*c.vsp) headers += std::string("Vendor-Specific-Parameters:") + c.vsp + "\n";
    std::string answer = Ask(Recognize(id, std::string(kBotGrammar) + c.grammar_param, headers));
    ASSERT_EQ(200, Status(answer)) << answer;
    std::string language;
    // The language is read from the record while the recognition is still running, before the STOP
    // below ends it.
    ASSERT_TRUE(h_.OnWorker([&] { language = lex()->GetRecognitionDetails().settings.language; }));
    EXPECT_EQ(c.language, language) << c.vsp << " " << c.header << " " << c.grammar_param;
    // A channel takes one RECOGNIZE at a time and refuses a second with 402, so each round ends
    // its own before the next begins. Each round therefore uses two request ids.
    std::string stop = Ask(Request("STOP", id + 1, ""));
    ASSERT_EQ(200, Status(stop)) << stop;
    id += 2;
  }
}

// Past the bound of usable pairs (name and value) the request is refused before any pair is applied, with one
// WARNING however many there are; pairs without a value do not count.
TEST_F(ChannelTest, VendorSpecificParametersPastTheirBoundRefuseTheRecognize) {
  // Builds a list with exactly the wanted number of usable pairs. The loop starts at 1 because the
  // language pair at the end is counted too: for 1000 it writes 999 logging tags and one language.
  // With the language last, finding it applied means the list was worked through to its end.
  auto pairs = [](size_t usable, size_t valueless) {
    std::string text;
    for (size_t i = 1; i < usable; ++i) text += "logging-tag=t" + std::to_string(i) + ";";
    for (size_t i = 0; i < valueless; ++i) text += "name-only;";
    return text + "language=fr-FR";
  };
  struct Case {
    const char *name;
    std::string vsp;
    int status;
  } cases[] = {
      {"at the bound", pairs(LEX::kMaxVendorSpecificParameters, 0), 200},
      {"at the bound with valueless names", pairs(LEX::kMaxVendorSpecificParameters, 50), 200},
      {"one too many", pairs(LEX::kMaxVendorSpecificParameters + 1, 0), 409},
      {"a hundred thousand", pairs(100000, 0), 409},
  };
  Open();
  // The bound appears as a number in this text, while the cases take it from
  // kMaxVendorSpecificParameters, so a change of the constant has to be made here as well.
  const std::string refusal = "Recognize Refused: more than 1000 Vendor-Specific-Parameters <";
  int id = 1;
  for (const Case &c : cases) {
    // The cases share one channel and one log, so the counts are taken before the request and
    // compared with those after it. A refused case must add one refusal and no applied language,
    // an accepted case the reverse.
    const size_t refusals = h_.log.Count(refusal + lex()->GetId() + "@lex>");
    const size_t applied =
        h_.log.Count("Set Parameter [language] to [fr-FR] <" + std::string(lex()->GetId()) + "@lex>");
    std::string answer = Ask(Recognize(id, kBotGrammar, "Vendor-Specific-Parameters:" + c.vsp + "\n"));
    ASSERT_EQ(c.status, Status(answer)) << c.name << ": " << answer.substr(0, 200);
    const bool refused = c.status != 200;
    EXPECT_EQ(refusals + (refused ? 1 : 0), h_.log.Count(refusal + lex()->GetId() + "@lex>")) << c.name;
    EXPECT_EQ(applied + (refused ? 0 : 1),
              h_.log.Count("Set Parameter [language] to [fr-FR] <" + std::string(lex()->GetId()) + "@lex>"))
        << c.name;
    // A refused RECOGNIZE leaves nothing running, so there is no STOP to send and just one request
    // id has been used.
    if (refused) {
      EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_ERROR, Cause(answer)) << c.name;
      id += 1;
      continue;
    }
    std::string language;
    ASSERT_TRUE(h_.OnWorker([&] { language = lex()->GetRecognitionDetails().settings.language; }));
    EXPECT_EQ("fr-FR", language) << c.name;
    ASSERT_EQ(200, Status(Ask(Request("STOP", id + 1, ""))));
    id += 2;
  }
}

// What a client writes reaches log lines with its control bytes escaped; the value itself is applied as sent.
TEST_F(ChannelTest, ControlBytesOfRequestValuesAreEscapedInTheLog) {
  Open();
  std::string answer =
      Ask(Recognize(1, kBotGrammar, "Vendor-Specific-Parameters:x\x1b[2J=1;logging-tag=a\x1b[1mowned\x07\n"));
  ASSERT_EQ(200, Status(answer)) << answer;
  std::string tag;
  ASSERT_TRUE(h_.OnWorker([&] { tag = lex()->GetRecognitionDetails().logging_tag; }));
  // The record keeps the raw bytes; escaping belongs to the log line alone.
  EXPECT_EQ("a\x1b[1mowned\x07", tag);
  // The first pair has the control byte in its name and the second in its value, so both places
  // are covered. The doubled backslash expects the visible text \x1b in the log, not the byte
  // itself.
  EXPECT_TRUE(h_.log.Contains("Unknown Parameter [x\\x1b[2J] <"));
  EXPECT_TRUE(h_.log.Contains("Set Parameter [logging-tag] to [a\\x1b[1mowned\\x07] <"));
  // Goes through the whole log and not just the two lines above, so a line from any other step
  // that repeats the value unescaped fails too.
  for (const auto &line : h_.log.Lines()) {
    EXPECT_EQ(std::string::npos, line.message.find_first_of("\x1b\x07")) << line.message;
  }
  ASSERT_EQ(200, Status(Ask(Request("STOP", 2, ""))));
}

TEST_F(ChannelTest, ParametersReachTheRequestRecord) {
  Open();
  // The adjacent literals join into one URI, so "format=" and "json;" are a single parameter. The
  // logging tag and the recognition mode come from headers instead, so one record is filled from
  // two sources.
  std::string grammar =
      "builtin:speech/"
      "transcribe?bot-name=OrderBot;alias=live;x-amz-lex.audio.end-timeout-ms=800;lex.color=red;"
      "session-id=S1;inter-result-timeout=1500;start-of-input=service-originated;aws-arn-role=arn:r;format="
      "json;"
      "colour=blue;lex.api-secret=s3cr3t-value";
  std::string answer = Ask(Recognize(1, grammar, "Recognition-Mode:continuous\nLogging-Tag:tag1\n"));
  ASSERT_EQ(200, Status(answer)) << answer;
  LEX::RdrManager::RecognitionDetails details;
  // Copies the whole record on the worker, so the checks below run on a snapshot that the running
  // recognition cannot change.
  ASSERT_TRUE(h_.OnWorker([&] { details = lex()->GetRecognitionDetails(); }));
  // Dots in a service parameter's name become colons, so "x-amz-lex.audio.end-timeout-ms" is
  // stored as "x-amz-lex:audio:end-timeout-ms". With the short "lex." prefix the prefix itself is
  // dropped, and "lex.color" is stored as "color".
  EXPECT_EQ("800", details.settings.lex_params["x-amz-lex:audio:end-timeout-ms"]);
  EXPECT_EQ("red", details.settings.lex_params["color"]);
  EXPECT_EQ("S1", details.session_id);
  EXPECT_EQ("tag1", details.logging_tag);
  EXPECT_EQ(1500, details.settings.inter_result_timeout);
  // Continuous recognition mode turns off the single-utterance setting.
  EXPECT_FALSE(details.settings.single_utterance);
  // Service-originated start of input turns interim results on.
  EXPECT_TRUE(details.settings.interim_results);
  // Giving a role in the request selects the STS credentials provider; the request does not name a
  // provider itself.
  EXPECT_EQ(LEX::ProfileDescriptor::CREDENTIALS_PROVIDER_STS, details.profile.provider_type);
  EXPECT_EQ("arn:r", details.profile.role_arn);
  EXPECT_EQ(LEX::ResultsSettings::FORMAT_JSON, details.results_settings.format);
  EXPECT_EQ("audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false",
            details.settings.input_audio_format);
  // The misspelt name is reported once and does not fail the request. The service parameters are
  // passed on under names the plugin does not know one by one, so the next check makes sure they
  // are not reported as unknown.
  EXPECT_EQ(1u, h_.log.Count("Unknown Parameter [colour] <" + std::string(lex()->GetId()) + "@lex>"));
  EXPECT_FALSE(h_.log.Contains("Unknown Parameter [x-amz-lex"));
  // A secret-looking parameter is applied but its value is never logged.
  EXPECT_EQ("s3cr3t-value", details.settings.lex_params["api-secret"]);
  EXPECT_TRUE(h_.log.Contains("Set Parameter [lex.api-secret] to [********]"));
  for (const auto &line : h_.log.Lines()) {
    // The scan is limited to lines from the plugin's own log source; lines from other sources are
    // not judged here.
    if (line.source == "LEX-PLUGIN") {
      EXPECT_EQ(std::string::npos, line.message.find("s3cr3t-value")) << line.message;
    }
  }
}

// A credentials file named by a host channel attribute is the server's own configuration: absolute paths are
// taken as they are, relative ones join the data folder. One named by a request must stay inside the data
// folder, and a request naming one outside fails at once with recognizer-error.
TEST_F(ChannelTest, CredentialsFileTrustFollowsWhereTheNameComesFrom) {
  // Opens the engine alone, because the attributes under test are given when a channel is opened
  // and each host case needs a channel of its own.
  ASSERT_TRUE(h_.OpenEngine("<streaming-recognition/>"));
  struct HostCase {
    const char *file;
    std::string resolved;
  };
  const HostCase host_cases[] = {{"/etc/ovslex/keys.json", "/etc/ovslex/keys.json"},
                                 {"keys/a.json", h_.tree().Path("data/keys/a.json")}};
  for (const HostCase &c : host_cases) {
    SCOPED_TRACE(c.file);
    apr_table_t *attribs = apr_table_make(h_.tree().pool(), 1);
    apr_table_set(attribs, "aws-credentials-file", c.file);
    orv_channel_t *channel = h_.OpenChannel(MRCP_VERSION_2, 8000, attribs);
    ASSERT_NE(nullptr, channel);
    std::string file;
    ASSERT_TRUE(h_.OnWorker([&] { file = h_.Lex(channel)->GetProfile().credentials_file; }));
    EXPECT_EQ(c.resolved, file);
    // No recognition was started on this channel, so there is no conversation to wait for and the
    // close is answered at once.
    EXPECT_TRUE(h_.CloseChannel(channel));
  }
  // Checked before the first request so that the rejections counted further down can only come
  // from requests and not from the host's own settings.
  EXPECT_FALSE(h_.log.Contains("Rejected Credentials File"));

  channel_ = h_.OpenChannel(MRCP_VERSION_2);
  ASSERT_NE(nullptr, channel_);
  struct RequestCase {
    const char *where;  // how the parameter is given
    std::string grammar, headers;
  };
  const RequestCase request_cases[] = {
      {"grammar parameter", std::string(kBotGrammar) + ";aws-credentials-file=/etc/passwd", ""},
      {"vendor-specific", kBotGrammar, "Vendor-Specific-Parameters:aws-credentials-file=../../etc/passwd\n"},
  };
  int id = 1;
  for (const RequestCase &c : request_cases) {
    SCOPED_TRACE(c.where);
    std::string answer = Ask(Recognize(id++, c.grammar, c.headers));
    // Both ways of naming the file lead to the same refusal, whether the path is absolute or
    // climbs out of the folder with "..".
    EXPECT_EQ(404, Status(answer)) << answer;
    EXPECT_EQ(6, Cause(answer)) << answer;
    EXPECT_EQ(0u, h_.lex.GetCounts().conversations);  // no conversation was asked for
  }
  // The log shows the path as the client wrote it, not the resolved one, and once for each refused
  // request.
  EXPECT_EQ(1u, h_.log.Count("Rejected Credentials File Outside Data Folder [/etc/passwd]"));
  EXPECT_EQ(1u, h_.log.Count("Rejected Credentials File Outside Data Folder [../../etc/passwd]"));
  // The refusal belongs to that request only.
  std::string answer = Ask(Recognize(id++, std::string(kBotGrammar) + ";aws-credentials-file=keys/b.json"));
  EXPECT_EQ(200, Status(answer)) << answer;
}

TEST_F(ChannelTest, SensitivityLevelSetsVadMode) {
  struct Case {
    const char *level;
    int mode;
  } cases[] = {{"0.2", 0}, {"0.3", 1}, {"0.5", 2}, {"0.74", 2}, {"0.75", 3}, {"1.0", 3}};
  Open();
  int id = 1;
  for (const Case &c : cases) {
    // Without clearing, a line from an earlier case could satisfy the check: 0.5 and 0.74 both
    // give mode 2.
    h_.log.Clear();
    ASSERT_EQ(200,
              Status(Ask(Recognize(id, kBotGrammar, std::string("Sensitivity-Level:") + c.level + "\n"))));
    EXPECT_TRUE(h_.log.Contains("vad-mode=" + std::to_string(c.mode) + ",")) << c.level;
    ASSERT_EQ(200, Status(Ask(Request("STOP", id + 1, ""))));
    id += 2;
  }
}

TEST_F(ChannelTest, DetectorTimeoutsStayForLaterRequests) {
  Open();
  ASSERT_EQ(200, Status(Ask(Recognize(1, kBotGrammar, "No-Input-Timeout:3210\n"))));
  EXPECT_TRUE(h_.log.Contains("noinput-timeout=3210 ms"));
  ASSERT_EQ(200, Status(Ask(Request("STOP", 2, ""))));
  // The second RECOGNIZE carries no timeout header, and with the log cleared the value 3210 must
  // come from what the detector kept from the first one.
  h_.log.Clear();
  ASSERT_EQ(200, Status(Ask(Recognize(3))));
  EXPECT_TRUE(h_.log.Contains("noinput-timeout=3210 ms"));
  ASSERT_EQ(200, Status(Ask(Request("STOP", 4, ""))));
}

// Each timeout header reaches its own detector setting.
TEST_F(ChannelTest, EachTimeoutHeaderSetsItsOwnDetectorTimeout) {
  Open();
  // A DTMF grammar and a speech grammar are both active so that both detectors write their
  // settings. The six values all differ, so a header that reached the wrong setting would show.
  ASSERT_EQ(200, Status(Ask(Recognize(1, std::string("builtin:dtmf/digits\n") + kBotGrammar,
                                      "No-Input-Timeout:3210\nRecognition-Timeout:12345\n"
                                      "Speech-Complete-Timeout:777\nSpeech-Incomplete-Timeout:1888\n"
                                      "DTMF-Interdigit-Timeout:2345\nDTMF-Term-Timeout:4321\n"))));
  // The comma and space before input-timeout and the space before complete-timeout matter. Without
  // them the texts would also be found inside "noinput-timeout" and "incomplete-timeout", and a
  // mixed-up value could pass.
  for (const char *setting :
       {"noinput-timeout=3210 ms", ", input-timeout=12345 ms", " complete-timeout=777 ms",
        "incomplete-timeout=1888 ms", "interdigit-timeout=2345 ms", "term-timeout=4321 ms"})
    EXPECT_TRUE(h_.log.Contains(setting)) << setting;
  ASSERT_EQ(200, Status(Ask(Request("STOP", 2, ""))));
}

TEST_F(ChannelTest, SecondRecognizeRefusedAndFirstGoesOn) {
  Open();
  ASSERT_EQ(200, Status(Ask(Recognize(1))));
  std::string second = Ask(Recognize(2, "builtin:speech/transcribe?bot-name=Other;alias=x"));
  // The refused request names another bot, so the checks below can tell whether it touched the
  // running recognition: the bot must still be OrderBot, the request still active and the number
  // of conversations still one.
  EXPECT_EQ(402, Status(second)) << second;
  const LEX::RdrManager::RecognitionDetails *record = nullptr;
  std::string bot;
  bool recognizing = false;
  ASSERT_TRUE(h_.OnWorker([&] {
    record = &lex()->GetRecognitionDetails();
    bot = record->settings.bot_name;
    recognizing = lex()->GetRecognizeRequest() != nullptr;
  }));
  EXPECT_EQ("OrderBot", bot);
  EXPECT_TRUE(recognizing);
  EXPECT_EQ(1u, h_.lex.GetCounts().conversations);
  // The first one still completes normally, through its STOP.
  std::string stop = Ask(Request("STOP", 3, ""));
  EXPECT_EQ(200, Status(stop));
  // The answer carries the id of the STOP, 3, and not that of the RECOGNIZE it ended.
  EXPECT_NE(std::string::npos, Lines(stop)[0].find(" 3 200 COMPLETE")) << stop;
}

// ---- START-INPUT-TIMERS, no-input, STOP ----

TEST_F(ChannelTest, NoInputTimerFollowsStartInputTimers) {
  struct Case {
    const char *headers;
    bool send_start_timers;
  } cases[] = {{"", false}, {"Start-Input-Timers:false\n", true}};
  Open();
  int id = 1;
  for (const Case &c : cases) {
    ASSERT_EQ(200,
              Status(Ask(Recognize(id, kBotGrammar, std::string("No-Input-Timeout:300\n") + c.headers))));
    // In the second case the wait of 800 ms is longer than the 300 ms timeout, so an empty result
    // shows that the timer is not running. It starts with START-INPUT-TIMERS, and the completion
    // then comes as in the first case.
    if (c.send_start_timers) {
      // Nothing runs until the client says so.
      EXPECT_EQ("", h_.Next(channel_, 800));
      EXPECT_EQ(200, Status(Ask(Request("START-INPUT-TIMERS", id + 1, ""))));
    }
    std::string complete = h_.Next(channel_, 5000);
    EXPECT_EQ("RECOGNITION-COMPLETE", EventName(complete)) << complete;
    // Cause 2 is the no-input timeout. There is no result to report, so the event has no body and
    // no Content-Type.
    EXPECT_EQ(2, Cause(complete)) << complete;
    EXPECT_EQ("<none>", Header(complete, "Content-Type"));
    id += 2;
  }
  // No START-OF-INPUT for an input that never started.
  EXPECT_FALSE(h_.log.Contains("START-OF-INPUT"));
}

TEST_F(ChannelTest, StopWithoutRecognitionAnsweredAtOnce) {
  Open();
  std::string answer = Ask(Request("STOP", 1, ""));
  EXPECT_EQ(200, Status(answer));
  EXPECT_EQ("<none>", Header(answer, "Completion-Cause"));
}

// ---- Speech input ----

TEST_F(ChannelTest, SpeechRecognitionWithInternalStartOfInput) {
  Open();
  ASSERT_EQ(200, Status(Ask(Recognize(1))));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("I would like a large pizza"), 8000));
  std::string start = h_.Next(channel_, 10000);
  EXPECT_EQ("START-OF-INPUT", EventName(start)) << start;
  EXPECT_EQ("speech", Header(start, "Input-Type"));
  std::string complete = h_.Next(channel_, 15000);
  EXPECT_EQ("RECOGNITION-COMPLETE", EventName(complete)) << complete;
  EXPECT_EQ(0, Cause(complete));
  EXPECT_EQ("application/x-nlsml", Header(complete, "Content-Type"));
  EXPECT_NE(std::string::npos, Body(complete).find("<input>speech</input>")) << complete;
  // Nothing else: one START-OF-INPUT per request.
  EXPECT_EQ("", h_.Next(channel_, 500));
  orv_test::ChannelFakeLex::Counts counts = h_.lex.GetCounts();
  // At 8 kHz with two bytes a sample, one second of audio is 16000 bytes.
  EXPECT_GT(counts.audio_bytes, 8000u);  // more than half a second reached the conversation
  EXPECT_EQ(1u, counts.invokes);
}

TEST_F(ChannelTest, ServiceOriginatedStartOfInputComesWithTheFirstTranscript) {
  Open("start-of-input=\"service-originated\"");
  ChannelLexScript script;
  // Two transcripts are scripted but a single START-OF-INPUT may come: after the completion the
  // channel must stay quiet.
  script.interim = {"i would", "i would like"};
  h_.lex.SetScript(script);
  ASSERT_EQ(200, Status(Ask(Recognize(1))));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("I would like a large pizza"), 8000));
  std::string start = h_.Next(channel_, 10000);
  EXPECT_EQ("START-OF-INPUT", EventName(start)) << start;
  EXPECT_EQ("speech", Header(start, "Input-Type"));
  std::string complete = h_.Next(channel_, 15000);
  EXPECT_EQ("RECOGNITION-COMPLETE", EventName(complete)) << complete;
  EXPECT_EQ(0, Cause(complete));
  EXPECT_EQ("", h_.Next(channel_, 500));
  // The first playback has to be over before the next RECOGNIZE, or the rest of its speech would
  // be heard as input of the second request.
  ASSERT_TRUE(h_.WaitMedia(channel_));

  // Without a transcript the detector's own start of speech sends nothing, and a cancelled request none at
  // completion either.
  script.interim.clear();
  // Keeps the scripted conversation from finishing when the input ends, so the second request
  // stays open until the STOP.
  script.complete_on_input_end = false;
  h_.lex.SetScript(script);
  ASSERT_EQ(200, Status(Ask(Recognize(2))));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("I would like a large pizza"), 8000));
  ASSERT_TRUE(h_.WaitMedia(channel_));
  // The speech has been played in full and the detector has heard it, yet nothing was sent. With
  // internal start of input, the same speech would have produced START-OF-INPUT by now.
  EXPECT_EQ(0u, h_.InboxCount(channel_));
  std::string stop = Ask(Request("STOP", 3, ""));
  EXPECT_EQ(200, Status(stop)) << stop;
  EXPECT_EQ("", h_.Next(channel_, 300));
  EXPECT_GT(h_.lex.GetCounts().chunks, 1u);
}

TEST_F(ChannelTest, ServiceOriginatedSuccessWithoutTranscriptStillSendsStartOfInput) {
  Open("start-of-input=\"service-originated\"");
  ASSERT_EQ(200, Status(Ask(Recognize(1))));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("yes"), 8000));
  // With no transcript on the way, START-OF-INPUT comes only just before the completion. This
  // first wait therefore covers the whole utterance and is the longer of the two.
  std::string start = h_.Next(channel_, 15000);
  EXPECT_EQ("START-OF-INPUT", EventName(start)) << start;
  std::string complete = h_.Next(channel_, 5000);
  EXPECT_EQ("RECOGNITION-COMPLETE", EventName(complete)) << complete;
  EXPECT_EQ(0, Cause(complete));
}

// A completion that comes before any transcript still announces the input first when it carries what was
// said (or that it was heard and not matched); a completion without input does not.
TEST_F(ChannelTest, ServiceOriginatedStartOfInputPrecedesALateCompletion) {
  struct Case {
    mrcp_recog_completion_cause_e cause;
    bool start_of_input;
  } cases[] = {
      {RECOGNIZER_COMPLETION_CAUSE_SUCCESS, true},
      {RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, true},
      {RECOGNIZER_COMPLETION_CAUSE_HOTWORD_MAXTIME, true},
      {RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME, true},
      {RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT, false},
      {RECOGNIZER_COMPLETION_CAUSE_ERROR, false},
  };
  Open("start-of-input=\"service-originated\"");
  ChannelLexScript script;
  // The script must not complete the request by itself, because the test ends each one with a
  // cause of its own choosing.
  script.complete_on_input_end = false;
  h_.lex.SetScript(script);
  int id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cause);
    ASSERT_EQ(200, Status(Ask(Recognize(id++))));
    // Completes the recognition directly on the worker, without any speech, so the cause alone
    // decides whether START-OF-INPUT goes out first.
    ASSERT_TRUE(h_.OnWorker([&] { lex()->CompleteRecognition(c.cause, "", ""); }));
    if (c.start_of_input) {
      std::string start = h_.Next(channel_, 5000);
      EXPECT_EQ("START-OF-INPUT", EventName(start)) << start;
      EXPECT_EQ("speech", Header(start, "Input-Type"));
    }
    // For the causes without input this is the first message after the response, so an unwanted
    // START-OF-INPUT would be read here and fail the name check.
    std::string complete = h_.Next(channel_, 5000);
    EXPECT_EQ("RECOGNITION-COMPLETE", EventName(complete)) << complete;
    EXPECT_EQ(static_cast<int>(c.cause), Cause(complete)) << complete;
    EXPECT_EQ("", h_.Next(channel_, 300));
  }
}

// The configured separator splits the parameters of a builtin URI, in RECOGNIZE and DEFINE-GRAMMAR lists.
TEST_F(ChannelTest, ConfiguredGrammarParamSeparatorSplitsBuiltinParameters) {
  Open("grammar-param-separator=\"|\"");
  ChannelLexScript script;
  script.complete_on_input_end = false;
  h_.lex.SetScript(script);
  // The defined grammar uses a bot and alias of its own, so the session:g1 case cannot pass on
  // values left by the case before it. If the separator were not applied, "B|alias=A" would be a
  // single value and no alias would be found.
  ASSERT_EQ(200, Status(Ask(Request("DEFINE-GRAMMAR", 1, "Content-Type:text/uri-list\nContent-Id:g1\n",
                                    "builtin:speech/transcribe?bot-name=DefinedBot|alias=DefinedAlias"))));
  struct Case {
    const char *grammar;
    const char *bot;
    const char *alias;
  } cases[] = {
      {"builtin:speech/transcribe?bot-name=B|alias=A", "B", "A"},
      {"session:g1", "DefinedBot", "DefinedAlias"},
  };
  int id = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.grammar);
    std::string answer = Ask(Recognize(id++, c.grammar));
    ASSERT_EQ(200, Status(answer)) << answer;
    std::string bot, alias;
    ASSERT_TRUE(h_.OnWorker([&] {
      bot = lex()->GetRecognitionDetails().settings.bot_name;
      alias = lex()->GetRecognitionDetails().settings.alias;
    }));
    EXPECT_EQ(c.bot, bot);
    EXPECT_EQ(c.alias, alias);
    ASSERT_EQ(200, Status(Ask(Request("STOP", id++, ""))));
  }
}

TEST_F(ChannelTest, PhraseMatching) {
  // "yes" is a whole phrase but also the start of "yes please", so it is logged as [yes...] and
  // the input goes on. "yes please" cannot grow into a longer phrase, so it is logged in full and
  // stops the input. The capitals match neither phrase.
  struct Case {
    std::vector<std::string> interim;
    bool stopped;  // the channel stopped the input on a complete match
  } cases[] = {
      {{"yes"}, false},               // "yes please" is longer: go on
      {{"yes", "yes please"}, true},  //
      {{"YES PLEASE"}, false},        // case matters
  };
  Open();
  int id = 1;
  for (const Case &c : cases) {
    h_.log.Clear();
    ChannelLexScript script;
    script.interim = c.interim;
    h_.lex.SetScript(script);
    // Each case defines the context again under the same id, so the second and third definitions
    // go over one that already exists.
    ASSERT_EQ(
        200,
        Status(Ask(Request("DEFINE-GRAMMAR", id, "Content-Type:application/xml\nContent-Id:yn\n",
                           "<speech-context scope='strict'><phrase>yes</phrase><phrase>yes please</phrase>"
                           "</speech-context>"))));
    // A speech context has no parameter list as a builtin URI has, so the bot name and alias come
    // from the vendor-specific parameters.
    std::string answer =
        Ask(Recognize(id + 1, "session:yn", "Vendor-Specific-Parameters:bot-name=B;alias=A\n"));
    ASSERT_EQ(200, Status(answer)) << answer;
    // The sentence goes on well past the phrase, so the transcripts can arrive while audio is
    // still flowing and there is input left to stop.
    ASSERT_TRUE(
        h_.PlaySpeech(channel_, Speech("yes please, I would like a very large pizza with olives"), 8000));
    // Skips messages until the completion, because START-OF-INPUT comes before it and is not what
    // this test checks.
    std::string complete = h_.NextContaining(channel_, "RECOGNITION-COMPLETE");
    ASSERT_FALSE(complete.empty());
    EXPECT_EQ(0, Cause(complete));
    std::string suffix = " <" + std::string(lex()->GetId()) + "@lex>";
    EXPECT_EQ(c.stopped ? 1u : 0u, h_.log.Count("Phrase Matched [yes please]" + suffix));
    // Expected in the first two cases, whose first transcript is "yes"; in the second case both
    // the partial and the full match are logged.
    EXPECT_EQ(c.interim[0] == "yes" ? 1u : 0u, h_.log.Count("Phrase Matched [yes...]" + suffix));
    EXPECT_EQ(c.stopped ? 1u : 0u, h_.log.Count("Stop Input" + suffix));
    ASSERT_TRUE(h_.WaitMedia(channel_));
    id += 2;
  }
}

TEST_F(ChannelTest, InterResultTimeoutStopsTheInput) {
  Open();
  ChannelLexScript script;
  script.interim = {"i", "i would"};
  script.complete_on_input_end = false;
  h_.lex.SetScript(script);
  // The played speech ends in 1500 ms of silence. Raising both speech timeouts to 5000 ms keeps
  // that silence from ending the input, so the 300 ms inter-result timer is left to do it.
  ASSERT_EQ(200, Status(Ask(Recognize(1, std::string(kBotGrammar) + ";inter-result-timeout=300",
                                      "Speech-Complete-Timeout:5000\n"
                                      "Speech-Incomplete-Timeout:5000\n"))));
  ASSERT_TRUE(
      h_.PlaySpeech(channel_, Speech("I would like a large pizza with olives and cheese please"), 8000));
  std::string complete = h_.NextContaining(channel_, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(0, Cause(complete));
  std::string suffix = " <" + std::string(lex()->GetId()) + "@lex>";
  // Each of the two transcripts starts the timer again, so it is started twice but elapses once,
  // after the last one.
  EXPECT_EQ(2u, h_.log.Count("Start Inter-result Timer [300 ms]" + suffix));
  EXPECT_EQ(1u, h_.log.Count("Inter-result Timeout Elapsed" + suffix));
  int64_t timeout = -1;
  bool stop_requested = false;
  ASSERT_TRUE(h_.OnWorker([&] {
    timeout = lex()->GetRecognitionDetails().settings.inter_result_timeout;
    stop_requested = lex()->GetRecognitionDetails().input_stop_requested;
  }));
  // Once the timer has fired, the record holds 0 in place of the requested 300.
  EXPECT_EQ(0, timeout);
  EXPECT_TRUE(stop_requested);
}

TEST_F(ChannelTest, StopDuringRecognitionAnsweredAtCompletionWithWaveformUri) {
  Open("", "", /*archives=*/true);
  ChannelLexScript script;
  // Without this the recognition could complete by itself before the STOP, and its
  // RECOGNITION-COMPLETE would be read as the answer to the STOP.
  script.complete_on_input_end = false;
  h_.lex.SetScript(script);
  ASSERT_EQ(200, Status(Ask(Recognize(1, kBotGrammar, "Save-Waveform:true\n"))));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("I would like a large pizza"), 8000));
  std::string start = h_.Next(channel_, 10000);
  // The event has to be read here, since the Ask() below takes the next message as the answer to
  // the STOP.
  ASSERT_EQ("START-OF-INPUT", EventName(start)) << start;
  ASSERT_TRUE(h_.WaitMedia(channel_));
  std::string stop = Ask(Request("STOP", 2, ""));
  EXPECT_EQ(200, Status(stop)) << stop;
  EXPECT_NE(std::string::npos, Lines(stop)[0].find(" 2 200 COMPLETE")) << stop;
  std::string uri = Header(stop, "Waveform-URI");
  // Version 2 puts the URI in angle brackets, with size and duration after it. A position of 0
  // means that the value starts with this text.
  EXPECT_EQ(0u, uri.find("<http://example.test/utt/ovslex-")) << uri;
  EXPECT_NE(std::string::npos, uri.find(">;size=")) << uri;
  EXPECT_NE(std::string::npos, uri.find(";duration=")) << uri;
  // No RECOGNITION-COMPLETE follows.
  EXPECT_EQ("", h_.Next(channel_, 800));
  // The record tells a stopped recognition from one that ended by itself.
  std::string record = h_.tree().Read("var/rdr/ovslex-" + std::string(lex()->GetId()) + "-1.json");
  EXPECT_NE(std::string::npos, record.find("\"completion-cause\": \"cancelled\",")) << record;
}

TEST_F(ChannelTest, WaveformUriAndDetailsRecordPerRecognition) {
  Open("", "", /*archives=*/true);
  const int kRequests = 2;
  for (int i = 0; i < kRequests; ++i) {
    // The ids 10 and 11 give each recognition its own file name, so the second record does not
    // replace the first and both can be read at the end.
    ASSERT_EQ(200, Status(Ask(Recognize(10 + i, kBotGrammar, "Save-Waveform:true\n"))));
    ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("yes"), 8000));
    std::string complete = h_.NextContaining(channel_, "RECOGNITION-COMPLETE");
    ASSERT_FALSE(complete.empty());
    std::string uri = Header(complete, "Waveform-URI");
    // <URI>;size=N;duration=D with N bytes of 8 kHz 16-bit audio lasting D ms.
    unsigned long size = 0, duration = 0;
    size_t gt = uri.find('>');
    ASSERT_NE(std::string::npos, gt) << uri;
    ASSERT_EQ(2, std::sscanf(uri.c_str() + gt, ">;size=%lu;duration=%lu", &size, &duration)) << uri;
    EXPECT_GT(size, 0u);
    // At 8000 samples a second and two bytes a sample, one millisecond is 16 bytes, so 1500 ms
    // would be 24000 bytes. The size therefore counts the audio alone, without the header of the
    // WAV file.
    EXPECT_EQ(size, duration * 16) << uri;
    std::string name = uri.substr(uri.rfind('/') + 1, gt - uri.rfind('/') - 1);
    std::ifstream wav(h_.tree().Path("var/utt/" + name), std::ios::binary);
    EXPECT_TRUE(wav.good()) << name;
    ASSERT_TRUE(h_.WaitMedia(channel_));
  }
  // One details record per recognition, each naming its request.
  for (int i = 0; i < kRequests; ++i) {
    std::string record = h_.tree().Read("var/rdr/ovslex-" + std::string(lex()->GetId()) + "-" +
                                        std::to_string(10 + i) + ".json");
    EXPECT_NE("<missing>", record) << i;
    EXPECT_NE(std::string::npos, record.find("OrderBot")) << record;
  }
}

TEST_F(ChannelTest, WaveformUriWithoutSaveWaveformHeaderIsNotSent) {
  Open("", "", /*archives=*/true);
  // Archives are switched on, but this request does not carry Save-Waveform. The completion must
  // then come without the header.
  ASSERT_EQ(200, Status(Ask(Recognize(1))));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("yes"), 8000));
  std::string complete = h_.NextContaining(channel_, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ("<none>", Header(complete, "Waveform-URI"));
}

TEST_F(ChannelTest, MrcpV1WaveformUrlIsTheBareUri) {
  Open("", "", /*archives=*/true, MRCP_VERSION_1);
  ASSERT_TRUE(h_.Send(channel_, Request("RECOGNIZE", 1, std::string(kUriList) + "Save-Waveform:true\n",
                                        kBotGrammar, MRCP_VERSION_1)));
  ASSERT_EQ(200, Status(h_.Next(channel_)));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("yes"), 8000));
  std::string complete = h_.NextContaining(channel_, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  // Version 1 names the header Waveform-URL and gives the address alone, so brackets or a
  // semicolon in the value mean that the version 2 form was used.
  std::string url = Header(complete, "Waveform-URL");
  EXPECT_EQ(0u, url.find("http://example.test/utt/ovslex-")) << complete;
  EXPECT_EQ(std::string::npos, url.find_first_of("<>;")) << url;
}

// ---- DTMF ----

TEST_F(ChannelTest, DtmfInputStartsInputWhateverTheStartOfInputSetting) {
  for (const char *attrs : {"", "start-of-input=\"service-originated\""}) {
    // The setting is an attribute of the engine's configuration, so each round needs an engine of
    // its own and uses a local harness instead of the fixture's.
    ChannelHarness h;
    ASSERT_TRUE(h.OpenEngine(std::string("<streaming-recognition ") + attrs + "/>"));
    orv_channel_t *channel = h.OpenChannel();
    ASSERT_NE(nullptr, channel);
    ASSERT_TRUE(h.Send(
        channel, Request("RECOGNIZE", 1, "Content-Type:text/uri-list\n",
                         "builtin:dtmf/digits?length=3\nbuiltin:speech/transcribe?bot-name=B;alias=A")));
    ASSERT_EQ(200, Status(h.Next(channel)));
    ASSERT_TRUE(h.PlayScript(channel, "silence:200 dtmf:123:80 silence:500"));
    std::string start = h.Next(channel, 10000);
    EXPECT_EQ("START-OF-INPUT", EventName(start)) << attrs << start;
    EXPECT_EQ("dtmf", Header(start, "Input-Type")) << attrs;
    std::string complete = h.Next(channel, 10000);
    EXPECT_EQ("RECOGNITION-COMPLETE", EventName(complete)) << complete;
    EXPECT_EQ(0, Cause(complete));
    // The grammar's length is 3, so the third digit completes the input, and the result has to
    // hold all three.
    EXPECT_NE(std::string::npos, Body(complete).find("<input>123</input>")) << complete;
    EXPECT_TRUE(h.log.Contains("Store DTMF Digit [3]"));
  }
}

TEST_F(ChannelTest, MrcpV1EventsCarryNoInputType) {
  ASSERT_TRUE(h_.OpenEngine("<streaming-recognition/>"));
  channel_ = h_.OpenChannel(MRCP_VERSION_1);
  ASSERT_NE(nullptr, channel_);
  ASSERT_TRUE(h_.Send(
      channel_, Request("RECOGNIZE", 1, kUriList,
                        "builtin:dtmf/d\nbuiltin:speech/transcribe?bot-name=B;alias=A", MRCP_VERSION_1)));
  ASSERT_EQ(200, Status(h_.Next(channel_)));
  ASSERT_TRUE(h_.PlayScript(channel_, "silence:200 dtmf:12:80 silence:200"));
  std::string start = h_.Next(channel_, 10000);
  // Version 1 calls the event START-OF-SPEECH even when the input was DTMF, and it has no
  // Input-Type header to tell the two apart.
  EXPECT_EQ("START-OF-SPEECH", EventName(start)) << start;
  EXPECT_EQ("<none>", Header(start, "Input-Type"));
}

// ---- Conversations ----

TEST_F(ChannelTest, ConversationReusedWhileIdentityStaysAndRestartedWhenItChanges) {
  Open();
  // A conversation belongs to a bot, alias, session and language. The second step repeats the
  // first and reuses its conversation. The following three change the alias, the language and the
  // session id in turn, and each change needs a new conversation, which makes four for five
  // requests.
  struct Step {
    const char *grammar;
    size_t conversations;  // made so far, after the request's completion
    bool restart;          // the old conversation had to wind down first
  } steps[] = {
      {"builtin:speech/transcribe?bot-name=B;alias=A", 1, false},
      {"builtin:speech/transcribe?bot-name=B;alias=A", 1, false},
      {"builtin:speech/transcribe?bot-name=B;alias=Z", 2, true},
      {"builtin:speech/transcribe?bot-name=B;alias=Z;language=fr-FR", 3, true},
      {"builtin:speech/transcribe?bot-name=B;alias=Z;language=fr-FR;session-id=other", 4, true},
  };
  int id = 1;
  for (const Step &s : steps) {
    h_.log.Clear();
    // No speech is played, so the short no-input timeout ends each request by itself, with cause
    // 2.
    std::string answer = Ask(Recognize(id, s.grammar, "No-Input-Timeout:200\n"));
    ASSERT_EQ(200, Status(answer)) << answer;
    if (s.restart) {
      EXPECT_TRUE(h_.log.Contains("Close Existing Conversation"));
      // Nothing is invoked until the old conversation has finished.
      size_t invokes = h_.lex.GetCounts().invokes;
      bool pending = false;
      ASSERT_TRUE(h_.OnWorker([&] { pending = lex()->IsRestartPending(); }));
      EXPECT_TRUE(pending);
      // The scripted conversation winds down only when told to, which holds the restart in its
      // pending state long enough to look at it. Once it finishes, the request that was waiting is
      // invoked, and the count rises by one.
      h_.lex.FinishWindDown(h_.engine());
      ASSERT_TRUE(h_.OnWorker([&] { pending = lex()->IsRestartPending(); }));
      EXPECT_FALSE(pending);
      EXPECT_EQ(invokes + 1, h_.lex.GetCounts().invokes);
    }
    std::string complete = h_.Next(channel_, 5000);
    EXPECT_EQ(2, Cause(complete)) << complete;
    EXPECT_EQ(s.conversations, h_.lex.GetCounts().conversations) << s.grammar;
    id += 1;
  }
  std::string channel_id = lex()->GetId();
  // The session part is the channel's id unless the request names a session, as the last step
  // does.
  EXPECT_EQ((std::vector<std::string>{"B/A/" + channel_id + "/en-US", "B/Z/" + channel_id + "/en-US",
                                      "B/Z/" + channel_id + "/fr-FR", "B/Z/other/fr-FR"}),
            h_.lex.Identities());
}

TEST_F(ChannelTest, RequestEndsWhileRestartIsPending) {
  Open();
  ASSERT_EQ(
      200,
      Status(Ask(Recognize(1, "builtin:speech/transcribe?bot-name=B;alias=A", "No-Input-Timeout:200\n"))));
  // This first recognition has to be over, with its conversation still open, so that a request
  // with another alias finds an old conversation to close.
  ASSERT_EQ(2, Cause(h_.Next(channel_, 5000)));
  struct Case {
    const char *name;
    bool stop;  // end with STOP, else with the no-input timer
  } cases[] = {{"stop", true}, {"no-input", false}};
  int id = 2;
  const char *aliases[] = {"X", "Y"};
  int n = 0;
  for (const Case &c : cases) {
    // Each case uses an alias not used before, so the request cannot simply go on with the
    // existing conversation.
    std::string grammar = std::string("builtin:speech/transcribe?bot-name=B;alias=") + aliases[n++];
    ASSERT_EQ(200, Status(Ask(Recognize(id, grammar, "No-Input-Timeout:300\n"))));
    if (c.stop) {
      std::string stop = Ask(Request("STOP", id + 1, ""));
      EXPECT_EQ(200, Status(stop)) << c.name;
      EXPECT_NE(std::string::npos, Lines(stop)[0].find(std::to_string(id + 1) + " 200 COMPLETE")) << stop;
    } else {
      std::string complete = h_.Next(channel_, 5000);
      EXPECT_EQ("RECOGNITION-COMPLETE", EventName(complete)) << c.name << complete;
      EXPECT_EQ(2, Cause(complete));
    }
    // The old conversation finishes later; no new one is started for a request that is over.
    size_t invokes = h_.lex.GetCounts().invokes;
    h_.lex.FinishWindDown(h_.engine());
    bool pending = true;
    ASSERT_TRUE(h_.OnWorker([&] { pending = lex()->IsRestartPending(); }));
    EXPECT_FALSE(pending);
    // The request ended before the old conversation did. Invoking it now would start a
    // conversation that nobody waits for, so the count must stay as it was and no message may
    // follow.
    EXPECT_EQ(invokes, h_.lex.GetCounts().invokes) << c.name;
    EXPECT_EQ("", h_.Next(channel_, 300));
    id += 2;
  }
}

// ---- Close ----

TEST_F(ChannelTest, CloseDeferredWhileConversationWindsDown) {
  Open();
  ASSERT_EQ(200, Status(Ask(Recognize(1, kBotGrammar, "No-Input-Timeout:200\n"))));
  // The recognition is complete, but its conversation stays open for reuse. That open conversation
  // is what the close has to wait for.
  ASSERT_EQ(2, Cause(h_.Next(channel_, 5000)));
  const std::string suffix = " <" + std::string(lex()->GetId()) + "@lex>";
  unsigned before = 0;
  ASSERT_TRUE(h_.OnWorker([&] { before = h_.engine()->GetCurrentChannels(); }));
  // The close is not answered while the conversation winds down.
  EXPECT_FALSE(h_.CloseChannel(channel_, 500));
  EXPECT_EQ(1u, h_.log.Count("Close" + suffix));
  EXPECT_EQ(0u, h_.log.Count("Send Close Response" + suffix));
  EXPECT_EQ(0u, h_.Counters().channel_close_completes);
  h_.lex.FinishWindDown(h_.engine());
  unsigned after = 0;
  h_.WaitCloseCompletes(1);
  EXPECT_EQ(1u, h_.Counters().channel_close_completes);
  EXPECT_EQ(1u, h_.log.Count("Send Close Response" + suffix));
  ASSERT_TRUE(h_.OnWorker([&] { after = h_.engine()->GetCurrentChannels(); }));
  // The engine's count of channels drops by one only when the answered close is through, so it is
  // read after the wait and not before.
  EXPECT_EQ(before - 1, after);
}

TEST_F(ChannelTest, CloseWithoutConversationAnsweredAtOnce) {
  Open();
  unsigned before = 0, after = 0;
  ASSERT_TRUE(h_.OnWorker([&] { before = h_.engine()->GetCurrentChannels(); }));
  EXPECT_TRUE(h_.CloseChannel(channel_));
  ASSERT_TRUE(h_.OnWorker([&] { after = h_.engine()->GetCurrentChannels(); }));
  EXPECT_EQ(before - 1, after);
  // With no conversation open there is nothing to wind down, so the answer comes within the call
  // itself, and no other callback may have reached the host.
  EXPECT_EQ(0u, h_.Counters().unexpected);
}

TEST_F(ChannelTest, CloseDuringSpeechFreesEverything) {
  // Audio still flowing and chunks parked: ASan/LSan and TSan watch this one.
  Open();
  ChannelLexScript script;
  script.complete_on_input_end = false;
  h_.lex.SetScript(script);
  ASSERT_EQ(200, Status(Ask(Recognize(1))));
  ASSERT_TRUE(h_.PlaySpeech(channel_, Speech("I would like a large pizza with olives"), 8000));
  ASSERT_EQ("START-OF-INPUT", EventName(h_.Next(channel_, 10000)));
  // The conversation is still open and was not told to finish, so the close has to stay unanswered
  // until FinishWindDown() runs.
  EXPECT_FALSE(h_.CloseChannel(channel_, 300));
  h_.lex.FinishWindDown(h_.engine());
  h_.WaitCloseCompletes(1);
  EXPECT_EQ(1u, h_.Counters().channel_close_completes);
  // The request never completed: no RECOGNITION-COMPLETE after the close.
  EXPECT_EQ("", h_.Next(channel_, 300));
}

TEST_F(ChannelTest, FramesDuringCloseNeverReachADestroyedDetector) {
  // A host that keeps writing frames while the close runs: TSan and ASan watch the detector.
  Open();
  ASSERT_EQ(200, Status(Ask(Recognize(1))));
  // Taken once before the writer starts, so that the thread calls the plugin's channel directly
  // while the host side of it is being closed.
  LEX::Channel *channel = lex();
  std::vector<int16_t> samples = Speech("I would like a large pizza");
  std::atomic<bool> stop{false};
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    mpf_frame_t frame{};
    frame.type = MEDIA_FRAME_TYPE_AUDIO;
    // Each frame is 80 samples or 160 bytes, which is 10 ms at 8 kHz. The remainder keeps the
    // start below size minus 80, so a whole frame always fits and the speech repeats until the
    // test stops it. The sample must be longer than one frame.
    for (size_t at = 0; !stop.load(); at = (at + 80) % (samples.size() - 80)) {
      frame.codec_frame.buffer = &samples[at];
      frame.codec_frame.size = 160;
      channel->Write(&frame);
      written.fetch_add(1);
    }
  });
  while (written.load() < 200) std::this_thread::yield();
  // The detector goes at once; the answer waits for the conversation to wind down.
  EXPECT_FALSE(h_.CloseChannel(channel_, 300));
  h_.lex.FinishWindDown(h_.engine());
  h_.WaitCloseCompletes(1);
  EXPECT_EQ(1u, h_.Counters().channel_close_completes);
  // Another 200 frames after the answered close make sure that writes really happened once the
  // detector was gone, and not just while it was going.
  size_t at_close = written.load();
  while (written.load() < at_close + 200) std::this_thread::yield();
  stop.store(true);
  // The thread uses the samples, the flags and the channel by reference, so it must have ended
  // before these locals go out of scope.
  writer.join();
  // Starts as a value that is not null and is never dereferenced, so the null below can only come
  // from the channel.
  mpf_sdi_detector_t *detector = reinterpret_cast<mpf_sdi_detector_t *>(1);
  ASSERT_TRUE(h_.OnWorker([&] { detector = channel->GetDetector(); }));
  EXPECT_EQ(nullptr, detector);
}

// ---- The method framework's defaults and the V1 placeholder ----

class TestMethod : public LEX::MethodBase {
 public:
  TestMethod(LEX::Channel *channel, LEX::StubBase *stub) : MethodBase(channel, stub) {}
  bool Invoke() override {
    // Marks the context as active and does nothing else. The base class looks at this state before
    // it cancels on a stop or a no-input, so the test can switch that behaviour on and off.
    context_active_ = true;
    return true;
  }
  void Clear() override { ClearContext(); }
  bool Cancel() override {
    // Counting instead of cancelling shows whether the base class made the call, and how often.
    ++cancels;
    return true;
  }
  const std::string &GetName() const override {
    static const std::string name = "Test";
    return name;
  }
  int cancels = 0;
};

TEST_F(ChannelTest, MethodDefaults) {
  Open();
  ASSERT_TRUE(h_.OnWorker([&] {
    LEX::Channel *channel = lex();
    TestMethod method(channel, channel->GetV2Stub().get());
    // Stop and no-input cancel only while a context exists.
    EXPECT_FALSE(method.ProcessStop());
    EXPECT_FALSE(method.ProcessNoInput());
    EXPECT_EQ(0, method.cancels);
    method.Invoke();
    EXPECT_TRUE(method.ProcessStop());
    EXPECT_TRUE(method.ProcessNoInput());
    // One cancel for the stop and one for the no-input; the two calls made before Invoke() added
    // none.
    EXPECT_EQ(2, method.cancels);
    EXPECT_FALSE(method.ProcessStartTimers());
    EXPECT_FALSE(method.ProcessStartOfSpeechInput());

    // Single digits are appended to the channel's buffer and give "12#". A complete DTMF input
    // replaces the buffer, so "987" stands alone afterwards. The buffer belongs to the channel and
    // not to the method, so it is emptied before the test goes on.
    for (char digit : {'1', '2', '#'}) method.ProcessDtmfDigit(digit);
    EXPECT_EQ("12#", channel->GetDtmfDigits());
    method.ProcessDtmfInput("987", true);
    EXPECT_EQ("987", channel->GetDtmfDigits());
    channel->GetDtmfDigits().clear();

    // A parked chunk belongs to the list; an empty last chunk parks nothing but ends the input.
    LEX::DataChunk chunk;
    chunk.data = static_cast<uint8_t *>(std::malloc(4));
    chunk.size = 4;
    uint8_t *buffer = chunk.data;
    channel->GetRecognitionDetails().input_complete = false;
    EXPECT_TRUE(method.ProcessSpeechInput(chunk, false));
    // Ownership moves with the call: the caller's pointer is cleared, and the list holds the same
    // buffer, not a copy. The caller must not free it afterwards.
    EXPECT_EQ(nullptr, chunk.data);
    ASSERT_EQ(1u, channel->GetSpeechChunks().size());
    EXPECT_EQ(buffer, channel->GetSpeechChunks().front().data);
    LEX::DataChunk empty;
    // The flag for the last chunk counts even when the chunk holds no data: the input is marked
    // complete while the list keeps its single entry.
    EXPECT_TRUE(method.ProcessSpeechInput(empty, true));
    EXPECT_EQ(1u, channel->GetSpeechChunks().size());
    EXPECT_TRUE(channel->GetRecognitionDetails().input_complete);
    // The buffers are freed one by one before the list is emptied, because from here on nothing
    // else would release what was parked.
    for (LEX::DataChunk &parked : channel->GetSpeechChunks()) parked.Free();
    channel->GetSpeechChunks().clear();
    method.Clear();
    EXPECT_FALSE(method.IsContextActive());
  }));
}

TEST_F(ChannelTest, V1Placeholder) {
  Open();
  ASSERT_TRUE(h_.OnWorker([&] {
    LEX::Channel *channel = lex();
    ASSERT_TRUE(channel->GetV1Stub());
    EXPECT_TRUE(channel->GetV1Stub()->CreateStub());
    std::shared_ptr<LEX::APIV1::RecognizeMethod> method = channel->GetV1Stub()->CreateRecognizeMethod();
    EXPECT_EQ("Recognize", method->GetName());
    EXPECT_FALSE(method->Cancel());  // no context yet
    EXPECT_TRUE(method->Invoke());
    // The context from the first call is still there, so a second Invoke() is refused until
    // Clear() has run, as the end of the test shows.
    EXPECT_FALSE(method->Invoke());  // a second one without Clear()
    EXPECT_TRUE(method->Cancel());
    // Unlike the base class, this method returns false for a stop and a no-input even after it has
    // been invoked.
    EXPECT_FALSE(method->ProcessStop());
    EXPECT_FALSE(method->ProcessNoInput());
    EXPECT_FALSE(method->ProcessStartOfSpeechInput());  // no active grammar
    method->ProcessDtmfDigit('5');
    // The digit is not kept either, whereas the base class appends it to the channel's buffer.
    EXPECT_EQ("", channel->GetDtmfDigits());
    LEX::RdrManager::RecognitionDetails &details = channel->GetRecognitionDetails();
    details.end_of_input_sent = false;
    details.audio_bytes_sent = 0;
    LEX::DataChunk chunk;
    // Only the size is set and there is no data: the method adds the size to the count of bytes
    // sent.
    chunk.size = 320;
    EXPECT_TRUE(method->SendInput(chunk));
    EXPECT_EQ(320u, details.audio_bytes_sent);
    EXPECT_TRUE(method->ProcessDtmfInput("5", true));
    // DTMF input flagged as last ends the input as a whole. After that, further audio and a second
    // end of input are both refused.
    EXPECT_TRUE(details.end_of_input_sent);
    EXPECT_FALSE(method->SendInput(chunk));
    EXPECT_FALSE(method->SendInputComplete());
    method->Clear();
    // Clear() drops the context, so the same object can be invoked again.
    EXPECT_TRUE(method->Invoke());
    method->Clear();
  }));
}

}  // namespace
