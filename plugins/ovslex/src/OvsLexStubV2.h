/*
 * The Lex V2 layer of the method framework: the V2 stub, the V2 method with its handlers for what the
 * HTTP/2 client and the event-stream decoder report, the conversation interface the channel keeps from
 * one RECOGNIZE to the next, and the LexEvent family that carries those reports to the engine's worker.
 *
 * Threads: everything runs on the engine's worker, except that a LexEvent may be made and posted on any
 * thread (the HTTP/2 client's handler callbacks do so on the client's loop thread). An event owns a copy
 * of its payload, because what the poster was given is only valid during its call.
 */
#ifndef OVSLEX_STUB_V2_H
#define OVSLEX_STUB_V2_H

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OvsLexLiveCounts.h"
#include "OvsLexRateConverter.h"
#include "OvsLexSettings.h"
#include "OvsLexStub.h"
#include "orvaneserver/mrcp_recog.h"
#include "orvaws/OrvAwsEventStreamSigner.h"
#include "orvaws/OrvAwsLexModel.h"
#include "orvaws/OrvAwsLexStream.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"
#include "orvedpf/OrvEdpfTimer.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace LEX {

class OrvLexClient;
class RegionFailover;

namespace APIV2 {

class Stub;

/**
 * A Lex V2 call. The handlers are what the call hears from its HTTP/2 request and from Lex; here they
 * ignore everything, so a method overrides only what it uses.
 */
class Method : public MethodBase, public std::enable_shared_from_this<Method> {
 public:
  Method(Channel *channel, Stub *stub);

  /** The channel may be gone: events and timers for the method are dropped. */
  bool IsDetached() const { return detached_; }

  virtual void ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *request,
                                       const OrvHttp2Client::Http2Response &response);
  virtual void ProcessStreamDataEvent(OrvHttp2Client::Http2Request *request,
                                      const std::vector<uint8_t> &data);
  /** |reason|: the connection's account of the failure (address, TLS verification), or empty. */
  virtual void ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *request,
                                       OrvHttp2Client::Http2Request::ErrorCause cause,
                                       const std::string &reason);
  virtual void ProcessRequestCompleteEvent(OrvHttp2Client::Http2Request *request,
                                           OrvHttp2Client::Http2Request::CompletionCause cause);
  virtual void ProcessErrorEvent(const OrvAws::Lex::Error &error);
  virtual void ProcessPlaybackInterruptionEvent(const OrvAws::Lex::PlaybackInterruptionEvent &event);
  virtual void ProcessTranscriptEvent(const OrvAws::Lex::TranscriptEvent &event);
  virtual void ProcessTextResponseEvent(const OrvAws::Lex::TextResponseEvent &event);
  virtual void ProcessAudioResponseEvent(const OrvAws::Lex::AudioResponseEvent &event);
  virtual void ProcessIntentEvent(const OrvAws::Lex::IntentResultEvent &event);

 protected:
  bool detached_ = false;
};

/**
 * A Lex conversation as the channel keeps it across RECOGNIZEs: the StartConversation method implements
 * it. The channel copies the identity values in when it makes the conversation, and reuses the
 * conversation while a request names the same ones; otherwise it disconnects it and waits for
 * Channel::ProcessPendingClose() before it makes the next one. The region and endpoint belong to the
 * identity: a stream is signed for one region and sent to one endpoint.
 */
class ConversationMethod : public Method {
 public:
  ConversationMethod(Channel *channel, Stub *stub) : Method(channel, stub) {}

  /**
   * Ends the conversation. True when it was open and now winds down: it then calls the channel's
   * ProcessPendingClose() (on the worker) once its HTTP/2 request has finished. False when there was
   * nothing to wind down; ProcessPendingClose() is not called then.
   */
  virtual bool Disconnect() = 0;

  std::string bot_name;
  std::string alias;
  std::string session_id;
  std::string language;
  std::string region;  // resolved: an empty request region is the process's default
  std::string endpoint_override;
};

