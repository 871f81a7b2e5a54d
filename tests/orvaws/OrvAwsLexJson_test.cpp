// The scanner that reads Lex event JSON straight into the model, against the DOM route it replaced
// (LexJsonOracle.h): every input of the fuzz corpora and a table of JSON's corner cases must give the same
// verdict and, when read, the same value member by member; the stream handler must hand out the same events
// and errors as the handler that parsed a DOM from each message.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "../../fuzz/eventstream_input.h"
#include "LexJsonOracle.h"
#include "OrvAwsTestFiles.h"
#include "orvaws/OrvAwsEventStream.h"
#include "orvaws/OrvAwsLexStream.h"

using namespace OrvAws;
using namespace OrvAws::Lex;
using orv_test::CompareWithOracle;
using orv_test::ShapeDiff;

namespace {

// A literal with the NUL bytes in it.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the NUL that the compiler adds, so it is taken off. A literal of 'a', NUL, 'b' has N
  // = 4 and yields three characters, where construction from a plain pointer would stop after the
  // first.
  return std::string(s, N - 1);
}

// Part of the source tree, so the corpus tests fail when it is missing instead of skipping. The
// trailing slash lets callers append a directory name.
const std::string kCorpus = std::string(ORV_SOURCE_DIR) + "/fuzz/corpus/";

// Every received event, the exception body and the largest sent one.
const std::vector<std::pair<const char *, std::function<std::string(const std::string &)>>> kShapes = {
    {"IntentResultEvent", CompareWithOracle<IntentResultEvent>},
    {"TranscriptEvent", CompareWithOracle<TranscriptEvent>},
    {"TextResponseEvent", CompareWithOracle<TextResponseEvent>},
    {"AudioResponseEvent", CompareWithOracle<AudioResponseEvent>},
    {"PlaybackInterruptionEvent", CompareWithOracle<PlaybackInterruptionEvent>},
    {"HeartbeatEvent", CompareWithOracle<HeartbeatEvent>},
    {"ExceptionBody", CompareWithOracle<ExceptionBody>},
    {"ConfigurationEvent", CompareWithOracle<ConfigurationEvent>},
};

// How many of the inputs each side accepted, so a test that compares only refusals shows up.
struct Tally {
  // Counts the texts and not the comparisons: each text is compared once per shape but adds one
  // here.
  size_t inputs = 0;
  size_t accepted = 0;
};

// Reads the same text as each shape in the table, whatever event it was written for, so members
// that are unknown to one shape and typed in another are exercised on both paths. A comparison
// returns an empty string when the two routes agree and otherwise a description of the difference.
// The text is cut to 300 characters in the message to keep failures readable.
void CompareAllShapes(const std::string &text, const std::string &name, Tally &tally) {
  ++tally.inputs;
  for (const auto &shape : kShapes) {
    const std::string diff = shape.second(text);
    EXPECT_EQ(diff, "") << shape.first << " from " << name << ": " << text.substr(0, 300);
  }
  // A separate read with the scanner alone, only for the count. It need not ask the oracle as
  // well, because the loop above has already compared the two verdicts for this shape.
  IntentResultEvent probe;
  if (FromJsonText(text, probe)) ++tally.accepted;
}

TEST(LexJsonScanner, ReadsEveryCorpusInputAsTheDomRouteDid) {
  const auto files = orv_test::ListDir(kCorpus + "lex_json", false);
  // Fatal, since an empty or thinned-out corpus would let the loop pass without comparing much.
  ASSERT_GT(files.size(), 100u) << "corpus missing under " << kCorpus;
  Tally tally;
  for (const auto &f : files) CompareAllShapes(orv_test::ReadText(kCorpus + "lex_json/" + f), f, tally);
  std::printf("lex_json corpus: %zu inputs compared as %zu shapes, %zu read as an intent result\n",
              tally.inputs, kShapes.size(), tally.accepted);
  // Requires that a fair number of inputs were read and not merely refused by both routes, as
  // agreement on refusals compares no values.
  EXPECT_GT(tally.accepted, 20u);
}

