/*
 * The Amazon Lex V2 runtime model of StartConversation (API version 2020-08-07): every event of
 * both directions and the shapes inside them, with their JSON forms.
 *
 * Members are named as the API names them and listed in the API's order. Each is optional: a
 * member absent from received JSON stays unset, and only set members are written; members this
 * model does not know are kept too, so a received event written back repeats what Lex sent. Enumerations are
 * kept as their strings (an unknown value from a newer service survives); DialogActionTypeMapper gives the
 * typed dialog actions. Maps are ordered by key; JSON objects keep member order.
 *
 * Plain values: no threads, no I/O. Parsing never throws; malformed or mistyped JSON is refused
 * with false.
 */
#ifndef ORVAWS_LEX_MODEL_H
#define ORVAWS_LEX_MODEL_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvaws/OrvAwsCrypto.h"

namespace OrvAws {
namespace Lex {

using Json = nlohmann::ordered_json;
using ByteBuffer = std::vector<uint8_t>;
using StringMap = std::map<std::string, std::string>;

/**
 * Members a newer service sends that this model does not know, kept as received and written
 * after the known ones, so nothing Lex sent is lost on the way to the result.
 */
struct ShapeBase {
  Json unknownMembers;  // an object, or null when there are none
};

enum class DialogActionType { Close, ConfirmIntent, Delegate, ElicitIntent, ElicitSlot, None };

namespace DialogActionTypeMapper {
/** Exact, case-sensitive names of the API; any other name gives no type. */
std::optional<DialogActionType> GetDialogActionTypeForName(const std::string &name);
const char *GetNameForDialogActionType(DialogActionType type);
}  // namespace DialogActionTypeMapper

struct Button : ShapeBase {
  std::optional<std::string> text;
  std::optional<std::string> value;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("text", s.text);
    v("value", s.value);
  }
};

struct ImageResponseCard : ShapeBase {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> imageUrl;
  std::optional<std::vector<Button>> buttons;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("title", s.title);
    v("subtitle", s.subtitle);
    v("imageUrl", s.imageUrl);
    v("buttons", s.buttons);
  }
};

struct Message : ShapeBase {
  std::optional<std::string> content;
  std::optional<std::string> contentType;  // CustomPayload, ImageResponseCard, PlainText, SSML
  std::optional<ImageResponseCard> imageResponseCard;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("content", s.content);
    v("contentType", s.contentType);
    v("imageResponseCard", s.imageResponseCard);
  }
};

struct ElicitSubSlot : ShapeBase {
  std::optional<std::string> name;
  std::shared_ptr<ElicitSubSlot> subSlotToElicit;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("name", s.name);
    v("subSlotToElicit", s.subSlotToElicit);
  }
};

struct DialogAction : ShapeBase {
  std::optional<std::string> type;  // see DialogActionType
  std::optional<std::string> slotToElicit;
  std::optional<std::string> slotElicitationStyle;  // Default, SpellByLetter, SpellByWord
  std::optional<ElicitSubSlot> subSlotToElicit;

  void SetType(DialogActionType t) { type = DialogActionTypeMapper::GetNameForDialogActionType(t); }
  /** The typed action, or none when unset or not one the API defines. */
  std::optional<DialogActionType> GetType() const {
    return type ? DialogActionTypeMapper::GetDialogActionTypeForName(*type) : std::nullopt;
  }
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("type", s.type);
    v("slotToElicit", s.slotToElicit);
    v("slotElicitationStyle", s.slotElicitationStyle);
    v("subSlotToElicit", s.subSlotToElicit);
  }
};

struct Value : ShapeBase {
  std::optional<std::string> originalValue;
  std::optional<std::string> interpretedValue;
  std::optional<std::vector<std::string>> resolvedValues;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("originalValue", s.originalValue);
    v("interpretedValue", s.interpretedValue);
    v("resolvedValues", s.resolvedValues);
  }
};

struct Slot : ShapeBase {
  std::optional<Value> value;
  std::optional<std::string> shape;  // Scalar, List, Composite
  std::optional<std::vector<Slot>> values;
  std::optional<std::map<std::string, Slot>> subSlots;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("value", s.value);
    v("shape", s.shape);
    v("values", s.values);
    v("subSlots", s.subSlots);
  }
};