/** Makes the conversation for a channel; an empty pointer when none can be made. */
typedef std::function<std::shared_ptr<ConversationMethod>(Channel *channel, Stub *stub)> ConversationFactory;

/** The V2 stub: makes the channel's conversation. */
class Stub : public StubBase {
 public:
  explicit Stub(Channel *channel) : StubBase(channel) {}

  /** Nothing to prepare. True. */
  bool CreateStub() override { return true; }

  /**
   * A new conversation for the stub's channel, made by the factory; an empty pointer (logged at WARNING)
   * when there is no factory or it makes nothing, which fails the request.
   */
  std::shared_ptr<ConversationMethod> CreateStartConversationMethod();
  void SetConversationFactory(ConversationFactory factory) { factory_ = std::move(factory); }

  /** The client the stub's last conversation was opened with; not owned. */
  OrvLexClient *GetLexClient() const { return lex_client_; }
  void SetLexClient(OrvLexClient *client) { lex_client_ = client; }

 private:
  OrvLexClient *lex_client_ = nullptr;
  ConversationFactory factory_;
};

/**
 * What a V2 method hears, carried to the worker. |request| is null for the decoded Lex events. The event
 * holds the method weakly: the channel may release the method while events for it are still queued, and
 * those are then dropped unprocessed.
 */
class LexEvent : public OrvEdpf::AsyncEvent {
 public:
  LexEvent(std::weak_ptr<Method> method, OrvHttp2Client::Http2Request *request)
      : method_(std::move(method)), request_(request) {}
  void Process() final {
    std::shared_ptr<Method> method = method_.lock();
    if (method && !method->IsDetached()) Deliver(*method);
  }

 protected:
  virtual void Deliver(Method &method) = 0;

  std::weak_ptr<Method> method_;
  OrvHttp2Client::Http2Request *request_;  // not owned
};

class LexStreamReadyEvent : public LexEvent {
 public:
  LexStreamReadyEvent(std::weak_ptr<Method> method, OrvHttp2Client::Http2Request *request,
                      const OrvHttp2Client::Http2Response &response)
      : LexEvent(std::move(method), request), response_(response) {}
  void Deliver(Method &method) override { method.ProcessStreamReadyEvent(request_, response_); }

 private:
  OrvHttp2Client::Http2Response response_;
};

class LexStreamDataEvent : public LexEvent {
 public:
  LexStreamDataEvent(std::weak_ptr<Method> method, OrvHttp2Client::Http2Request *request,
                     const std::vector<uint8_t> &data)
      : LexEvent(std::move(method), request), data_(data) {}
  void Deliver(Method &method) override { method.ProcessStreamDataEvent(request_, data_); }

 private:
  std::vector<uint8_t> data_;
};

class LexStreamErrorEvent : public LexEvent {
 public:
  LexStreamErrorEvent(std::weak_ptr<Method> method, OrvHttp2Client::Http2Request *request,
                      OrvHttp2Client::Http2Request::ErrorCause cause, std::string reason = std::string())
      : LexEvent(std::move(method), request), cause_(cause), reason_(std::move(reason)) {}
  void Deliver(Method &method) override { method.ProcessStreamErrorEvent(request_, cause_, reason_); }

 private:
  OrvHttp2Client::Http2Request::ErrorCause cause_;
  std::string reason_;
};

class LexRequestCompleteEvent : public LexEvent {
 public:
  LexRequestCompleteEvent(std::weak_ptr<Method> method, OrvHttp2Client::Http2Request *request,
                          OrvHttp2Client::Http2Request::CompletionCause cause)
      : LexEvent(std::move(method), request), cause_(cause) {}
  void Deliver(Method &method) override { method.ProcessRequestCompleteEvent(request_, cause_); }

 private:
  OrvHttp2Client::Http2Request::CompletionCause cause_;
};

