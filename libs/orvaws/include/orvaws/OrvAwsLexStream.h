/*
 * The StartConversation event stream on top of the model: framing of outgoing events, the
 * service's errors, and the handler that turns decoded messages into typed Lex events.
 *
 * StartConversationHandler is an EventStreamHandler: give it to an EventStreamDecoder and it
 * calls the registered callback for each event as the decoder finds it, on the thread that
 * pumps the decoder. Exception and error messages, a payload that is not the event's JSON, and
 * a broken stream all reach the error callback, so a stream never fails silently. Heartbeats
 * go to their own callback. Event types this side does not receive are logged and dropped.
 */
#ifndef ORVAWS_LEX_STREAM_H
#define ORVAWS_LEX_STREAM_H

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvaws/OrvAwsEventStream.h"
#include "orvaws/OrvAwsLexModel.h"
#include "orvaws/OrvAwsSigv4.h"

namespace OrvAws {
namespace Lex {

enum class LexRuntimeV2Errors {
  Unknown = 0,
  AccessDenied,
  BadGateway,
  Conflict,
  DependencyFailed,
  InternalServer,
  ResourceNotFound,
  Throttling,
  Validation,
  StreamDecode,    // the event stream itself is broken
  MalformedEvent,  // a message whose payload is not its event's JSON
};

const char *ErrorTypeName(LexRuntimeV2Errors type);

/** An error reported by the service on the stream, or found in what it sent. */
struct Error {
  enum class PayloadType { None, JsonText, XmlText };

  LexRuntimeV2Errors errorType = LexRuntimeV2Errors::Unknown;
  std::string exceptionName;
  std::string message;
  std::string remoteHostIpAddress;
  std::string requestId;
  std::map<std::string, std::string> responseHeaders;
  int responseCode = 0;
  bool retryable = false;
  PayloadType payloadType = PayloadType::None;
  std::string jsonPayload;
  std::string xmlPayload;
};

/** Error of a named exception event, with the exception's HTTP status and retry class. */
Error ErrorForException(const std::string &exceptionName, const std::string &message);

/** The request that opens a conversation; the identifiers go into the path. */
struct StartConversationRequest {
  std::optional<std::string> botId;
  std::optional<std::string> botAliasId;
  std::optional<std::string> localeId;
  std::optional<std::string> sessionId;
  std::optional<std::string> conversationMode;  // AUDIO or TEXT, sent as x-amz-lex-conversation-mode

  /** "/bots/{botId}/botAliases/{botAliasId}/botLocales/{localeId}/sessions/{sessionId}/conversation", each
   * encoded. */
  std::string Path() const;
  /**
   * The unsigned HTTP request to endpointUri (its path, if any, comes first): POST, the path,
   * Content-Type application/vnd.amazon.eventstream and the mode header when set. False when an
   * identifier is not set or the endpoint is not an http(s) URI.
   */
  bool BuildHttpRequest(const std::string &endpointUri, HttpRequest &out) const;
};

/**
 * Frames an outgoing event: ":message-type" event, ":event-type" the event's type,
 * ":content-type" application/json, payload the compact JSON.
 */
template <class E>
OrvAws::Message ComposeEventMessage(const E &event) {
  OrvAws::Message m;
  m.InsertHeader(":message-type", HeaderValue::String("event"));
  m.InsertHeader(":event-type", HeaderValue::String(E::kEventType));
  m.InsertHeader(":content-type", HeaderValue::String("application/json"));
  m.SetPayload(ToJsonText(event));
  return m;
}

class StartConversationHandler : public EventStreamHandler {
 public:
  /** Takes the event as an rvalue, so a callback can keep it without a copy (const E & binds too). */
  template <class E>
  using Callback = std::function<void(E &&)>;

  void SetPlaybackInterruptionEventCallback(Callback<PlaybackInterruptionEvent> cb) {
    playbackInterruption_ = std::move(cb);
  }
  void SetTranscriptEventCallback(Callback<TranscriptEvent> cb) { transcript_ = std::move(cb); }
  void SetIntentResultEventCallback(Callback<IntentResultEvent> cb) { intentResult_ = std::move(cb); }
  void SetTextResponseEventCallback(Callback<TextResponseEvent> cb) { textResponse_ = std::move(cb); }
  void SetAudioResponseEventCallback(Callback<AudioResponseEvent> cb) { audioResponse_ = std::move(cb); }
  void SetHeartbeatEventCallback(Callback<HeartbeatEvent> cb) { heartbeat_ = std::move(cb); }
  void SetOnErrorCallback(Callback<Error> cb) { error_ = std::move(cb); }

  void OnMessage(OrvAws::Message &&message) override;
  /** Reads the event straight from the decoder's bytes. */
  void OnMessageView(const MessageView &view) override;
  void OnDecodeError(DecodeError error) override;

 private:
  template <class E>
  void Dispatch(std::string_view eventType, const MessageView &message, const Callback<E> &cb);
  void ReportError(Error &&error);

  Callback<PlaybackInterruptionEvent> playbackInterruption_;
  Callback<TranscriptEvent> transcript_;
  Callback<IntentResultEvent> intentResult_;
  Callback<TextResponseEvent> textResponse_;
  Callback<AudioResponseEvent> audioResponse_;
  Callback<HeartbeatEvent> heartbeat_;
  Callback<Error> error_;
};

}  // namespace Lex
}  // namespace OrvAws

#endif