struct Intent : ShapeBase {
  std::optional<std::string> name;
  std::optional<std::map<std::string, Slot>> slots;
  std::optional<std::string> state;              // Failed, Fulfilled, InProgress, ...
  std::optional<std::string> confirmationState;  // Confirmed, Denied, None
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("name", s.name);
    v("slots", s.slots);
    v("state", s.state);
    v("confirmationState", s.confirmationState);
  }
};

struct ActiveContextTimeToLive : ShapeBase {
  std::optional<int32_t> timeToLiveInSeconds;
  std::optional<int32_t> turnsToLive;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("timeToLiveInSeconds", s.timeToLiveInSeconds);
    v("turnsToLive", s.turnsToLive);
  }
};

struct ActiveContext : ShapeBase {
  std::optional<std::string> name;
  std::optional<ActiveContextTimeToLive> timeToLive;
  std::optional<StringMap> contextAttributes;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("name", s.name);
    v("timeToLive", s.timeToLive);
    v("contextAttributes", s.contextAttributes);
  }
};

struct RuntimeHintValue : ShapeBase {
  std::optional<std::string> phrase;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("phrase", s.phrase);
  }
};

struct RuntimeHintDetails : ShapeBase {
  std::optional<std::vector<RuntimeHintValue>> runtimeHintValues;
  std::optional<std::map<std::string, RuntimeHintDetails>> subSlotHints;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("runtimeHintValues", s.runtimeHintValues);
    v("subSlotHints", s.subSlotHints);
  }
};

struct RuntimeHints : ShapeBase {
  // intent name -> slot name -> hints
  std::optional<std::map<std::string, std::map<std::string, RuntimeHintDetails>>> slotHints;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("slotHints", s.slotHints);
  }
};

struct SessionState : ShapeBase {
  std::optional<DialogAction> dialogAction;
  std::optional<Intent> intent;
  std::optional<std::vector<ActiveContext>> activeContexts;
  std::optional<StringMap> sessionAttributes;
  std::optional<std::string> originatingRequestId;
  std::optional<RuntimeHints> runtimeHints;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("dialogAction", s.dialogAction);
    v("intent", s.intent);
    v("activeContexts", s.activeContexts);
    v("sessionAttributes", s.sessionAttributes);
    v("originatingRequestId", s.originatingRequestId);
    v("runtimeHints", s.runtimeHints);
  }
};

struct ConfidenceScore : ShapeBase {
  std::optional<double> score;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("score", s.score);
  }
};

struct SentimentScore : ShapeBase {
  std::optional<double> positive;
  std::optional<double> negative;
  std::optional<double> neutral;
  std::optional<double> mixed;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("positive", s.positive);
    v("negative", s.negative);
    v("neutral", s.neutral);
    v("mixed", s.mixed);
  }
};

struct SentimentResponse : ShapeBase {
  std::optional<std::string> sentiment;  // MIXED, NEGATIVE, NEUTRAL, POSITIVE
  std::optional<SentimentScore> sentimentScore;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("sentiment", s.sentiment);
    v("sentimentScore", s.sentimentScore);
  }
};

struct Interpretation : ShapeBase {
  std::optional<ConfidenceScore> nluConfidence;
  std::optional<SentimentResponse> sentimentResponse;
  std::optional<Intent> intent;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("nluConfidence", s.nluConfidence);
    v("sentimentResponse", s.sentimentResponse);
    v("intent", s.intent);
  }
};

/** The bot of a network of bots that answered (newer services send it). */
struct RecognizedBotMember : ShapeBase {
  std::optional<std::string> botId;
  std::optional<std::string> botName;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("botId", s.botId);
    v("botName", s.botName);
  }
};

// ---- Events sent to Lex ----

struct ConfigurationEvent : ShapeBase {
  static constexpr const char *kEventType = "ConfigurationEvent";
  std::optional<StringMap> requestAttributes;
  std::optional<std::string> responseContentType;
  std::optional<SessionState> sessionState;
  std::optional<std::vector<Message>> welcomeMessages;
  std::optional<bool> disablePlayback;
  std::optional<std::string> eventId;
  std::optional<int64_t> clientTimestampMillis;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("requestAttributes", s.requestAttributes);
    v("responseContentType", s.responseContentType);
    v("sessionState", s.sessionState);
    v("welcomeMessages", s.welcomeMessages);
    v("disablePlayback", s.disablePlayback);
    v("eventId", s.eventId);
    v("clientTimestampMillis", s.clientTimestampMillis);
  }
};