/** A decoded Lex event of type T, handed to the method's handler H. */
template <class T, void (Method::*H)(const T &)>
class LexModelEvent : public LexEvent {
 public:
  LexModelEvent(std::weak_ptr<Method> method, T payload)
      : LexEvent(std::move(method), nullptr), payload_(std::move(payload)) {}
  void Deliver(Method &method) override { (method.*H)(payload_); }
  const T &GetPayload() const { return payload_; }

 private:
  T payload_;
};

typedef LexModelEvent<OrvAws::Lex::Error, &Method::ProcessErrorEvent> LexErrorEvent;
typedef LexModelEvent<OrvAws::Lex::PlaybackInterruptionEvent, &Method::ProcessPlaybackInterruptionEvent>
    LexPlaybackInterruptionEvent;
typedef LexModelEvent<OrvAws::Lex::TranscriptEvent, &Method::ProcessTranscriptEvent> LexTranscriptEvent;
typedef LexModelEvent<OrvAws::Lex::TextResponseEvent, &Method::ProcessTextResponseEvent> LexTextResponseEvent;
typedef LexModelEvent<OrvAws::Lex::AudioResponseEvent, &Method::ProcessAudioResponseEvent>
    LexAudioResponseEvent;
typedef LexModelEvent<OrvAws::Lex::IntentResultEvent, &Method::ProcessIntentEvent> LexIntentEvent;

/** One recognition within a conversation: what Lex has sent for it so far. */
struct StartConversationContext {
  enum ResultFlag : uint32_t {
    TRANSCRIPT = 1,
    INTENT = 2,
    TEXT_RESPONSE = 4,
    AUDIO_RESPONSE = 8,
  };

  std::string transcript;
  OrvAws::Lex::TextResponseEvent text_response;
  OrvAws::Lex::IntentResultEvent intent_result;
  uint32_t expected = 0;
  uint32_t received = 0;
  uint32_t saved_expected = 0;  // expected before an intent without a transcript dropped that bit
  // Lex's answer to the configuration's dialog action rather than to the caller: never an empty result.
  bool answers_configuration = false;
  // An empty answer that came while the caller was still heard, held back in case Lex follows it with a
  // real one; the recognition ends with it (no-match or no-input) when nothing follows.
  bool held_empty = false;
  OrvAws::Lex::IntentResultEvent held_intent;
  OrvAws::Lex::TextResponseEvent held_text;
  bool interrupted = false;  // Lex heard the caller over its prompt since the held answer

  bool IsComplete() const { return (received & expected) == expected; }
  /** Lex has begun another answer since the held one. */
  bool AnsweringAgain() const { return received != 0 || interrupted; }
};

/**
 * Carries the HTTP/2 client's calls (on its loop thread) to the worker as LexEvents. It holds the method
 * weakly and lives as long as its request: when the method goes while the request is still in flight, the
 * request is abandoned to the client together with this relay, so a call already running on the loop
 * thread finishes on a live object.
 */
class StreamRelay : public OrvHttp2Client::Http2Request::Handler {
 public:
  StreamRelay(std::weak_ptr<Method> method, OrvEdpf::SoftEventProcessor *processor)
      : method_(std::move(method)), processor_(processor) {}
  ~StreamRelay() override {
    StreamEnded();
    // The client lets the relay go once it has deleted the request abandoned to it.
    if (holds_abandoned_) LiveCounts::Add(LiveCounts::Get().requests, -1);
  }
  StreamRelay(const StreamRelay &) = delete;
  StreamRelay &operator=(const StreamRelay &) = delete;
  /** The request was submitted: its stream counts as open until it completes or the relay goes. */
  void StreamStarted() {
    if (!stream_open_.exchange(true)) LiveCounts::Add(LiveCounts::Get().streams, 1);
  }
  /** Its request is handed to the client to delete (worker, before Abandon). */
  void RequestAbandoned() { holds_abandoned_ = true; }