TEST(LexJsonScanner, AgreesWithTheDomRouteOnJsonCornerCases) {
  // No expected verdict is listed, because the DOM route supplies it. The elements are std::string
  // so that the entries made with Bytes keep their inner NUL. In the raw literals the backslashes
  // reach the parser as they stand. The number entries come in pairs around a limit: 2147483647
  // and 2147483648 lie on either side of the 32-bit maximum, 9223372036854775807 and the next
  // value on either side of the signed 64-bit one, and 18446744073709551615 is the largest
  // unsigned 64-bit value.
  const std::string cases[] = {
      // grammar
      "",
      " ",
      "{",
      "}",
      "{}",
      " {} ",
      "{} x",
      "{},",
      "[]",
      "null",
      "\"s\"",
      "5",
      "{\"a\"}",
      "{\"a\":}",
      "{,}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{'a':1}",
      "{\"eventId\":\"x\"}\n\t\r ",
      "{\"eventId\":[1,2,]}",
      "{\"x\":[[[[]]]],\"y\":{\"z\":{}}}",
      "{\"x\":[1 2]}",
      "{\"x\":{\"a\" 1}}",
      "{\"x\":tru}",
      "{\"x\":nul}",
      "{\"x\":falsey}",
      "{\"x\":True}",
      // byte order mark and a NUL byte that ends the text
      "\xEF\xBB\xBF{\"eventId\":\"b\"}",
      "\xEF\xBB{}",
      " \xEF\xBB\xBF{}",
      Bytes("{\"eventId\":\"n\"}\0 junk"),
      Bytes("{\"eventId\":\"n\"\0}"),
      Bytes("{\"eventId\":\"a\0b\"}"),
      // strings: escapes, surrogates, UTF-8
      R"({"eventId":"a\"b\\c\/d\b\f\n\r\t"})",
      R"({"eventId":"\u0041\u00e9\u20AC\ud83d\ude00"})",
      R"({"eventId":"\u0000"})",
      R"({"eventId":"\ud83d"})",
      R"({"eventId":"\ude00"})",
      R"({"eventId":"\ud83d\u0041"})",
      R"({"eventId":"\u12"})",
      R"({"eventId":"\x41"})",
      R"({"eventId":"\U0041"})",
      "{\"eventId\":\"tab\there\"}",
      "{\"eventId\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
      "{\"eventId\":\"\xC0\xAF\"}",
      "{\"eventId\":\"\xED\xA0\x80\"}",
      "{\"eventId\":\"\xF4\x90\x80\x80\"}",
      "{\"eventId\":\"\xE2\x82\"}",
      "{\"eventId\":\"\x80\"}",
      "{\"eventId\":\"\xFF\"}",
      "{\"eventId\":\"\x7F\"}",
      R"({"event\u0049d":"escaped key"})",
      std::string("{\"eventId\\u0000\":\"k\"}"),
      R"({"transcript":"0123456789abcdef0123456789abcdef\"tail"})",
      // numbers as the typed members read them
      R"({"interpretations":[{"nluConfidence":{"score":-0}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":-0.0}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":1e400}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":-1e-400}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":18446744073709551615}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":18446744073709551616}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":0.1e1}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":01}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":1.}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":.5}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":+1}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":1E+2}}]})",
      R"({"interpretations":[{"nluConfidence":{"score":-}}]})",
      R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":2147483647}}]}})",
      R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":2147483648}}]}})",
      R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":-2147483648}}]}})",
      R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":-2147483649}}]}})",
      R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":-0}}]}})",
      R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":1e2}}]}})",
      R"({"clientTimestampMillis":9223372036854775807})",
      R"({"clientTimestampMillis":9223372036854775808})",
      R"({"clientTimestampMillis":-9223372036854775808})",
      R"({"clientTimestampMillis":-9223372036854775809})",
      R"({"disablePlayback":true})",
      R"({"disablePlayback":1})",
      R"({"disablePlayback":"true"})",
      // nulls and repeated members: the last value counts, at the place of the first
      R"({"eventId":null})",
      R"({"eventId":"a","eventId":"b"})",
      R"({"eventId":5,"eventId":"b"})",
      R"({"eventId":"a","eventId":5})",
      R"({"eventId":"a","eventId":null})",
      R"({"eventId":null,"eventId":"a"})",
      R"({"requestAttributes":{"a":"1","b":null,"a":"2"}})",
      R"({"requestAttributes":{"a":1,"a":"x"}})",
      R"({"requestAttributes":{"a":"x","a":1}})",
      R"({"requestAttributes":{"a":1,"a":null}})",
      R"({"requestAttributes":null})",
      R"({"requestAttributes":[]})",
      R"({"interpretations":[null]})",
      R"({"interpretations":[{},{"intent":{"name":"A","name":"B"}}]})",
      R"({"sessionState":{"intent":{"slots":{"S":null,"T":{"shape":"List","values":[{"value":{"originalValue":"x"}}]}}}}})",
      R"({"sessionState":{"intent":{"slots":{"S":{"value":null},"S":{"shape":"Scalar"}}}}})",
      R"({"sessionState":{"dialogAction":{"type":"ElicitSlot","subSlotToElicit":{"name":"a","subSlotToElicit":{"name":"b"}}}}})",
      R"({"sessionState":{"dialogAction":{"subSlotToElicit":{"subSlotToElicit":5}}}})",
      // members this model does not know
      R"({"future":1,"eventId":"e","other":[1,-2,3.5,"x",true,null,{"k":{}}],"future":{"a":null}})",
      R"({"future":null})",
      R"({"future":null,"future":2})",
      R"({"future":2,"future":null})",
      R"({"a":null,"b":1,"c":null})",
      R"({"future":{"k":1,"k":2}})",
      R"({"future":-0})",
      R"({"future":1e400})",
      R"({"future":18446744073709551616})",
      R"({"future":"\ud83d\ude00"})",
      R"({"future":[1,}]})",
      R"({"interpretations":[{"interpretationSource":"Lex","nluConfidence":{"score":0.5}}]})",
      // Base64 audio
      R"({"audioChunk":"AAEC/w=="})",
      R"({"audioChunk":""})",
      R"({"audioChunk":"AAE"})",
      R"({"audioChunk":"AA=A"})",
      R"({"audioChunk":"AAEC\/w=="})",
      R"({"audioChunk":"AAEC/w==","audioChunk":null})",
      R"({"audioChunk":5})",
  };
  Tally tally;
  // All entries share one name; the text printed with a failure tells which entry it was.
  for (const auto &c : cases) CompareAllShapes(c, "the table", tally);
  EXPECT_GT(tally.accepted, 40u);
}