struct AudioInputEvent : ShapeBase {
  static constexpr const char *kEventType = "AudioInputEvent";
  std::optional<ByteBuffer> audioChunk;  // Base64 in JSON
  std::optional<std::string> contentType;
  std::optional<std::string> eventId;
  std::optional<int64_t> clientTimestampMillis;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("audioChunk", s.audioChunk);
    v("contentType", s.contentType);
    v("eventId", s.eventId);
    v("clientTimestampMillis", s.clientTimestampMillis);
  }
};

struct DTMFInputEvent : ShapeBase {
  static constexpr const char *kEventType = "DTMFInputEvent";
  std::optional<std::string> inputCharacter;
  std::optional<std::string> eventId;
  std::optional<int64_t> clientTimestampMillis;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("inputCharacter", s.inputCharacter);
    v("eventId", s.eventId);
    v("clientTimestampMillis", s.clientTimestampMillis);
  }
};

struct TextInputEvent : ShapeBase {
  static constexpr const char *kEventType = "TextInputEvent";
  std::optional<std::string> text;
  std::optional<std::string> eventId;
  std::optional<int64_t> clientTimestampMillis;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("text", s.text);
    v("eventId", s.eventId);
    v("clientTimestampMillis", s.clientTimestampMillis);
  }
};

struct PlaybackCompletionEvent : ShapeBase {
  static constexpr const char *kEventType = "PlaybackCompletionEvent";
  std::optional<std::string> eventId;
  std::optional<int64_t> clientTimestampMillis;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("eventId", s.eventId);
    v("clientTimestampMillis", s.clientTimestampMillis);
  }
};

struct DisconnectionEvent : ShapeBase {
  static constexpr const char *kEventType = "DisconnectionEvent";
  std::optional<std::string> eventId;
  std::optional<int64_t> clientTimestampMillis;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("eventId", s.eventId);
    v("clientTimestampMillis", s.clientTimestampMillis);
  }
};

// ---- Events received from Lex ----

struct PlaybackInterruptionEvent : ShapeBase {
  static constexpr const char *kEventType = "PlaybackInterruptionEvent";
  std::optional<std::string> eventReason;  // DTMF_START_DETECTED, TEXT_DETECTED, VOICE_START_DETECTED
  std::optional<std::string> causedByEventId;
  std::optional<std::string> eventId;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("eventReason", s.eventReason);
    v("causedByEventId", s.causedByEventId);
    v("eventId", s.eventId);
  }
};

struct TranscriptEvent : ShapeBase {
  static constexpr const char *kEventType = "TranscriptEvent";
  std::optional<std::string> transcript;
  std::optional<std::string> eventId;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("transcript", s.transcript);
    v("eventId", s.eventId);
  }
};

struct IntentResultEvent : ShapeBase {
  static constexpr const char *kEventType = "IntentResultEvent";
  std::optional<std::string> inputMode;  // Text, Speech, DTMF
  std::optional<std::vector<Interpretation>> interpretations;
  std::optional<SessionState> sessionState;
  std::optional<StringMap> requestAttributes;
  std::optional<std::string> sessionId;
  std::optional<std::string> eventId;
  std::optional<RecognizedBotMember> recognizedBotMember;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("inputMode", s.inputMode);
    v("interpretations", s.interpretations);
    v("sessionState", s.sessionState);
    v("requestAttributes", s.requestAttributes);
    v("sessionId", s.sessionId);
    v("eventId", s.eventId);
    v("recognizedBotMember", s.recognizedBotMember);
  }
};

struct TextResponseEvent : ShapeBase {
  static constexpr const char *kEventType = "TextResponseEvent";
  std::optional<std::vector<Message>> messages;
  std::optional<std::string> eventId;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("messages", s.messages);
    v("eventId", s.eventId);
  }
};

struct AudioResponseEvent : ShapeBase {
  static constexpr const char *kEventType = "AudioResponseEvent";
  std::optional<ByteBuffer> audioChunk;
  std::optional<std::string> contentType;
  std::optional<std::string> eventId;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("audioChunk", s.audioChunk);
    v("contentType", s.contentType);
    v("eventId", s.eventId);
  }
};

struct HeartbeatEvent : ShapeBase {
  static constexpr const char *kEventType = "HeartbeatEvent";
  std::optional<std::string> eventId;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("eventId", s.eventId);
  }
};

