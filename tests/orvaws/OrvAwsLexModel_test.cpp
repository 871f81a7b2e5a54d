/*
 * Checks the Lex event types by converting them to and from JSON and comparing the text. The first
 * test builds a sample of each stream event from the service description, then sends it through
 * RoundTripper, which parses it, looks for unknown members and writes it back. The other tests use
 * fixed JSON to pin down unknown members, unset members, refused input and the dialog action
 * names. The parsed service description is shared, and the tests that index it directly first
 * assert that it contains "shapes".
 */
#include "orvaws/OrvAwsLexModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "OrvAwsTestFiles.h"

using namespace OrvAws::Lex;
using orv_test::ReadText;

namespace {

// The service model as botocore ships it (python3-botocore, a build dependency), so these run everywhere.
const Json &ServiceModel() {
  // Parsed once, on first use, and kept until the program ends, so references into it, such as
  // those Instance holds while it recurses, stay valid. An unreadable file is recorded as a
  // failure and replaced by an empty object, so that parsing does not fail on empty text as well.
  static const Json model = [] {
    const std::string path = std::string(ORV_BOTOCORE_DATA_DIR) + "/lexv2-runtime/2020-08-07/service-2.json";
    const std::string text = ReadText(path);
    if (text.empty()) ADD_FAILURE() << path << " not readable (is python3-botocore installed?)";
    return Json::parse(text.empty() ? "{}" : text);
  }();
  return model;
}

// The fullest instance of a shape the service model allows: every member set, lists and maps
// with one element, recursive shapes followed twice.
Json Instance(const std::string &shapeName, std::multiset<std::string> &path) {
  // path holds the structures being built between the root and this call. It is a multiset because
  // a recursive shape may be open twice: the first and second nested copies are built, and the
  // third returns null, which ends the recursion.
  const Json &shape = ServiceModel()["shapes"].at(shapeName);
  const std::string type = shape["type"];
  if (type == "structure") {
    if (path.count(shapeName) >= 2) return Json();  // null: leave the member out
    Json out = Json::object();
    path.insert(shapeName);
    for (auto it = shape["members"].begin(); it != shape["members"].end(); ++it) {
      Json value = Instance(it.value()["shape"], path);
      // A null here comes from the recursion limit. Writing it out would break the round trip,
      // because a null member is read as absent and would be missing from the output.
      if (!value.is_null()) out[it.key()] = std::move(value);
    }
    // Erases through find so that just one entry goes. Erasing by name would drop the outer copy's
    // entry too, and the depth count would be wrong for the members still to come.
    path.erase(path.find(shapeName));
    return out;
  }
  if (type == "list" || type == "map") {
    Json element = Instance(shape[type == "list" ? "member" : "value"]["shape"], path);
    // A list or map whose element hit the recursion limit is left out as a whole, rather than
    // holding a null.
    if (element.is_null()) return Json();
    if (type == "list") return Json::array({element});
    Json out = Json::object();
    out["key-1"] = std::move(element);
    return out;
  }
  if (type == "string") return shape.contains("enum") ? shape["enum"].back() : Json("text of " + shapeName);
  if (type == "boolean") return true;
  // Starts from the shape's minimum where it has one: a minimum of 1 gives 4, no minimum gives 3.
  // A maximum is not looked at.
  if (type == "integer") return shape.value("min", 0) + 3;
  // Too large for 32 bits, so a model member of a narrower type would not give the same number
  // back.
  if (type == "long") return int64_t(1766052000123);
  // 13/16 is exact in binary, so the value is written back with the same digits.
  if (type == "double") return 0.8125;
  if (type == "blob") return "AAEC/w==";
  ADD_FAILURE() << "shape type " << type;
  return Json();
}

// Fails for any member the model took as unknown, at any depth: every member of the service's
// shapes must be a known one.
struct NoUnknownMembers {
  template <class M>
  void operator()(const char *name, const std::optional<M> &m) {
    // An unset member has nothing to look into. Instance fills members in, so the check reaches
    // the nested shapes through the ones that are set.
    if (m) Check(*m, name);
  }
  template <class M>
  void operator()(const char *name, const std::shared_ptr<M> &m) {
    if (m) Check(*m, name);
  }
  template <class T>
  void Check(const T &v, const char *name) {
    // Shapes are opened up and their members visited; strings, numbers and other plain values end
    // the walk here. The vector and map overloads below are more specialized, so containers go to
    // them instead.
    if constexpr (OrvAws::Lex::detail::IsShape<T>::value) {
      EXPECT_TRUE(v.unknownMembers.is_null())
          << "not in the model, under " << name << ": " << v.unknownMembers.dump();
      // Members calls this object back with each name and member, which leads through the
      // operators above to Check one level down.
      T::Members(v, *this);
    }
  }
  template <class T>
  void Check(const std::vector<T> &v, const char *name) {
    for (const auto &e : v) Check(e, name);
  }
  template <class T>
  void Check(const std::map<std::string, T> &m, const char *name) {
    for (const auto &e : m) Check(e.second, name);
  }
};

// Wrapping the typed check in a std::function lets tests for different event types sit in one map.
// The ASSERT macros return from the lambda alone, so after a failed shape the caller goes on to
// the next.
template <class T>
std::function<void(const std::string &)> RoundTripper() {
  return [](const std::string &shapeName) {
    std::multiset<std::string> path;
    const Json in = Instance(shapeName, path);
    T value;
    ASSERT_TRUE(FromJson(in, value)) << in.dump();
    // The text comparison cannot find a member missing from the model, because unknown members are
    // kept and written back as well. This check is what makes such a gap fail.
    NoUnknownMembers().Check(value, shapeName.c_str());
    // Compares text, not values, so number formatting and the order in which members are written
    // count too.
    EXPECT_EQ(ToJson(value).dump(), in.dump());
    T fromText;
    ASSERT_TRUE(FromJsonText(in.dump(), fromText));
    EXPECT_EQ(ToJsonText(fromText), in.dump());
  };
}

TEST(LexModel, EveryEventOfTheServiceModelRoundTripsWithAllItsMembers) {
  const std::map<std::string, std::function<void(const std::string &)>> models = {
      {"ConfigurationEvent", RoundTripper<ConfigurationEvent>()},
      {"AudioInputEvent", RoundTripper<AudioInputEvent>()},
      {"DTMFInputEvent", RoundTripper<DTMFInputEvent>()},
      {"TextInputEvent", RoundTripper<TextInputEvent>()},
      {"PlaybackCompletionEvent", RoundTripper<PlaybackCompletionEvent>()},
      {"DisconnectionEvent", RoundTripper<DisconnectionEvent>()},
      {"PlaybackInterruptionEvent", RoundTripper<PlaybackInterruptionEvent>()},
      {"TranscriptEvent", RoundTripper<TranscriptEvent>()},
      {"IntentResultEvent", RoundTripper<IntentResultEvent>()},
      {"TextResponseEvent", RoundTripper<TextResponseEvent>()},
      {"AudioResponseEvent", RoundTripper<AudioResponseEvent>()},
      {"HeartbeatEvent", RoundTripper<HeartbeatEvent>()},
  };
  ASSERT_TRUE(ServiceModel().contains("shapes"));
  size_t seen = 0;
  for (const char *stream : {"StartConversationRequestEventStream", "StartConversationResponseEventStream"}) {
    const Json &members = ServiceModel()["shapes"][stream]["members"];
    for (auto it = members.begin(); it != members.end(); ++it) {
      const std::string shapeName = it.value()["shape"];
      SCOPED_TRACE(shapeName);
      const Json &shape = ServiceModel()["shapes"][shapeName];
      // Error events share one type, ExceptionBody, so they need no entry in the table above.
      if (shape.value("exception", false)) {
        RoundTripper<ExceptionBody>()(shapeName);
      } else {
        auto model = models.find(shapeName);
        // Without this stop, the next line would dereference the end iterator for an event that
        // has no entry.
        ASSERT_NE(model, models.end()) << "event without a model: " << shapeName;
        model->second(shapeName);
        EXPECT_STREQ(it.key().c_str(), shapeName.c_str());  // the event type name is the member name
      }
      ++seen;
    }
  }
  // Six events go to the service and fourteen come from it. An event added to the service
  // description fails here, even an exception that would otherwise pass through ExceptionBody
  // unnoticed.
  EXPECT_EQ(seen, 6u + 14u);
}

TEST(LexModel, ReceivedIntentResultKeepsWhatLexSentIncludingUnknownMembers) {
  // The whole-number scores, 1 and 0, must come back without a decimal point. The unknown members
  // stand last in their objects, which is where they are written.
  const std::string sent =
      R"({"inputMode":"Speech","interpretations":[{"nluConfidence":{"score":1},"intent":{"name":"BookHotel",)"
      R"("slots":{"CheckInDate":{"value":{"originalValue":"tomorrow","interpretedValue":"2026-12-19",)"
      R"("resolvedValues":["2026-12-19"]}},"Nights":null},"state":"InProgress","confirmationState":"None"}},)"
      R"({"nluConfidence":{"score":0.87},"sentimentResponse":{"sentiment":"NEUTRAL","sentimentScore":)"
      R"({"positive":0.1,"negative":0.02,"neutral":0.88,"mixed":0}},"intent":{"name":"FallbackIntent"},)"
      R"("interpretationSource":"Lex"}],)"
      R"("sessionState":{"dialogAction":{"type":"ElicitSlot","slotToElicit":"Nights"},"intent":{"name":"BookHotel"},)"
      R"("sessionAttributes":{"x-amz-lex:channels:platform":"Orvane"},"originatingRequestId":"r-1"},)"
      R"("requestAttributes":{"a":"b"},"sessionId":"sess-1","eventId":"RESPONSE-4",)"
      R"("recognizedBotMember":{"botId":"BOTID00001","botName":"Hotels"},"futureMember":{"a":[1,2.5,"x"]}})";
  IntentResultEvent event;
  ASSERT_TRUE(FromJsonText(sent, event));
  ASSERT_TRUE(event.sessionState && event.sessionState->dialogAction);
  EXPECT_EQ(event.sessionState->dialogAction->GetType(), DialogActionType::ElicitSlot);
  ASSERT_EQ(event.interpretations->size(), 2u);
  EXPECT_DOUBLE_EQ(*(*event.interpretations)[1].nluConfidence->score, 0.87);
  // Members this model does not know (a newer service) are kept where they were.
  EXPECT_EQ((*event.interpretations)[1].unknownMembers.dump(), R"({"interpretationSource":"Lex"})");
  EXPECT_EQ(event.unknownMembers.dump(), R"({"futureMember":{"a":[1,2.5,"x"]}})");
  // A member sent as null is absent, as if not sent; everything else comes back as it was.
  std::string expected = sent;
  // The leading comma is cut along with the member, so the slots object stays valid JSON with just
  // CheckInDate in it.
  expected.erase(expected.find(R"(,"Nights":null)"), std::string(R"(,"Nights":null)").size());
  EXPECT_EQ(ToJsonText(event), expected);
}

TEST(LexModel, OutgoingEventsHoldOnlyWhatWasSet) {
  ConfigurationEvent config;
  config.responseContentType = "text/plain; charset=utf-8";
  // Nested parts are optional, so each must be created before its members can be set.
  config.sessionState.emplace();
  config.sessionState->dialogAction.emplace();
  config.sessionState->dialogAction->SetType(DialogActionType::Delegate);
  config.sessionState->intent.emplace();
  config.sessionState->intent->name = "BookHotel";
  config.sessionState->sessionAttributes = StringMap{{"x-amz-lex:channels:platform", "Orvane"}, {"a", "1"}};
  // Set to false is not the same as unset: the member must still appear in the output.
  config.disablePlayback = false;
  // Members come out in the model's order, not alphabetically, while the attribute map is sorted
  // by key: "a" precedes the channel key although it was given second.
  EXPECT_EQ(ToJsonText(config),
            R"({"responseContentType":"text/plain; charset=utf-8","sessionState":{"dialogAction":)"
            R"({"type":"Delegate"},"intent":{"name":"BookHotel"},"sessionAttributes":{"a":"1",)"
            R"("x-amz-lex:channels:platform":"Orvane"}},"disablePlayback":false})");

  AudioInputEvent audio;
  // Four bytes make one full base64 group and one leftover byte, hence the "==" padding. The
  // result holds both "+" and "/", which pins the standard alphabet.
  audio.audioChunk = ByteBuffer{0x00, 0x01, 0xfe, 0xff};
  audio.contentType =
      "audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false";
  EXPECT_EQ(ToJsonText(audio), R"({"audioChunk":"AAH+/w==","contentType":"audio/lpcm; sample-rate=8000; )"
                               R"(sample-size-bits=16; channel-count=1; is-big-endian=false"})");
  // With no chunk set, audioChunk is left out altogether, not written as an empty string.
  AudioInputEvent endOfInput;
  endOfInput.contentType = "audio/lpcm";
  EXPECT_EQ(ToJsonText(endOfInput), R"({"contentType":"audio/lpcm"})");
  EXPECT_EQ(ToJsonText(PlaybackCompletionEvent()), "{}");
  EXPECT_EQ(ToJsonText(DisconnectionEvent()), "{}");
  DTMFInputEvent dtmf;
  dtmf.inputCharacter = "#";
  EXPECT_EQ(ToJsonText(dtmf), R"({"inputCharacter":"#"})");
}