// What a StartConversationHandler hands out, in order.
struct Recording {
  // One entry for each thing handed out, across all types. The lists below are separate by type
  // and would lose, for instance, whether a transcript came before or after an intent.
  std::vector<std::string> kinds;
  std::vector<PlaybackInterruptionEvent> interruptions;
  std::vector<TranscriptEvent> transcripts;
  std::vector<IntentResultEvent> intents;
  std::vector<TextResponseEvent> texts;
  std::vector<AudioResponseEvent> audio;
  std::vector<HeartbeatEvent> heartbeats;
  std::vector<Error> errors;

  // The overloads choose list and label by the type of the event, so each callback can simply call
  // Add.
  void Add(const PlaybackInterruptionEvent &e) { Push("interruption", interruptions, e); }
  void Add(const TranscriptEvent &e) { Push("transcript", transcripts, e); }
  void Add(const IntentResultEvent &e) { Push("intent", intents, e); }
  void Add(const TextResponseEvent &e) { Push("text", texts, e); }
  void Add(const AudioResponseEvent &e) { Push("audio", audio, e); }
  void Add(const HeartbeatEvent &e) { Push("heartbeat", heartbeats, e); }
  void Add(const Error &e) { Push("error", errors, e); }

  template <class E>
  void Push(const char *kind, std::vector<E> &to, const E &e) {
    // Label and value are added together, so the number of labels of a kind equals the length of
    // its list. Difference and the tally both rely on this.
    kinds.push_back(kind);
    to.push_back(e);
  }
};