/** The body of every exception event (AccessDeniedException, ValidationException, ...). */
struct ExceptionBody : ShapeBase {
  std::optional<std::string> message;
  template <class S, class V>
  static void Members(S &s, V &v) {
    v("message", s.message);
  }
};

// ---- JSON ----

namespace detail {

template <class T, class = void>
struct IsShape : std::false_type {};
struct NullVisitor {
  template <class M>
  void operator()(const char *, M &) {}
};
struct NameCollector {
  std::vector<const char *> names;
  template <class M>
  void operator()(const char *name, M &) {
    names.push_back(name);
  }
};
template <class T>
struct IsShape<T, std::void_t<decltype(T::Members(std::declval<T &>(), std::declval<NullVisitor &>()))>>
    : std::true_type {};

inline void Put(Json &j, const std::string &v) {
  j = v;
}
inline void Put(Json &j, bool v) {
  j = v;
}
inline void Put(Json &j, int32_t v) {
  j = v;
}
inline void Put(Json &j, int64_t v) {
  j = v;
}
// Whole numbers are written without a fraction, as the SDK's JSON writer does.
inline void Put(Json &j, double v) {
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) {
    j = static_cast<int64_t>(v);
  } else {
    j = v;
  }
}
inline void Put(Json &j, const ByteBuffer &v) {
  j = Base64Encode(v.data(), v.size());
}
template <class T>
void Put(Json &j, const std::vector<T> &v);
template <class T>
void Put(Json &j, const std::map<std::string, T> &m);
template <class T, std::enable_if_t<IsShape<T>::value, int> = 0>
void Put(Json &j, const T &shape);

struct Writer {
  Json &j;
  template <class M>
  void operator()(const char *name, const std::optional<M> &m) {
    if (m) Put(j[name], *m);
  }
  template <class M>
  void operator()(const char *name, const std::shared_ptr<M> &m) {
    if (m) Put(j[name], *m);
  }
};

template <class T>
void Put(Json &j, const std::vector<T> &v) {
  j = Json::array();
  for (const auto &e : v) {
    Json item;
    Put(item, e);
    j.push_back(std::move(item));
  }
}
template <class T>
void Put(Json &j, const std::map<std::string, T> &m) {
  j = Json::object();
  for (const auto &e : m) Put(j[e.first], e.second);
}
template <class T, std::enable_if_t<IsShape<T>::value, int>>
void Put(Json &j, const T &shape) {
  j = Json::object();
  Writer w{j};
  T::Members(shape, w);
  if (shape.unknownMembers.is_object()) {
    for (auto it = shape.unknownMembers.begin(); it != shape.unknownMembers.end(); ++it) {
      if (!j.contains(it.key())) j[it.key()] = it.value();
    }
  }
}

inline bool Get(const Json &j, std::string &v) {
  if (!j.is_string()) return false;
  v = j.get_ref<const std::string &>();
  return true;
}
inline bool Get(const Json &j, bool &v) {
  if (!j.is_boolean()) return false;
  v = j.get<bool>();
  return true;
}
inline bool Get(const Json &j, int64_t &v) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  if (!j.is_number_integer()) return false;
  v = j.get<int64_t>();
  return true;
}
inline bool Get(const Json &j, int32_t &v) {
  int64_t w = 0;
  if (!Get(j, w) || w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max())
    return false;
  v = static_cast<int32_t>(w);
  return true;
}
inline bool Get(const Json &j, double &v) {
  if (!j.is_number()) return false;
  v = j.get<double>();
  return true;
}
inline bool Get(const Json &j, ByteBuffer &v) {
  return j.is_string() && Base64Decode(j.get_ref<const std::string &>(), v);
}
template <class T>
bool Get(const Json &j, std::vector<T> &v);
template <class T>
bool Get(const Json &j, std::map<std::string, T> &m);
template <class T, std::enable_if_t<IsShape<T>::value, int> = 0>
bool Get(const Json &j, T &shape);

struct Reader {
  const Json &j;
  bool ok = true;
  size_t found = 0;  // known members present, so unknown ones are looked for only when there are any
  template <class M>
  void operator()(const char *name, std::optional<M> &m) {
    auto it = j.find(name);
    if (it != j.end()) ++found;
    if (it == j.end() || it->is_null()) return;
    M value;
    if (!Get(*it, value)) {
      ok = false;
      return;
    }
    m = std::move(value);
  }
  template <class M>
  void operator()(const char *name, std::shared_ptr<M> &m) {
    auto it = j.find(name);
    if (it != j.end()) ++found;
    if (it == j.end() || it->is_null()) return;
    auto value = std::make_shared<M>();
    if (!Get(*it, *value)) {
      ok = false;
      return;
    }
    m = std::move(value);
  }
};

