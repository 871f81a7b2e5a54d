// The recognizer requests that RFC 6787 prints (DEFINE-GRAMMAR, RECOGNIZE, STOP, START-INPUT-TIMERS) sent to
// the plug-in through the host layer, and its answers held against the RFC's printed responses and events.
// Lex is played by the harness's scripted conversation; the bot, which the RFC's grammars cannot name, is
// given to each grammar as meta parameters.
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChannelHarness.h"
#include "support/Rfc6787Examples.h"
#include "support/SpeechAudio.h"

namespace {

using orv_test::ChannelHarness;
using orv_test::Rfc6787Corrected;
using orv_test::Rfc6787Read;

constexpr char kChannelId[] = "32AECB23433801";  // the RFC's examples' session
constexpr char kBotMetas[] =
    "\r\n<meta name=\"bot-name\" content=\"OrderBot\"/>\r\n<meta name=\"alias\" content=\"live\"/>";

// The text with the bot named in every SRGS grammar of its body.
std::string WithBot(std::string text) {
  for (size_t at = text.find("<grammar"); at != std::string::npos; at = text.find("<grammar", at + 1)) {
    const size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    text.insert(end + 1, kBotMetas);
  }
  return text;
}

// A request of the RFC as a client would send it to this channel, with the bot named.
std::string ClientRequest(const std::string &file) {
  return Rfc6787Corrected(WithBot(Rfc6787Read(file)));
}

std::vector<std::string> StartWords(const std::string &text) {
  std::istringstream line(text.substr(0, text.find("\r\n")));
  std::vector<std::string> words;
  for (std::string w; line >> w;) words.push_back(w);
  return words;
}

// A header's value, or "<none>".
std::string Header(const std::string &text, const std::string &name) {
  std::istringstream lines(text.substr(0, text.find("\r\n\r\n")));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t start = line.find_first_not_of(' ', name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "<none>";
}

// The status code of a response, 0 for anything else.
int Status(const std::string &text) {
  std::vector<std::string> words = StartWords(text);
  if (words.size() != 5 || words[2].find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(words[3].c_str());
}

// What a client acts on: the start line past the message-length (request id, status and state of a
// response; event name, request id and state of an event), the channel, and the completion cause (an event
// must carry the RFC's; a successful response may leave it out).
void ExpectAnswerLike(const std::string &answer, const std::string &rfc_file) {
  SCOPED_TRACE(rfc_file);
  const std::string expected = Rfc6787Corrected(Rfc6787Read(rfc_file));  // the verifier's becomes ours
  ASSERT_FALSE(answer.empty()) << "no answer";
  std::vector<std::string> got = StartWords(answer);
  std::vector<std::string> want = StartWords(expected);
  ASSERT_EQ(want.size(), got.size()) << answer;
  for (size_t i = 2; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << answer;
  EXPECT_EQ(Header(expected, "Channel-Identifier"), Header(answer, "Channel-Identifier"));
  const bool event = want.size() > 2 && want[2].find_first_not_of("0123456789") != std::string::npos;
  std::string cause = Header(answer, "Completion-Cause");
  std::string rfc_cause = Header(expected, "Completion-Cause");
  if (event || cause != "<none>") {
    EXPECT_EQ(rfc_cause.substr(0, 3), cause.substr(0, 3)) << answer;
  }
  if (event && Header(expected, "Content-Type") != "<none>") {
    EXPECT_EQ(Header(expected, "Content-Type"), Header(answer, "Content-Type")) << answer;
  }
}

class Rfc6787Channel : public ::testing::Test {
 protected:
  void Open() {
    ASSERT_TRUE(h_.OpenEngine("<streaming-recognition/>"));
    channel_ = h_.OpenChannel(MRCP_VERSION_2, 8000, nullptr, kChannelId);
    ASSERT_NE(nullptr, channel_);
  }
  std::string Ask(const std::string &text) {
    if (!h_.Send(channel_, text)) return "";
    return h_.Next(channel_);
  }
  bool Defined(const std::string &id) {
    bool found = false;
    EXPECT_TRUE(h_.OnWorker([&] { found = h_.Lex(channel_)->GetGrammars().count(id) != 0; }));
    return found;
  }

  ChannelHarness h_;
  orv_channel_t *channel_ = nullptr;
};

// ---- Session grammars named by a Content-ID in angle brackets (no RFC files needed) ----

TEST_F(Rfc6787Channel, SessionGrammarIdMeetsItsContentIdWithOrWithoutBrackets) {
  struct Case {
    const char *content_id;  // as DEFINE-GRAMMAR sends it
    const char *session;     // as RECOGNIZE names it
    const char *stored;
  } cases[] = {
      {"<g1@form-level.store>", "g1@form-level.store", "g1@form-level.store"},  // the RFC's spellings
      {"g2@form-level.store", "g2@form-level.store", "g2@form-level.store"},
      {"<g3@form-level.store>", "<g3@form-level.store>", "g3@form-level.store"},
  };
  const std::string grammar = "builtin:speech/transcribe?bot-name=OrderBot;alias=live";
  Open();
  int id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content_id);
    std::string answer = Ask("MRCP/2.0 ... DEFINE-GRAMMAR " + std::to_string(id++) +
                             "\nContent-Type:text/uri-list\nContent-ID:" + c.content_id +
                             "\nContent-Length:" + std::to_string(grammar.size()) + "\n\n" + grammar);
    ASSERT_EQ(200, Status(answer)) << answer;
    EXPECT_TRUE(Defined(c.stored));
    const std::string uri = std::string("session:") + c.session;
    answer = Ask("MRCP/2.0 ... RECOGNIZE " + std::to_string(id++) +
                 "\nContent-Type:text/uri-list\nContent-Length:" + std::to_string(uri.size()) + "\n\n" + uri);
    ASSERT_EQ(200, Status(answer)) << answer;
    EXPECT_EQ("IN-PROGRESS", StartWords(answer).back()) << answer;
    ASSERT_EQ(200, Status(Ask("MRCP/2.0 ... STOP " + std::to_string(id++) + "\n\n")));
  }
  // Removing it by the bracketed name removes what the plain name found.
  ASSERT_EQ(200, Status(Ask("MRCP/2.0 ... DEFINE-GRAMMAR 20\nContent-ID:<g2@form-level.store>\n\n")));
  EXPECT_FALSE(Defined("g2@form-level.store"));
}

// ---- The RFC's texts ----

// Each client request of the four the plug-in serves, alone on a fresh channel: it gets the answer the RFC
// prints for it, or, where the RFC's text cannot work, an answer that says why.
class Rfc6787Request : public Rfc6787Channel, public ::testing::WithParamInterface<std::string> {};

struct Refusal {
  const char *file;
  int status;
  const char *log;
  const char *reason;
};

const Refusal kRefusals[] = {
    {"9.9-recognize-2.txt", 406, "Missing Content-Id",
     "inline grammar without the Content-ID the RFC requires"},
    {"14.1-recognize-1.txt", 406, "Missing Content-Id",
     "inline grammar without the Content-ID the RFC requires"},
    {"9.8-recognize-1.txt", 404, "No Such Session Grammar [request1@form-level.store]",
     "names grammars that only the 9.8 DEFINE-GRAMMARs define (see the flow below)"},
};

bool IsServedRequest(const std::string &file) {
  const std::vector<std::string> words = StartWords(Rfc6787Read(file));
  if (words.size() < 4) return false;
  for (const char *method : {"DEFINE-GRAMMAR", "RECOGNIZE", "STOP", "START-INPUT-TIMERS"}) {
    if (words[2] == method) return true;
  }
  return false;
}

std::vector<std::string> ServedRequests() {
  std::vector<std::string> files;
  for (const std::string &file : orv_test::Rfc6787Files()) {
    if (IsServedRequest(file)) files.push_back(file);
  }
  return orv_test::CasesOrPlaceholder(files);
}

TEST_P(Rfc6787Request, AnsweredAsTheRfcPrints) {
  ORV_SKIP_WITHOUT_SHARED_DATA(orv_test::kRfc6787Dir);
  const std::string file = GetParam();
  Open();
  std::string answer = Ask(ClientRequest(file));
  for (const Refusal &r : kRefusals) {
    if (file == r.file) {
      SCOPED_TRACE(r.reason);
      EXPECT_EQ(r.status, Status(answer)) << answer;
      EXPECT_EQ("COMPLETE", StartWords(answer).back()) << answer;
      EXPECT_EQ("004", Header(answer, "Completion-Cause").substr(0, 3)) << answer;
      EXPECT_TRUE(h_.log.Contains(r.log)) << r.log;
      return;
    }
  }
  const std::string response = file.substr(0, file.size() - 4) + "-response.txt";
  ExpectAnswerLike(answer, response);
}

INSTANTIATE_TEST_SUITE_P(Examples, Rfc6787Request, ::testing::ValuesIn(ServedRequests()),
                         [](const ::testing::TestParamInfo<std::string> &param_info) {
                           std::string name = param_info.param.substr(0, param_info.param.find(".txt"));
                           for (char &c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Section 9.8: three grammars defined by Content-ID, then one RECOGNIZE naming them by session URI; the
// first is the speech grammar of the recognition, which runs to its RECOGNITION-COMPLETE.
TEST_F(Rfc6787Channel, DefineGrammarThenRecognizeReachesTheRecognition) {
  ORV_SKIP_WITHOUT_SHARED_DATA(orv_test::kRfc6787Dir);
  Open();
  // As printed, the help grammar is not well-formed (no "</grammar>"): refused as a load failure.
  std::string answer = Ask(orv_test::Rfc6787Fill(Rfc6787Read("9.8-define-grammar-2.txt")));
  EXPECT_EQ(409, Status(answer)) << answer;
  EXPECT_EQ("004", Header(answer, "Completion-Cause").substr(0, 3)) << answer;

  for (const char *define : {"9.8-define-grammar-1", "9.8-define-grammar-2", "9.8-define-grammar-3"}) {
    ExpectAnswerLike(Ask(ClientRequest(std::string(define) + ".txt")), std::string(define) + "-response.txt");
  }
  for (const char *id :
       {"request1@form-level.store", "helpgrammar@root-level.store", "request2@field-level.store"}) {
    EXPECT_TRUE(Defined(id)) << id;
  }
  ExpectAnswerLike(Ask(ClientRequest("9.8-recognize-1.txt")), "9.8-recognize-1-response.txt");
  // The other two are further speech grammars: one recognition has one, the rest are passed over.
  EXPECT_EQ(2u, h_.log.Count("Speech Grammar Already Specified <" + std::string(kChannelId) + "@lex>"));

  orv_test::SpeechAudioOptions options;
  options.leading_silence_ms = 300;
  options.trailing_silence_ms = 1500;
  std::string error;
  std::vector<int16_t> speech = orv_test::SpeechAudio("may I speak to Andre Roy", 8000, options, &error);
  ASSERT_FALSE(speech.empty()) << error;
  ASSERT_TRUE(h_.PlaySpeech(channel_, speech, 8000));
  ExpectAnswerLike(h_.Next(channel_, 10000), "9.8-start-of-input-1.txt");
  ExpectAnswerLike(h_.Next(channel_, 15000), "9.8-recognition-complete-1.txt");
  // The bot came from the grammar's parameters.
  std::vector<std::string> identities = h_.lex.Identities();
  ASSERT_EQ(1u, identities.size());
  EXPECT_NE(std::string::npos, identities[0].find("OrderBot")) << identities[0];
}

// Section 9.10: a STOP during a recognition is answered when the recognition has ended, and no
// RECOGNITION-COMPLETE follows. The RFC's STOP line ends with a stray "200"; the host does not parse it.
TEST_F(Rfc6787Channel, StopEndsTheRecognitionInProgress) {
  ORV_SKIP_WITHOUT_SHARED_DATA(orv_test::kRfc6787Dir);
  Open();
  ExpectAnswerLike(Ask(ClientRequest("9.10-recognize-1.txt")), "9.10-recognize-1-response.txt");
  std::string answer = Ask(ClientRequest("9.10-stop-1.txt"));
  ExpectAnswerLike(answer, "9.10-stop-1-response.txt");
  EXPECT_EQ("", h_.Next(channel_, 500));
  // The channel is free for the next recognition.
  ExpectAnswerLike(Ask(ClientRequest("9.14-recognize-1.txt")), "9.14-recognize-1-response.txt");
}

// START-INPUT-TIMERS (the RFC's only example is the verifier's, 11.14) starts the no-input timer that a
// RECOGNIZE with Start-Input-Timers false held back.
TEST_F(Rfc6787Channel, StartInputTimersStartsTheHeldBackTimer) {
  ORV_SKIP_WITHOUT_SHARED_DATA(orv_test::kRfc6787Dir);
  Open();
  std::string recognize = WithBot(Rfc6787Read("9.9-recognize-1.txt"));
  recognize.insert(recognize.find("\r\n") + 2, "Start-Input-Timers:false\r\nNo-Input-Timeout:300\r\n");
  ExpectAnswerLike(Ask(Rfc6787Corrected(recognize)), "9.9-recognize-1-response.txt");
  EXPECT_EQ("", h_.Next(channel_, 800));  // no timer runs yet
  ExpectAnswerLike(Ask(ClientRequest("11.14-start-input-timers-1.txt")),
                   "11.14-start-input-timers-1-response.txt");
  std::string complete = h_.Next(channel_, 5000);
  std::vector<std::string> words = StartWords(complete);
  ASSERT_EQ(5u, words.size()) << complete;
  EXPECT_EQ("RECOGNITION-COMPLETE", words[2]);
  EXPECT_EQ("543257", words[3]);
  EXPECT_EQ("002", Header(complete, "Completion-Cause").substr(0, 3)) << complete;
}

}  // namespace