  void OnResponse(OrvHttp2Client::Http2Request *request,
                  const OrvHttp2Client::Http2Response &response) override;
  void OnData(OrvHttp2Client::Http2Request *request, const std::vector<uint8_t> &data) override;
  void OnError(OrvHttp2Client::Http2Request *request,
               OrvHttp2Client::Http2Request::ErrorCause cause) override;
  void OnComplete(OrvHttp2Client::Http2Request *request,
                  OrvHttp2Client::Http2Request::CompletionCause cause) override;
  void OnDataSent(OrvHttp2Client::Http2Request *request) override;

 private:
  void Post(std::unique_ptr<OrvEdpf::AsyncEvent> event);
  void StreamEnded() {
    if (stream_open_.exchange(false)) LiveCounts::Add(LiveCounts::Get().streams, -1);
  }

  std::weak_ptr<Method> method_;
  OrvEdpf::SoftEventProcessor *processor_;  // the engine's worker; outlives the HTTP/2 client
  std::atomic<bool> stream_open_{false};    // set on the worker, cleared on the loop thread
  bool holds_abandoned_ = false;            // set before the client may hold the last reference
};

/**
 * The message of an AudioInputEvent with a fixed content type, made again for each piece of audio: the
 * headers and the JSON around the audio are made once, so a piece costs its Base64 and nothing else.
 * Its payload is the text ToJsonText gives for the same event.
 */
class AudioEventComposer {
 public:
  /** For events with this content type (none: the member is left out). */
  void Configure(const std::optional<std::string> &content_type);
  /**
   * The event carrying |size| (> 0) bytes of audio, with its id (characters of Lex's event id pattern
   * only, which JSON does not escape) and its time; valid until the next call.
   */
  const OrvAws::Message &Compose(const uint8_t *data, size_t size, const std::string &event_id,
                                 int64_t timestamp_ms);

 private:
  OrvAws::Message message_;
  std::string middle_;  // what follows the audio's closing quote up to the event id
  bool configured_ = false;
};

/** The sample rate named by an audio content type ("...; sample-rate=8000; ..."), or 0. */
uint32_t SampleRateOfContentType(const std::string &content_type);

/**
 * A Lex V2 StartConversation: one long-lived HTTP/2 stream per channel, each RECOGNIZE one recognition
 * context on it. Outgoing events are framed, signed and chained by the encoder; what comes back is decoded
 * on the worker and reported through the LexEvents above, so every handler runs on the worker.
 *
 * Lex ends the caller's turn itself, on a pause in the audio it hears: after the channel's own end of input
 * the method therefore goes on sending the call's audio (tapped from the host's frames) until Lex's results
 * arrive, and a result timer bounds the wait for a Lex that never answers.
 */
class StartConversationMethod : public ConversationMethod {
 public:
  StartConversationMethod(Channel *channel, Stub *stub);
  ~StartConversationMethod() override;

  // MethodBase.
  bool Invoke() override;
  void Clear() override;
  bool ProcessNoInput() override;
  bool ProcessStop() override;
  bool ProcessStartTimers() override;
  bool ProcessStartOfSpeechInput() override;
  bool ProcessSpeechInput(DataChunk &chunk, bool last) override;
  bool ProcessDtmfInput(const std::string &digits, bool flag) override;
  bool ProcessDtmfDigit(char digit) override;
  const std::string &GetName() const override;
  bool Cancel() override;