template <class T>
bool Get(const Json &j, std::vector<T> &v) {
  if (!j.is_array()) return false;
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto &e : j) {
    T item;
    if (!Get(e, item)) return false;
    out.push_back(std::move(item));
  }
  v.swap(out);
  return true;
}
template <class T>
bool Get(const Json &j, std::map<std::string, T> &m) {
  if (!j.is_object()) return false;
  std::map<std::string, T> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;  // like a member sent as null: not there
    T item;
    if (!Get(it.value(), item)) return false;
    out[it.key()] = std::move(item);
  }
  m.swap(out);
  return true;
}
template <class T, std::enable_if_t<IsShape<T>::value, int>>
bool Get(const Json &j, T &shape) {
  if (!j.is_object()) return false;
  T out;
  Reader r{j};
  T::Members(out, r);
  if (!r.ok) return false;
  if (r.found < j.size()) {
    NameCollector known;
    T::Members(out, known);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.value().is_null()) continue;
      bool isKnown = false;
      for (const char *n : known.names) isKnown = isKnown || it.key() == n;
      if (!isKnown) out.unknownMembers[it.key()] = it.value();
    }
  }
  shape = std::move(out);
  return true;
}

}  // namespace detail

/** The JSON value of a shape (only set members). */
template <class T>
Json ToJson(const T &shape) {
  Json j;
  detail::Put(j, shape);
  return j;
}

/** Compact JSON text (indent < 0) or readable text with that indent. */
template <class T>
std::string ToJsonText(const T &shape, int indent = -1) {
  return ToJson(shape).dump(indent, ' ', false, Json::error_handler_t::replace);
}

/**
 * The audio event is sent fifty times a second per call: its compact text is written directly (the
 * same bytes as the general form), so that the Base64 audio is not scanned again for escapes.
 */
