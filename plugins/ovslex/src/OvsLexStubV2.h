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

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvAwsLexModel.h"
#include "OrvAwsLexStream.h"
#include "OrvHttp2ClientRequest.h"
#include "OvsLexStub.h"

namespace LEX {

class OrvLexClient;

namespace APIV2 {

class Stub;

/**
 * A Lex V2 call. The handlers are what the call hears from its HTTP/2 request and from Lex; here they
 * ignore everything, so a method overrides only what it uses.
 */
class Method : public MethodBase {
 public:
  Method(Channel *channel, Stub *stub);

  virtual void ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *request,
                                       const OrvHttp2Client::Http2Response &response);
  virtual void ProcessStreamDataEvent(OrvHttp2Client::Http2Request *request,
                                      const std::vector<uint8_t> &data);
  virtual void ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *request,
                                       OrvHttp2Client::Http2Request::ErrorCause cause);
  virtual void ProcessRequestCompleteEvent(OrvHttp2Client::Http2Request *request,
                                           OrvHttp2Client::Http2Request::CompletionCause cause);
  virtual void ProcessErrorEvent(const OrvAws::Lex::Error &error);
  virtual void ProcessPlaybackInterruptionEvent(const OrvAws::Lex::PlaybackInterruptionEvent &event);
  virtual void ProcessTranscriptEvent(const OrvAws::Lex::TranscriptEvent &event);
  virtual void ProcessTextResponseEvent(const OrvAws::Lex::TextResponseEvent &event);
  virtual void ProcessAudioResponseEvent(const OrvAws::Lex::AudioResponseEvent &event);
  virtual void ProcessIntentEvent(const OrvAws::Lex::IntentResultEvent &event);
};

/**
 * A Lex conversation as the channel keeps it across RECOGNIZEs: the StartConversation method implements
 * it. The channel copies the four identity values in when it makes the conversation, and reuses the
 * conversation while a request names the same four; otherwise it disconnects it and waits for
 * Channel::ProcessPendingClose() before it makes the next one.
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

  /** Found by the first Invoke() of a method of this stub and kept for the stub's life; not owned. */
  OrvLexClient *GetLexClient() const { return lex_client_; }
  void SetLexClient(OrvLexClient *client) { lex_client_ = client; }

 private:
  OrvLexClient *lex_client_ = nullptr;
  ConversationFactory factory_;
};

/** What a V2 method hears, carried to the worker. |request| is null for the decoded Lex events. */
class LexEvent : public OrvEdpf::AsyncEvent {
 public:
  LexEvent(Method *method, OrvHttp2Client::Http2Request *request) : method_(method), request_(request) {}

 protected:
  Method *method_;                         // not owned
  OrvHttp2Client::Http2Request *request_;  // not owned
};

class LexStreamReadyEvent : public LexEvent {
 public:
  LexStreamReadyEvent(Method *method, OrvHttp2Client::Http2Request *request,
                      const OrvHttp2Client::Http2Response &response)
      : LexEvent(method, request), response_(response) {}
  void Process() override { method_->ProcessStreamReadyEvent(request_, response_); }

 private:
  OrvHttp2Client::Http2Response response_;
};

class LexStreamDataEvent : public LexEvent {
 public:
  LexStreamDataEvent(Method *method, OrvHttp2Client::Http2Request *request, const std::vector<uint8_t> &data)
      : LexEvent(method, request), data_(data) {}
  void Process() override { method_->ProcessStreamDataEvent(request_, data_); }

 private:
  std::vector<uint8_t> data_;
};

class LexStreamErrorEvent : public LexEvent {
 public:
  LexStreamErrorEvent(Method *method, OrvHttp2Client::Http2Request *request,
                      OrvHttp2Client::Http2Request::ErrorCause cause)
      : LexEvent(method, request), cause_(cause) {}
  void Process() override { method_->ProcessStreamErrorEvent(request_, cause_); }

 private:
  OrvHttp2Client::Http2Request::ErrorCause cause_;
};

class LexRequestCompleteEvent : public LexEvent {
 public:
  LexRequestCompleteEvent(Method *method, OrvHttp2Client::Http2Request *request,
                          OrvHttp2Client::Http2Request::CompletionCause cause)
      : LexEvent(method, request), cause_(cause) {}
  void Process() override { method_->ProcessRequestCompleteEvent(request_, cause_); }

 private:
  OrvHttp2Client::Http2Request::CompletionCause cause_;
};

/** A decoded Lex event of type T, handed to the method's handler H. */
template <class T, void (Method::*H)(const T &)>
class LexModelEvent : public LexEvent {
 public:
  LexModelEvent(Method *method, const T &payload) : LexEvent(method, nullptr), payload_(payload) {}
  void Process() override { (method_->*H)(payload_); }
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

}  // namespace APIV2
}  // namespace LEX

#endif