  // Method.
  void ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *request,
                               const OrvHttp2Client::Http2Response &response) override;
  void ProcessStreamDataEvent(OrvHttp2Client::Http2Request *request,
                              const std::vector<uint8_t> &data) override;
  void ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *request,
                               OrvHttp2Client::Http2Request::ErrorCause cause,
                               const std::string &reason) override;
  void ProcessRequestCompleteEvent(OrvHttp2Client::Http2Request *request,
                                   OrvHttp2Client::Http2Request::CompletionCause cause) override;
  void ProcessErrorEvent(const OrvAws::Lex::Error &error) override;
  void ProcessPlaybackInterruptionEvent(const OrvAws::Lex::PlaybackInterruptionEvent &event) override;
  void ProcessTranscriptEvent(const OrvAws::Lex::TranscriptEvent &event) override;
  void ProcessTextResponseEvent(const OrvAws::Lex::TextResponseEvent &event) override;
  void ProcessAudioResponseEvent(const OrvAws::Lex::AudioResponseEvent &event) override;
  void ProcessIntentEvent(const OrvAws::Lex::IntentResultEvent &event) override;

  // ConversationMethod.
  bool Disconnect() override;

  // The result timer and the audio tap's drain timer have elapsed (worker).
  void OnTimeoutElapsed(OrvEdpf::Timer *timer);
  /** A timer of a detached method elapsed: it is released without touching the channel. */
  void DropTimer(OrvEdpf::Timer *timer);

  virtual bool CreateContext();

  /** "en-US" gives "en_US"; anything without "-" as its third character is kept. */
  static void GetLocale(const std::string &locale, std::string &out);
  void SetHandlers();
  /** The signed opening request on the client's endpoint; false when an identifier is missing or signing
   * fails. */
  bool ComposeStartConversation(OrvLexClient *client, const OrvAws::Lex::StartConversationRequest &request,
                                OrvAws::HttpRequest &signed_request);
  bool SendConfig();
  bool SendInput(const DataChunk &chunk);
  bool SendInputComplete();
  bool SendDtmf(char digit);
  bool SendPlaybackComplete();
  bool SendDisconnect();
  void ProcessFinalResponse();
  /** True when Lex's answer carries nothing of the caller's input (no transcript, no keys). */
  bool IsEmptyResult() const;
  /** Ends the recognition with the context's answer: no-match or no-input when it is empty. */
  void CompleteWithAnswer(bool empty);
  /**
   * Ends the plug-in's side of the stream: with |end_stream|, as the AWS SDKs do (the empty signed message
   * that closes the signature chain, then END_STREAM, and Lex's own end awaited for a while); without it
   * (a server not to be waited for), the stream is reset.
   */
  bool CompleteRequest(bool end_stream = true);
  void ComposeRecogResult(std::string &content_type, std::string &body,
                          mrcp_recog_completion_cause_e &cause) const;

  // Framing: each gives the signed event-stream bytes of one event.
  bool ComposeConfig(const OrvAws::Lex::ConfigurationEvent &event, std::vector<uint8_t> &out);
  bool ComposeAudioInputEvent(const OrvAws::Lex::AudioInputEvent &event, std::vector<uint8_t> &out);
  bool ComposeDTMFInputEvent(const OrvAws::Lex::DTMFInputEvent &event, std::vector<uint8_t> &out);
  bool ComposePlaybackComplete(const OrvAws::Lex::PlaybackCompletionEvent &event, std::vector<uint8_t> &out);
  bool ComposeDisconnectionEvent(const OrvAws::Lex::DisconnectionEvent &event, std::vector<uint8_t> &out);

  bool IsStreamOpen() const { return stream_open_; }
  bool IsStreamReady() const { return stream_ready_; }
  bool IsCompletionRequested() const { return completion_requested_; }
  const std::shared_ptr<StartConversationContext> &GetContext() const { return context_; }
  OrvHttp2Client::Http2Request *GetRequest() const { return request_; }
  /**
   * The id of the next event sent on the conversation: the session id (cut to fit Lex's 100 characters,
   * characters outside its pattern made "_"), "-", a letter for the event's kind (c configuration, a audio,
   * d DTMF, p playback completion, x disconnection) and a number counting the conversation's events.
   * Taken into the current recognition's record as its first or last event.
   */
  const std::string &NextEventId(char kind);  // valid until the next call
  /** The kind of event an id of NextEventId names ("AudioInputEvent"), or null for another id. */
  const char *EventKindOf(const std::string &event_id) const;
  /** Lex's request id of the current stream's response; empty before one. */
  const std::string &GetLexRequestId() const { return lex_request_id_; }
  /** The breaker's name of the region the current conversation was opened in; empty without failover. */
  std::string GetRegion() const {
    return route_index_ < route_.size() ? route_[route_index_].key : std::string();
  }

 private:
  /** Text from the service for a log line: the stream's session token masked wherever it is echoed. */
  std::string ServerTextForLog(const std::string &text) const;
  bool OpenStream();
  template <class E>
  bool Frame(const E &event, std::vector<uint8_t> &out);
  bool Send(const std::vector<uint8_t> &bytes);
  bool Send(std::vector<uint8_t> &&bytes);
  /** Converts and sends audio in 320-byte events; no recording, no end-of-input check. */
  void SendAudio(const uint8_t *data, size_t size);
  bool PrepareConverter();
  void CheckResultFlags();
  void StartResultTimer();
  void StopResultTimer();
  /** How long a held empty answer waits, from the end of input, for Lex to follow it with another. */
  int64_t FollowUpMs() const;
  bool AwaitingFollowUp() const;
  void StartAudioTap();
  void StopAudioTap();
  void StartEndWait();
  void StopEndWait();
  void DeleteRequest();
  void AbandonRequest();
  /**
   * The current recognition has failed for |reason|: one WARNING with it, the session id, Lex's request id
   * and the recognition's event ids, and the reason in the record. Once per recognition; nothing without
   * an active recognition.
   */
  void ReportFailure(const std::string &reason);
  /** A refused stream has ended (or waited long enough): its status, Lex's error type and message. */
  void FinishRefusal();
  /** True while the wait for a client's first credentials goes on; false once it has timed out. */
  bool WaitForCredentials();
  void StopCredentialsWait();
  OrvLexClient *PrimaryClient();
  /**
   * The regions a new conversation may be opened in, in the order the engine's breaker gives: the request's
   * own region and, when it names a secondary region, that one. One region only without a secondary.
   */
  void PlanRoute();
  /**
   * The opening stream failed before Lex answered, for |reason|: told to the breaker, and, when another
   * region is left, the same recognition opens the conversation there with what was sent given back. False
   * when the failure is to end the recognition as usual.
   */
  bool TryFailover(const std::string &reason);
  /** What the stream being given up took of the caller's input goes back to the channel, to be sent first. */
  bool GiveBackSentInput();
  /**
   * Lex refused the conversation being opened because the session still has a stream (ConflictException,
   * |reason|): it is opened again after a growing wait while the recognition's budget allows. False when
   * the recognition is to fail instead.
   */
  bool RetryAfterConflict(const std::string &reason);
  /**
   * The conversation's region failed it after the opening (a result timeout, a lost connection): the
   * breaker counts it as it counts a failed opening.
   */
  void NoteRegionFailure(const std::string &reason);
  bool CanFailOver() const;
  /** Lex's exceptions that tell of the region's own trouble. */
  static bool IsFailoverException(const std::string &name);
  /** Lex answered the opening conversation: it stays where it is. */
  void NoteLexAnswered();
  /** The opening is over (answered, or the recognition ended): a probe still running is released. */
  void EndOpening();
  /** Keeps what goes out while the conversation opens, for a stream opened again (another region, a
   * conflict). */
  void KeepWhileOpening(const uint8_t *data, size_t size);

  std::shared_ptr<StartConversationContext> context_;
  OrvHttp2Client::Http2Request *request_ = nullptr;  // owned
  std::shared_ptr<StreamRelay> relay_;               // the request's handler
  OrvAws::EventStreamEncoder encoder_;
  OrvAws::EventStreamDecoder decoder_;
  OrvAws::Lex::StartConversationHandler handler_;
  bool stream_open_ = false;
  bool stream_ready_ = false;
  bool completion_requested_ = false;
  bool reopen_after_complete_ = false;  // a RECOGNIZE arrived while the old stream wound down
  std::string input_content_type_;      // of the current recognition's audio events
  char last_dtmf_sent_ = 0;             // of the current recognition
  bool refused_retried_ = false;        // the current recognition's stream was opened again once
  AudioRateConverter converter_;
  AudioEventComposer audio_events_;
  std::vector<uint8_t> piece_bytes_;             // one encoded audio event, reused
  std::vector<uint8_t> tapped_;                  // audio drained from the channel's tap
  OrvEdpf::Timer *result_timer_ = nullptr;       // owned by the timer queue while started
  OrvEdpf::Timer *tap_timer_ = nullptr;          // likewise
  OrvEdpf::Timer *credentials_timer_ = nullptr;  // likewise
  OrvEdpf::Timer *end_timer_ = nullptr;          // likewise: the wait for Lex to end its side
  int64_t credentials_deadline_ms_ = 0;          // of the current wait for credentials; 0: none
  uint64_t received_bytes_ = 0;     // stream bytes since the current recognition (or the gap between) began
  int64_t result_deadline_ms_ = 0;  // of the current recognition's wait for Lex; 0: none yet

  // Regional failover of the conversation being opened.
  struct RegionLeg {
    OrvLexClient *client;  // the engine's, not owned
    std::string key;       // the breaker's name of its region and endpoint
  };
  std::vector<RegionLeg> route_;            // empty or one: no failover
  size_t route_index_ = 0;                  // the leg the stream is (being) opened on
  RegionFailover *failover_ = nullptr;      // the engine's, which outlives every channel
  bool opening_ = false;                    // the current recognition opened the stream; Lex has not answered
  bool breaker_pending_ = false;            // the breaker waits to hear how the current leg went
  bool probe_ = false;                      // the current leg is the breaker's probe of its region
  std::vector<uint8_t> sent_audio_;         // sent on the opening stream, for the next leg
  bool sent_audio_overflow_ = false;        // more than is kept was sent: no failover
  std::string sent_dtmf_;                   // likewise, the keys
  uint64_t recorded_replay_ = 0;            // bytes at the head of the parked audio that are recorded already
  bool failover_exception_queued_ = false;  // decoded, its LexErrorEvent not processed yet
  bool exception_queued_ = false;           // any exception decoded, its LexErrorEvent not processed yet
  bool answer_counted_ = false;             // the breaker has heard that Lex answered this recognition

  // A conversation Lex refused as busy (ConflictException), opened again after a wait.
  OrvEdpf::Timer *conflict_timer_ = nullptr;  // owned by the timer queue while started
  int64_t conflict_deadline_ms_ = 0;          // the last moment a retry may start; 0: no conflict yet
  int64_t conflict_delay_ms_ = 0;             // the next wait
  int conflict_refusals_ = 0;                 // of the current recognition
  std::string conflict_reason_;               // Lex's last refusal

  // What traces a call on both sides.
  std::string event_prefix_;       // of NextEventId; made once
  std::string event_id_;           // the last NextEventId
  uint64_t event_serial_ = 0;      // events sent on the conversation
  std::string lex_request_id_;     // x-amzn-requestid of the current stream's response
  bool failure_reported_ = false;  // the current recognition's WARNING is out
  // A non-200 answer: its reason is in x-amzn-errortype and in the body's message, which follows.
  struct Refusal {
    std::string status;
    std::string error_type;
    std::string body;
  };
  std::optional<Refusal> refusal_;
};

/** The production factory: a StartConversationMethod for every conversation. */
ConversationFactory StartConversationFactory();

}  // namespace APIV2
}  // namespace LEX

#endif