// Sets all seven callbacks. Each holds a reference to r, so the recording has to outlive the
// handler; callers declare it first.
void Connect(StartConversationHandler &h, Recording &r) {
  h.SetPlaybackInterruptionEventCallback([&r](const PlaybackInterruptionEvent &e) { r.Add(e); });
  h.SetTranscriptEventCallback([&r](const TranscriptEvent &e) { r.Add(e); });
  h.SetIntentResultEventCallback([&r](const IntentResultEvent &e) { r.Add(e); });
  h.SetTextResponseEventCallback([&r](const TextResponseEvent &e) { r.Add(e); });
  h.SetAudioResponseEventCallback([&r](const AudioResponseEvent &e) { r.Add(e); });
  h.SetHeartbeatEventCallback([&r](const HeartbeatEvent &e) { r.Add(e); });
  h.SetOnErrorCallback([&r](const Error &e) { r.Add(e); });
}

// The handler as it was: each message made whole, its payload parsed into a DOM, then FromJson.
class OracleHandler : public EventStreamHandler {
 public:
  // Stores a reference, so the recording has to outlive this handler too.
  explicit OracleHandler(Recording &r) : r_(r) {}

  void OnMessage(OrvAws::Message &&message) override {
    // The message type decides which other headers are read: events and exceptions name their kind
    // in a header and carry JSON in the payload, while an error consists of headers alone. A
    // message of a type not listed here leaves no trace in the recording.
    const std::string messageType = message.GetStringHeader(":message-type");
    if (messageType == "event") {
      const std::string eventType = message.GetStringHeader(":event-type");
      if (eventType == PlaybackInterruptionEvent::kEventType) {
        Dispatch<PlaybackInterruptionEvent>(eventType, message);
      } else if (eventType == TranscriptEvent::kEventType) {
        Dispatch<TranscriptEvent>(eventType, message);
      } else if (eventType == IntentResultEvent::kEventType) {
        Dispatch<IntentResultEvent>(eventType, message);
      } else if (eventType == TextResponseEvent::kEventType) {
        Dispatch<TextResponseEvent>(eventType, message);
      } else if (eventType == AudioResponseEvent::kEventType) {
        Dispatch<AudioResponseEvent>(eventType, message);
      } else if (eventType == HeartbeatEvent::kEventType) {
        Dispatch<HeartbeatEvent>(eventType, message);
      }
      // Reached for an unknown event type as well, which is therefore dropped without an error;
      // the handler under test has to do the same.
      return;
    }
    if (messageType == "exception") {
      const std::string name = message.GetStringHeader(":exception-type");
      const std::string text(message.GetPayload().begin(), message.GetPayload().end());
      // The whole payload serves as the message unless a better text is found below.
      std::string detail = text;
      // With exceptions switched off, bad JSON gives a discarded value. That is not an object, so
      // the raw text stays as the detail.
      Json body = Json::parse(text, nullptr, false);
      if (body.is_object()) {
        // The lower-case key is tried first, and a value that is not a string is passed over:
        // {"message":5,"Message":"m"} gives "m".
        for (const char *key : {"message", "Message"}) {
          auto it = body.find(key);
          if (it != body.end() && it->is_string()) {
            detail = it->get<std::string>();
            break;
          }
        }
      }
      Error error = ErrorForException(name, detail);
      error.payloadType = Error::PayloadType::JsonText;
      // The raw payload is kept in full even when the message was taken out of it, and the
      // comparison covers both.
      error.jsonPayload = text;
      r_.Add(error);
      return;
    }
    if (messageType == "error") {
      // The error type is left at its default here, as only the code and the message are taken
      // from the headers.
      Error error;
      error.exceptionName = message.GetStringHeader(":error-code");
      error.message = message.GetStringHeader(":error-message");
      r_.Add(error);
    }
  }
  // A damaged stream is recorded as an ordinary error, so it takes its place in the sequence and
  // is compared like the others.
  void OnDecodeError(DecodeError decodeError) override {
    Error error;
    error.errorType = LexRuntimeV2Errors::StreamDecode;
    error.exceptionName = "EventStreamDecodeError";
    error.message = DecodeErrorName(decodeError);
    r_.Add(error);
  }