inline std::string ToJsonText(const AudioInputEvent &event, int indent = -1) {
  if (indent >= 0) return ToJson(event).dump(indent, ' ', false, Json::error_handler_t::replace);
  auto text = [](const std::string &value) {
    return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::string out = "{";
  auto member = [&out](const char *name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  if (event.audioChunk) {
    member("audioChunk");
    out += '"';
    out += Base64Encode(event.audioChunk->data(), event.audioChunk->size());  // no character to escape
    out += '"';
  }
  if (event.contentType) {
    member("contentType");
    out += text(*event.contentType);
  }
  if (event.eventId) {
    member("eventId");
    out += text(*event.eventId);
  }
  if (event.clientTimestampMillis) {
    member("clientTimestampMillis");
    out += std::to_string(*event.clientTimestampMillis);
  }
  out += '}';
  return out;
}

/** Reads a shape from a JSON value; false (shape unchanged) when it is not an object or a member is mistyped.
 */
template <class T>
bool FromJson(const Json &j, T &shape) {
  return detail::Get(j, shape);
}

namespace detail {

/**
 * A strict JSON reader that fills shapes straight from the text, with no JSON value built on the way
 * (only members this model does not know become Json). It accepts and refuses exactly what parsing the
 * text with nlohmann and then FromJson would: the same grammar, UTF-8 and escape checks, number kinds,
 * a repeated member counting by its last value, and a null member or map entry taken as absent.
 */
class JsonCursor {
 public:
  enum Status { kOk, kMismatch, kBad };  // kBad: not JSON at all, nothing more is read
  struct Number {
    enum Kind { Unsigned, Integer, Float } kind = Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
  };

  JsonCursor(const char *begin, const char *end) : p_(begin), end_(end) {}

  /** A byte order mark at the very start is skipped; false when one is started but broken. */
  bool SkipBom();
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  /** The byte at the cursor, or -1 at the end. */
  int Cur() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  /** After the top-level value: only whitespace, up to the end or a NUL byte (nlohmann ends there). */
  bool AtEnd() {
    Ws();
    return p_ == end_ || *p_ == '\0';
  }

  /** A string at the cursor: a view of the text when it has no escapes, else of scratch. */
  Status StringView(std::string_view &out, std::string &scratch);
  Status String(std::string &out) {
    std::string_view v;
    std::string scratch;
    const Status s = StringView(v, scratch);
    if (s != kOk) return s;
    if (v.data() == scratch.data()) {
      out.swap(scratch);
    } else {
      out.assign(v.data(), v.size());
    }
    return kOk;
  }
  Status ReadNumber(Number &n);
  /** true, false or null at the cursor (which must hold its first letter). */
  Status Literal(const char *word, size_t size);
  Status Null() { return Literal("null", 4); }
  /** Any value; the cursor moves past it. */
  Status SkipValue();
  /** Skips a value of the wrong kind: a mismatch when it is JSON at all. */
  Status SkipMismatch() { return SkipValue() == kOk ? kMismatch : kBad; }
  const char *Pos() const { return p_; }

  /** An object at the cursor; onMember(key) reads the value and returns kOk or kBad. */
  template <class F>
  Status Object(F &&onMember) {
    Nesting nesting(depth_);
    if (nesting.TooDeep()) return kBad;
    ++p_;
    Ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return kOk;
    }
    std::string keyScratch;
    for (;;) {
      Ws();
      if (p_ >= end_ || *p_ != '"') return kBad;
      std::string_view key;
      if (StringView(key, keyScratch) != kOk) return kBad;
      Ws();
      if (p_ >= end_ || *p_ != ':') return kBad;
      ++p_;
      Ws();
      if (onMember(key) != kOk) return kBad;
      Ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return kOk;
      }
      return kBad;
    }
  }
  /** An array at the cursor; onElement() reads one element and returns kOk or kBad. */
  template <class F>
  Status Array(F &&onElement) {
    Nesting nesting(depth_);
    if (nesting.TooDeep()) return kBad;
    ++p_;
    Ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return kOk;
    }
    for (;;) {
      Ws();
      if (onElement() != kOk) return kBad;
      Ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return kOk;
      }
      return kBad;
    }
  }

  /** Objects and arrays nested deeper than this are refused: the shapes are read by recursion, and
   *  a hostile peer's ten thousand levels would overflow the thread's stack. Lex nests a handful. */
  static constexpr int kMaxDepth = 128;

 private:
  class Nesting {
   public:
    explicit Nesting(int &depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;
    bool TooDeep() const { return depth_ > kMaxDepth; }

   private:
    int &depth_;
  };
  bool SkipKeyAndColon();

  const char *p_;
  const char *end_;
  int depth_ = 0;
};

using Status = JsonCursor::Status;

Status Read(JsonCursor &c, std::string &v);
Status Read(JsonCursor &c, bool &v);
Status Read(JsonCursor &c, int64_t &v);
Status Read(JsonCursor &c, int32_t &v);
Status Read(JsonCursor &c, double &v);
Status Read(JsonCursor &c, ByteBuffer &v);
/** An unknown member's value, as nlohmann would hold it. */
Status ReadUnknown(JsonCursor &c, Json &v);
template <class T>
Status Read(JsonCursor &c, std::vector<T> &v);
template <class T>
Status Read(JsonCursor &c, std::map<std::string, T> &m);
template <class T, std::enable_if_t<IsShape<T>::value, int> = 0>
Status Read(JsonCursor &c, T &shape);

/** Finds the member named key and reads its value into it. */
struct MemberReader {
  JsonCursor &c;
  std::string_view key;
  int counter = 0;
  int index = -1;
  Status status = JsonCursor::kOk;

  bool Match(const char *name) {
    const int i = counter++;
    if (index >= 0 || key.empty() || key[0] != name[0] ||
        key.size() != std::char_traits<char>::length(name) ||
        key.compare(0, key.size(), name, key.size()) != 0)
      return false;
    index = i;
    return true;
  }
  template <class M>
  void operator()(const char *name, std::optional<M> &m) {
    if (!Match(name)) return;
    m.reset();  // a repeated member counts by its last value
    if (c.Cur() == 'n') {
      status = c.Null();
      return;
    }
    status = Read(c, m.emplace());
    if (status != JsonCursor::kOk) m.reset();
  }
  template <class M>
  void operator()(const char *name, std::shared_ptr<M> &m) {
    if (!Match(name)) return;
    m.reset();
    if (c.Cur() == 'n') {
      status = c.Null();
      return;
    }
    auto value = std::make_shared<M>();
    status = Read(c, *value);
    if (status == JsonCursor::kOk) m = std::move(value);
  }
};