TEST(LexModel, RefusesMistypedOrMalformedJson) {
  struct Case {
    const char *what;
    std::string json;
  } cases[] = {
      {"not JSON", R"({"transcript":)"},
      {"not an object", R"(["transcript"])"},
      {"string member given a number", R"({"sessionId":5})"},
      {"list given an object", R"({"interpretations":{}})"},
      {"nested enum given a number", R"({"sessionState":{"dialogAction":{"type":3}}})"},
      {"double given a string", R"({"interpretations":[{"nluConfidence":{"score":"high"}}]})"},
      {"integer out of range",
       R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":4294967296}}]}})"},
      {"integer given a fraction",
       R"({"sessionState":{"activeContexts":[{"timeToLive":{"turnsToLive":1.5}}]}})"},
      {"map value mistyped", R"({"requestAttributes":{"a":1}})"},
  };
  for (const auto &c : cases) {
    IntentResultEvent event;
    // None of the inputs has an eventId, so this value shows whether a refused parse left the
    // target as it was.
    event.eventId = "kept";
    EXPECT_FALSE(FromJsonText(c.json, event)) << c.what;
    EXPECT_EQ(event.eventId, std::optional<std::string>("kept")) << c.what;
  }
  AudioResponseEvent audio;
  EXPECT_FALSE(FromJsonText(R"({"audioChunk":"not base64!"})", audio));
  // Three characters without padding are refused; base64 text must come in groups of four.
  EXPECT_FALSE(FromJsonText(R"({"audioChunk":"AAE"})", audio));
  // An empty string is valid and gives a buffer that is present but empty, unlike a missing
  // member. An unknown member does not cause a refusal.
  ASSERT_TRUE(FromJsonText(R"({"audioChunk":"","contentType":"audio/pcm","unknownMember":{"x":1}})", audio));
  EXPECT_TRUE(audio.audioChunk && audio.audioChunk->empty());
}