 private:
  template <class E>
  void Dispatch(const std::string &eventType, const OrvAws::Message &message) {
    E event;
    const auto &payload = message.GetPayload();
    // The payload has no closing NUL, so the parser is given the start and the end of the range.
    const char *text = reinterpret_cast<const char *>(payload.data());
    // An empty payload counts as an event with all members at their defaults. The test comes first
    // so that the parser does not see it, as empty text is not valid JSON.
    if (payload.empty() || orv_test::OracleFromJsonText(text, text + payload.size(), event)) {
      r_.Add(event);
      return;
    }
    // A payload that cannot be read yields only this error. The event, which may be partly filled
    // by then, is not handed out.
    Error error;
    error.errorType = LexRuntimeV2Errors::MalformedEvent;
    error.exceptionName = eventType;
    error.message = "Payload of " + eventType + " is not its JSON";
    r_.Add(error);
  }

  Recording &r_;
};

// Joins the compared fields into one line, so that a single string comparison covers them and a
// failure can print both sides. Enum and flag values appear as numbers; a retryable error shows 1.
std::string ErrorText(const Error &e) {
  return std::string(ErrorTypeName(e.errorType)) + "|" + e.exceptionName + "|" + e.message + "|" +
         std::to_string(e.responseCode) + "|" + std::to_string(e.retryable) + "|" +
         std::to_string(static_cast<int>(e.payloadType)) + "|" + e.jsonPayload;
}

// Empty when both recordings hold the same events and errors in the same order.
std::string Difference(const Recording &a, const Recording &b) {
  // Comes first because the loops below take their length from one side only. Equal sequences of
  // labels mean that the lists of each type have equal lengths, so the same index is valid on both
  // sides.
  if (a.kinds != b.kinds) return "a different sequence of events";
  // Generic over the event type. The text from ShapeDiff names the member that differs, and the
  // list and position are put in front of it.
  auto each = [](const auto &x, const auto &y, const char *what) -> std::string {
    for (size_t i = 0; i < x.size(); ++i) {
      const std::string d = ShapeDiff::Of(x[i], y[i]);
      if (!d.empty()) return std::string(what) + " " + std::to_string(i) + " differs at " + d;
    }
    return std::string();
  };
  // All six lists are compared before the loop starts, and the first difference found is returned.
  // That is the first in the order of the types written here, not necessarily the first in the
  // stream.
  for (const std::string &d :
       {each(a.interruptions, b.interruptions, "interruption"),
        each(a.transcripts, b.transcripts, "transcript"), each(a.intents, b.intents, "intent"),
        each(a.texts, b.texts, "text response"), each(a.audio, b.audio, "audio response"),
        each(a.heartbeats, b.heartbeats, "heartbeat")}) {
    if (!d.empty()) return d;
  }
  // Errors are not among the lists above; they are compared through their text form.
  for (size_t i = 0; i < a.errors.size(); ++i) {
    if (ErrorText(a.errors[i]) != ErrorText(b.errors[i]))
      return "error " + std::to_string(i) + ": " + ErrorText(a.errors[i]) + " vs " + ErrorText(b.errors[i]);
  }
  return std::string();
}

struct StreamTally {
  // Inputs count streams. Events and errors are taken from the oracle's recording alone, since the
  // other three have to equal it.
  size_t inputs = 0;
  size_t events = 0;
  size_t errors = 0;
};