template <class T>
Status Read(JsonCursor &c, std::vector<T> &v) {
  if (c.Cur() != '[') return c.SkipMismatch();
  std::vector<T> out;
  bool failed = false;
  const Status s = c.Array([&]() {
    T item;
    const Status e = Read(c, item);
    if (e == JsonCursor::kBad) return e;
    if (e == JsonCursor::kMismatch) {
      failed = true;
    } else if (!failed) {
      out.push_back(std::move(item));
    }
    return JsonCursor::kOk;
  });
  if (s != JsonCursor::kOk) return s;
  if (failed) return JsonCursor::kMismatch;
  v.swap(out);
  return JsonCursor::kOk;
}

template <class T>
Status Read(JsonCursor &c, std::map<std::string, T> &m) {
  if (c.Cur() != '{') return c.SkipMismatch();
  std::map<std::string, T> out;
  std::vector<std::string> failedKeys;  // entries whose last value so far is mistyped
  auto clearFailed = [&failedKeys](const std::string &k) {
    for (auto it = failedKeys.begin(); it != failedKeys.end(); ++it) {
      if (*it == k) {
        failedKeys.erase(it);
        return;
      }
    }
  };
  const Status s = c.Object([&](std::string_view key) {
    std::string k(key);
    if (c.Cur() == 'n') {  // like a member sent as null: not there
      if (c.Null() != JsonCursor::kOk) return JsonCursor::kBad;
      out.erase(k);
      clearFailed(k);
      return JsonCursor::kOk;
    }
    T item;
    const Status e = Read(c, item);
    if (e == JsonCursor::kBad) return e;
    clearFailed(k);
    if (e == JsonCursor::kMismatch) {
      out.erase(k);
      failedKeys.push_back(std::move(k));
    } else {
      out.insert_or_assign(std::move(k), std::move(item));
    }
    return JsonCursor::kOk;
  });
  if (s != JsonCursor::kOk) return s;
  if (!failedKeys.empty()) return JsonCursor::kMismatch;
  m.swap(out);
  return JsonCursor::kOk;
}

// Reads into a default-constructed shape, which is left part-filled when the result is not kOk.
template <class T, std::enable_if_t<IsShape<T>::value, int>>
Status Read(JsonCursor &c, T &out) {
  if (c.Cur() != '{') return c.SkipMismatch();
  uint32_t failed = 0;  // known members whose last value so far is mistyped
  Json unknown;         // in the order first seen, last value kept; nulls dropped at the end
  bool unknownNull = false;
  const Status s = c.Object([&](std::string_view key) {
    MemberReader r{c, key};
    T::Members(out, r);
    if (r.index >= 0) {
      if (r.status == JsonCursor::kBad) return r.status;
      if (r.status == JsonCursor::kMismatch) {
        failed |= 1u << r.index;
      } else {
        failed &= ~(1u << r.index);
      }
      return JsonCursor::kOk;
    }
    Json value;
    if (ReadUnknown(c, value) != JsonCursor::kOk) return JsonCursor::kBad;
    unknownNull = unknownNull || value.is_null();
    if (!unknown.is_object()) unknown = Json::object();
    unknown[std::string(key)] = std::move(value);
    return JsonCursor::kOk;
  });
  if (s != JsonCursor::kOk) return s;
  if (failed) return JsonCursor::kMismatch;
  if (unknownNull) {
    Json kept;
    for (auto it = unknown.begin(); it != unknown.end(); ++it) {
      if (!it.value().is_null()) kept[it.key()] = std::move(it.value());
    }
    unknown = std::move(kept);
  }
  if (!unknown.is_null()) out.unknownMembers = std::move(unknown);
  return JsonCursor::kOk;
}

}  // namespace detail

/** Reads a shape from JSON text; false (shape unchanged) on malformed text too. */
template <class T>
bool FromJsonText(const char *begin, const char *end, T &shape) {
  detail::JsonCursor c(begin, end);
  if (!c.SkipBom()) return false;
  c.Ws();
  if (c.Cur() != '{') return false;
  T out;
  if (detail::Read(c, out) != detail::JsonCursor::kOk || !c.AtEnd()) return false;
  shape = std::move(out);
  return true;
}
template <class T>
bool FromJsonText(const std::string &text, T &shape) {
  return FromJsonText(text.data(), text.data() + text.size(), shape);
}

}  // namespace Lex
}  // namespace OrvAws

#endif