TEST(LexModel, DialogActionTypeNames) {
  struct Case {
    const char *name;
    std::optional<DialogActionType> type;
  } cases[] = {
      {"Close", DialogActionType::Close},
      {"ConfirmIntent", DialogActionType::ConfirmIntent},
      {"Delegate", DialogActionType::Delegate},
      {"ElicitIntent", DialogActionType::ElicitIntent},
      {"ElicitSlot", DialogActionType::ElicitSlot},
      {"None", DialogActionType::None},
      {"close", std::nullopt},
      {"", std::nullopt},
      {"Elicit Slot", std::nullopt},
      {"Fulfill", std::nullopt},
  };
  for (const auto &c : cases) {
    // Matching is exact: a different case, an added space or an empty name gives nullopt, not
    // None, which is a real type.
    EXPECT_EQ(DialogActionTypeMapper::GetDialogActionTypeForName(c.name), c.type) << c.name;
    if (c.type) {
      EXPECT_STREQ(DialogActionTypeMapper::GetNameForDialogActionType(*c.type), c.name);
    }
  }
  // The names are the service model's enumeration, no more and no less.
  ASSERT_TRUE(ServiceModel().contains("shapes"));
  std::set<std::string> model;
  for (const auto &n : ServiceModel()["shapes"]["DialogActionType"]["enum"])
    model.insert(n.get<std::string>());
  std::set<std::string> ours;
  for (const auto &c : cases) {
    if (c.type) ours.insert(c.name);
  }
  // Comparing whole sets catches a name missing on either side, so a value added to the service's
  // enumeration fails here until the table has it.
  EXPECT_EQ(ours, model);
}

}  // namespace