// Decodes the bytes with the oracle and with the handler three ways, and compares what each handed out.
void CompareStream(const std::vector<uint8_t> &bytes, size_t step, const std::string &f, StreamTally &tally) {
  {
    ++tally.inputs;

    Recording oracle;
    OracleHandler oracleHandler(oracle);
    // The result of Pump is not needed: a refusal arrives through OnDecodeError and is part of the
    // recording.
    EventStreamDecoder(&oracleHandler).Pump(bytes.data(), bytes.size());

    // The handler as the decoder drives it (views of the bytes), whole and cut into pieces, and given
    // whole messages.
    Recording whole;
    StartConversationHandler wholeHandler;
    Connect(wholeHandler, whole);
    EventStreamDecoder(&wholeHandler).Pump(bytes.data(), bytes.size());

    Recording pieces;
    StartConversationHandler piecesHandler;
    Connect(piecesHandler, pieces);
    // A named decoder, because the half-received message has to survive from one piece to the
    // next. The other runs need a single call and use a temporary.
    EventStreamDecoder cut(&piecesHandler);
    // The step has to be at least 1 for the loop to advance. The last piece takes what is left:
    // ten bytes in steps of 4 arrive as 4, 4 and 2.
    for (size_t off = 0; off < bytes.size(); off += step)
      cut.Pump(bytes.data() + off, std::min(step, bytes.size() - off));

    // Puts a plain handler between the decoder and the real one, so that each message reaches the
    // real handler as an owned object through its OnMessage. This covers its second way in, which
    // the two runs above do not take.
    struct Forward : EventStreamHandler {
      StartConversationHandler *to;
      void OnMessage(OrvAws::Message &&m) override { to->OnMessage(std::move(m)); }
      void OnDecodeError(DecodeError e) override { to->OnDecodeError(e); }
    };
    Recording messages;
    StartConversationHandler messagesHandler;
    Connect(messagesHandler, messages);
    Forward forward;
    // Set before the decoder runs, as both overrides use the pointer without a check.
    forward.to = &messagesHandler;
    EventStreamDecoder(&forward).Pump(bytes.data(), bytes.size());

    // Each run is compared with the oracle and not with the other runs, so a failure tells which
    // way of feeding went wrong.
    EXPECT_EQ(Difference(whole, oracle), "") << f;
    EXPECT_EQ(Difference(pieces, oracle), "") << f << " in pieces of " << step;
    EXPECT_EQ(Difference(messages, oracle), "") << f << " as whole messages";
    // Errors have a label of their own, so they are taken off to get the number of events: five
    // labels with two errors leave three.
    tally.events += oracle.kinds.size() - oracle.errors.size();
    tally.errors += oracle.errors.size();
  }
}

TEST(LexJsonScanner, StreamHandlerHandsOutWhatTheDomHandlerDidForEveryEventStreamCorpusInput) {
  const auto files = orv_test::ListDir(kCorpus + "eventstream_decoder", false);
  ASSERT_GT(files.size(), 50u) << "corpus missing under " << kCorpus;
  StreamTally tally;
  for (const auto &f : files) {
    const std::vector<uint8_t> raw = orv_test::ReadBytes(kCorpus + "eventstream_decoder/" + f);
    std::vector<uint8_t> bytes;
    // A starting value; the helper below gets it by reference, along with the buffer for the
    // bytes.
    size_t step = 1;
    // An input that the fuzz helper turns down is left out and not counted, so the tally can be
    // lower than the number of files.
    if (OrvFuzz::EventStreamInput(raw.data(), raw.size(), bytes, step)) CompareStream(bytes, step, f, tally);
  }
  std::printf("eventstream_decoder corpus: %zu inputs compared, %zu events and %zu errors handed out\n",
              tally.inputs, tally.events, tally.errors);
  // Counts both kinds together, to make sure that the streams led to something being handed out
  // and were not silently empty on both sides.
  EXPECT_GT(tally.events + tally.errors, 30u);
}

// Every JSON input of the other corpus, sent as each event Lex sends and as an exception.
TEST(LexJsonScanner, StreamHandlerHandsOutWhatTheDomHandlerDidForTheJsonCorpusAsEveryEvent) {
  const auto files = orv_test::ListDir(kCorpus + "lex_json", false);
  ASSERT_GT(files.size(), 100u) << "corpus missing under " << kCorpus;
  StreamTally tally;
  for (const auto &f : files) {
    const std::string json = orv_test::ReadText(kCorpus + "lex_json/" + f);
    // Collects seven messages with the same payload into one stream. A payload that does not fit
    // its event type produces an error but does not stop the decoder, so the messages behind it
    // are still compared.
    std::vector<uint8_t> bytes;
    for (const char *type :
         {"PlaybackInterruptionEvent", "TranscriptEvent", "IntentResultEvent", "TextResponseEvent",
          "AudioResponseEvent", "HeartbeatEvent", "ValidationException"}) {
      OrvAws::Message m;
      // Only the last entry contains this word. It selects both the message type and the header
      // that carries the name.
      const bool exception = std::string(type).find("Exception") != std::string::npos;
      m.InsertHeader(":message-type", HeaderValue::String(exception ? "exception" : "event"));
      m.InsertHeader(exception ? ":exception-type" : ":event-type", HeaderValue::String(type));
      m.InsertHeader(":content-type", HeaderValue::String("application/json"));
      m.SetPayload(json);
      std::vector<uint8_t> one;
      // Fatal, because a message left out would quietly shorten the stream that is compared.
      ASSERT_TRUE(EncodeMessage(m, one));
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // Derives the piece size from the input so that the cuts vary between files and yet repeat on
    // each run. The result lies between 1 and 61: a text of 100 bytes gives 1 + 39 = 40, and one
    // of 122 gives 1.
    CompareStream(bytes, 1 + json.size() % 61, f, tally);
  }
  std::printf("lex_json corpus as events: %zu streams compared, %zu events and %zu errors handed out\n",
              tally.inputs, tally.events, tally.errors);
  // A floor on events alone, so a run in which nearly all payloads were refused does not pass as
  // agreement.
  EXPECT_GT(tally.events, 200u);
}

}  // namespace

namespace {

// An intent whose slot holds sub-slots `levels` deep, each a slot of its own, with an unknown
// member nested `unknown_levels` deep at the bottom.
std::string NestedSlots(int levels, int unknown_levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    // Each round opens two objects, the slot and its map of sub-slots, and adds two closing braces
    // on the other side.
    open += R"({"subSlots":{"s":)";
    close += "}}";
  }
  // An unknown_levels of 2 gives [[]]. With one slot level, the value of "top" is then
  // {"subSlots":{"s":{"extra":[[]]}}}.
  std::string unknown(static_cast<size_t>(unknown_levels), '[');
  unknown += std::string(static_cast<size_t>(unknown_levels), ']');
  // Four objects enclose the slots and one holds the extra member, so the text nests 4 + 2 *
  // levels + 1 + unknown_levels deep.
  return R"({"sessionState":{"intent":{"name":"I","slots":{"top":)" + open + R"({"extra":)" + unknown + "}" +
         close + "}}}}";
}

}  // namespace

// A hostile peer's deep nesting is refused instead of overflowing the reading thread's stack; what a
// real event nests (a handful of levels) reads as before.
TEST(LexJsonScanner, RefusesNestingPastItsBoundAndReadsRealisticDepths) {
  struct Case {
    // The second case nests 4 + 80 + 1 + 20 = 105 deep and has to be accepted, so the bound cannot
    // be lowered beneath that; the first reaches only 18.
    int slot_levels;
    int unknown_levels;
    bool accepted;
  } cases[] = {
      {5, 3, true},        // composite slots as Lex sends them
      {40, 20, true},      // far past any bot, still within the bound
      {10000, 0, false},   // crashed the DOM route and the first scanner
      {2, 100000, false},  // an unknown member is kept and written back by recursion
  };
  for (const Case &c : cases) {
    const std::string text = NestedSlots(c.slot_levels, c.unknown_levels);
    OrvAws::Lex::IntentResultEvent event;
    // The two depths are printed with a failure, because the text itself would be far too long.
    EXPECT_EQ(OrvAws::Lex::FromJsonText(text, event), c.accepted) << c.slot_levels << "/" << c.unknown_levels;
    if (c.accepted) {
      // What was read has to be readable again after writing, so the writer may not nest deeper
      // than the reader allows. The text is complete before the call begins, which is why the same
      // event can serve as source and target.
      EXPECT_TRUE(OrvAws::Lex::FromJsonText(OrvAws::Lex::ToJsonText(event), event));
      // Asked only for the accepted depths, since the DOM route recurses without the scanner's
      // bound and could exhaust the stack on the others.
      EXPECT_EQ(orv_test::CompareWithOracle<OrvAws::Lex::IntentResultEvent>(text), "");
    }
  }
}
