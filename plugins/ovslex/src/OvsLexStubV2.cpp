#include "OvsLexStubV2.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "OvsLexChannel.h"
#include "OvsLexEngine.h"
#include "OvsLexProbe.h"
#include "OvsLexProfile.h"
#include "OvsLexProxy.h"
#include "OvsLexResult.h"
#include "OvsLexUtil.h"
#include "mpf_sdi_detector.h"
#include "orvaws/OrvAwsRedact.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace LEX {
namespace APIV2 {

namespace {
constexpr char kLex[] = "lex";
}

Method::Method(Channel *channel, Stub *stub) : MethodBase(channel, stub) {}

void Method::ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *, const OrvHttp2Client::Http2Response &) {}
void Method::ProcessStreamDataEvent(OrvHttp2Client::Http2Request *, const std::vector<uint8_t> &) {}
void Method::ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *, OrvHttp2Client::Http2Request::ErrorCause,
                                     const std::string &) {}
void Method::ProcessRequestCompleteEvent(OrvHttp2Client::Http2Request *,
                                         OrvHttp2Client::Http2Request::CompletionCause) {}
void Method::ProcessErrorEvent(const OrvAws::Lex::Error &) {}
void Method::ProcessPlaybackInterruptionEvent(const OrvAws::Lex::PlaybackInterruptionEvent &) {}
void Method::ProcessTranscriptEvent(const OrvAws::Lex::TranscriptEvent &) {}
void Method::ProcessTextResponseEvent(const OrvAws::Lex::TextResponseEvent &) {}
void Method::ProcessAudioResponseEvent(const OrvAws::Lex::AudioResponseEvent &) {}
void Method::ProcessIntentEvent(const OrvAws::Lex::IntentResultEvent &) {}

std::shared_ptr<ConversationMethod> Stub::CreateStartConversationMethod() {
  std::shared_ptr<ConversationMethod> method;
  // The factory is asked again for each method. Null comes back when no factory is set or when it
  // makes nothing, so callers must test the result.
  if (factory_) method = factory_(channel_, this);
  if (!method) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Conversation Method Available <%s@%s>",
            channel_->GetId(), kLex);
  }
  return method;
}

// ---- StreamRelay (HTTP/2 loop thread) ----

void StreamRelay::Post(std::unique_ptr<OrvEdpf::AsyncEvent> event) {
  // Without a processor the event is destroyed on return and the worker hears nothing of it.
  if (processor_) processor_->Post(std::move(event));
}

void StreamRelay::OnResponse(OrvHttp2Client::Http2Request *request,
                             const OrvHttp2Client::Http2Response &response) {
  Post(std::make_unique<LexStreamReadyEvent>(method_, request, response));
}

void StreamRelay::OnData(OrvHttp2Client::Http2Request *request, const std::vector<uint8_t> &data) {
  // Marked on the loop thread before the post, so the time the event spends in the worker's queue
  // is not part of it.
  Probe(kProbeLexData, request->GetUri().c_str());
  Post(std::make_unique<LexStreamDataEvent>(method_, request, data));
}

void StreamRelay::OnDataSent(OrvHttp2Client::Http2Request *request) {
  Probe(kProbeEndOfInputSent, request->GetUri().c_str());
}

void StreamRelay::OnError(OrvHttp2Client::Http2Request *request,
                          OrvHttp2Client::Http2Request::ErrorCause cause) {
  Post(std::make_unique<LexStreamErrorEvent>(method_, request, cause, request->GetErrorReason()));
}

void StreamRelay::OnComplete(OrvHttp2Client::Http2Request *request,
                             OrvHttp2Client::Http2Request::CompletionCause cause) {
  // Comes before the post: once the event is queued, the worker may handle it, delete the request
  // and drop its own reference to this relay while this call is still running.
  StreamEnded();
  Post(std::make_unique<LexRequestCompleteEvent>(method_, request, cause));
}

// ---- AudioEventComposer ----

void AudioEventComposer::Configure(const std::optional<std::string> &content_type) {
  OrvAws::Lex::AudioInputEvent shape;
  shape.contentType = content_type;
  message_ = OrvAws::Lex::ComposeEventMessage(shape);
  // The members between the audio and the event id ("{" and "}" left out), then the event id's own key.
  const std::vector<uint8_t> &rest = message_.GetPayload();
  middle_ = rest.size() > 2 ? "," + std::string(rest.begin() + 1, rest.end() - 1) : std::string();
  middle_ += ",\"eventId\":\"";
  configured_ = true;
}

const OrvAws::Message &AudioEventComposer::Compose(const uint8_t *data, size_t size,
                                                   const std::string &event_id, int64_t timestamp_ms) {
  static const char kHead[] = "{\"audioChunk\":\"";
  static const char kTime[] = "\",\"clientTimestampMillis\":";
  constexpr size_t kHeadSize = sizeof(kHead) - 1;
  constexpr size_t kTimeSize = sizeof(kTime) - 1;
  if (!configured_) Configure(std::string());
  char time_text[24];
  const int time_size =
      std::snprintf(time_text, sizeof(time_text), "%lld", static_cast<long long>(timestamp_ms));
  // Base64 and the event id have no character JSON escapes: they go straight into the payload.
  const size_t audio_size = OrvAws::Base64EncodedSize(size);
  std::vector<uint8_t> &payload = message_.GetPayload();
  payload.resize(kHeadSize + audio_size + 1 + middle_.size() + event_id.size() + kTimeSize +
                 static_cast<size_t>(time_size) + 1);
  uint8_t *at = payload.data();
  std::memcpy(at, kHead, kHeadSize);
  at += kHeadSize;
  OrvAws::Base64EncodeTo(data, size, reinterpret_cast<char *>(at));
  at += audio_size;
  *at++ = '"';
  at = std::copy(middle_.begin(), middle_.end(), at);
  at = std::copy(event_id.begin(), event_id.end(), at);
  at = std::copy(kTime, kTime + kTimeSize, at);
  at = std::copy(time_text, time_text + time_size, at);
  *at = '}';
  return message_;
}

// Reads the number after "sample-rate=": "audio/l16; sample-rate=8000; channels=1" gives 8000. A
// missing key, or a key without digits behind it, gives 0, which PrepareConverter() reads as "no
// rate named".
uint32_t SampleRateOfContentType(const std::string &content_type) {
  static const char kKey[] = "sample-rate=";
  size_t pos = content_type.find(kKey);
  if (pos == std::string::npos) return 0;
  pos += sizeof(kKey) - 1;
  uint32_t rate = 0;
  // Stops taking digits once the value has reached a million, so the largest result is 9999999 and
  // the arithmetic cannot overflow.
  while (pos < content_type.size() && content_type[pos] >= '0' && content_type[pos] <= '9' &&
         rate < 1000000) {
    rate = rate * 10 + static_cast<uint32_t>(content_type[pos] - '0');
    ++pos;
  }
  return rate;
}

// ---- StartConversationMethod ----

namespace {

const char *Id(const Channel *channel) {
  return channel->GetId();
}

// Bytes of audio in one AudioInputEvent: Lex takes at most 320.
constexpr size_t kAudioPiece = 320;
// How often tapped audio goes to Lex after the end of input.
constexpr int64_t kTapPeriodMs = 20;
// Room for the tapped audio between two drains, with a generous margin for a busy worker.
constexpr size_t kTapCapacityBytes = 32000;
// Audio kept of an opening conversation until Lex answers, for another region or another try: Lex's longest
// utterance (15 s) at 16 kHz. Past it the conversation is not opened again.
constexpr size_t kFailoverAudioBytes = 15 * 16000 * 2;
// Lex holds a session's stream until it notices the stream's connection is gone; a stream opened for the
// session meanwhile is refused with ConflictException. It is opened again after these waits (doubling up
// to the cap), within the recognition's result timeout, or this long when it has none.
constexpr int64_t kConflictFirstWaitMs = 200;
constexpr int64_t kConflictMaxWaitMs = 2000;
constexpr int64_t kConflictBudgetMs = 10000;
// How long a conversation waits for a new client's first credentials, and how often it looks.
constexpr int64_t kCredentialsWaitMs = 4000;
constexpr int64_t kCredentialsPollMs = 20;
// What Lex may send on a conversation stream before the plug-in takes it for a server that streams without
// end and resets the stream: during one recognition (several minutes of 16 kHz spoken prompt), and between
// recognitions (where Lex sends heartbeats and the rest of a prompt's audio).
constexpr uint64_t kRecognitionReceiveLimit = uint64_t{64} * 1024 * 1024;
constexpr uint64_t kIdleReceiveLimit = uint64_t{16} * 1024 * 1024;
// How long Lex may take to end its side once the plug-in has ended its own; then the stream is reset.
constexpr int64_t kStreamEndWaitMs = 3000;
// Of a refused stream's body, enough for Lex's JSON error document.
constexpr size_t kRefusalBodyLimit = 4096;
// Lex's event ids: at most 100 characters of [0-9a-zA-Z._:-]; the prefix leaves room for "-", the kind and
// twenty digits.
constexpr size_t kEventIdPrefixMax = 78;

int64_t NowMillis() {
  return apr_time_now() / 1000;
}

// The message of AWS's JSON error document ("message", or "Message" from some front ends); empty when the
// body is not one.
std::string ErrorDocumentMessage(const std::string &body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::string();
  for (const char *key : {"message", "Message"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

/**
 * A timer of the method that reaches it only while the method lives: the queue stops and deletes a timer
 * after its owner asked, which may be after the method has gone. Its own handler, so nothing it calls can
 * dangle.
 */
class MethodTimer : public OrvEdpf::TimerHandler, public CountedTimer {
 public:
  MethodTimer(std::weak_ptr<Method> method, int64_t timeout, Type type)
      : CountedTimer(this, timeout, type, DeleteOnStop), method_(std::move(method)) {}

  void OnTimeoutElapsed(OrvEdpf::Timer *timer) override {
    std::shared_ptr<Method> method = method_.lock();
    if (method && !method->IsDetached()) {
      // Timers of this class are made by StartConversationMethod alone, which is what makes the
      // downcast valid.
      static_cast<StartConversationMethod &>(*method).OnTimeoutElapsed(timer);
    } else if (method) {
      // A detached method may have lost its channel, so it just lets go of the timer and does none
      // of the work the timer was for.
      static_cast<StartConversationMethod &>(*method).DropTimer(timer);
    } else if (GetType() == OneShot) {
      delete this;  // an elapsed one-shot timer belongs to its handler
    }
  }

 private:
  std::weak_ptr<Method> method_;
};

}  // namespace

StartConversationMethod::StartConversationMethod(Channel *channel, Stub *stub)
    : ConversationMethod(channel, stub), decoder_(&handler_) {
  LiveCounts::Add(LiveCounts::Get().methods, 1);
}

StartConversationMethod::~StartConversationMethod() {
  LiveCounts::Add(LiveCounts::Get().methods, -1);
  // The channel may be going too: only what the method owns is touched here.
  StopCredentialsWait();
  StopResultTimer();
  if (tap_timer_) tap_timer_->Stop();
  if (conflict_timer_) conflict_timer_->Stop();
  AbandonRequest();
  EndOpening();  // the engine's breaker outlives every channel
}

const std::string &StartConversationMethod::GetName() const {
  static const std::string name = "StartConversation";
  return name;
}

bool StartConversationMethod::CreateContext() {
  if (context_active_) return false;
  context_ = std::make_shared<StartConversationContext>();
  context_active_ = true;
  received_bytes_ = 0;
  last_dtmf_sent_ = 0;
  refused_retried_ = false;
  result_deadline_ms_ = 0;
  failure_reported_ = false;
  answer_counted_ = false;
  conflict_deadline_ms_ = 0;
  conflict_refusals_ = 0;
  conflict_reason_.clear();
  return true;
}

const std::string &StartConversationMethod::NextEventId(char kind) {
  if (event_prefix_.empty()) {
    event_prefix_ = session_id.substr(0, kEventIdPrefixMax);
    for (char &c : event_prefix_) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != ':' && c != '-')
        c = '_';
    }
    if (event_prefix_.empty()) event_prefix_ = "ovslex";
  }
  // Fifty audio events a second per call: the id is written into the kept buffer, the record's copy into
  // its own, neither allocating once they have grown.
  char number[24];
  const int digits =
      std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(++event_serial_));
  event_id_.assign(event_prefix_);
  event_id_ += '-';
  event_id_ += kind;
  event_id_.append(number, static_cast<size_t>(digits));
  if (context_active_) {
    RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
    if (record.first_event_id.empty()) record.first_event_id = event_id_;
    record.last_event_id = event_id_;
  }
  return event_id_;
}

const char *StartConversationMethod::EventKindOf(const std::string &event_id) const {
  const size_t at = event_prefix_.size() + 1;
  if (event_prefix_.empty() || event_id.size() <= at + 1 ||
      event_id.compare(0, event_prefix_.size(), event_prefix_) != 0 || event_id[at - 1] != '-') {
    return nullptr;
  }
  for (size_t i = at + 1; i < event_id.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(event_id[i]))) return nullptr;
  }
  switch (event_id[at]) {
    case 'c':
      return "ConfigurationEvent";
    case 'a':
      return "AudioInputEvent";
    case 'd':
      return "DTMFInputEvent";
    case 'p':
      return "PlaybackCompletionEvent";
    case 'x':
      return "DisconnectionEvent";
    default:
      return nullptr;
  }
}

void StartConversationMethod::ReportFailure(const std::string &reason) {
  if (!context_active_ || failure_reported_) return;
  failure_reported_ = true;
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  record.failure_reason = OrvAws::RedactForLog(ServerTextForLog(reason));
  if (record.lex_request_id.empty()) record.lex_request_id = lex_request_id_;
  std::string events = record.first_event_id.empty() ? std::string("none") : record.first_event_id;
  if (record.last_event_id != record.first_event_id) events += ".." + record.last_event_id;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
          "Recognition Failed: %s [session %s, Lex request %s, events %s] <%s@%s>",
          record.failure_reason.c_str(), session_id.c_str(),
          record.lex_request_id.empty() ? "none" : record.lex_request_id.c_str(), events.c_str(),
          Id(channel_), kLex);
}

void StartConversationMethod::FinishRefusal() {
  if (!refusal_) return;
  Refusal refusal = std::move(*refusal_);
  refusal_.reset();
  std::string reason = "HTTP " + refusal.status;
  if (!refusal.error_type.empty()) reason += " " + refusal.error_type;
  const std::string message = ErrorDocumentMessage(refusal.body);
  if (!message.empty()) reason += ": " + message;
  if (refusal.error_type == "ConflictException" && RetryAfterConflict(reason)) return;
  if (conflict_refusals_ > 1) reason += " (refused " + std::to_string(conflict_refusals_) + " times)";
  ReportFailure(reason);
  CompleteRequest();
  channel_->ProcessError();
}

void StartConversationMethod::Clear() {
  StopCredentialsWait();
  StopResultTimer();
  if (conflict_timer_) {
    conflict_timer_->Stop();  // the queue deletes it
    conflict_timer_ = nullptr;
  }
  StopAudioTap();
  EndOpening();
  ClearContext();
  received_bytes_ = 0;
  // A refused stream whose recognition ended another way (no input, STOP) is not kept for the next one.
  if (refusal_) CompleteRequest();
}

bool StartConversationMethod::Cancel() {
  if (!context_) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Cancel Create Conversation <%s@%s>", Id(channel_), kLex);
  return true;
}

// Turns "en-US" into "en_US" and "es-419" into "es_419". The dash is looked for at the third
// character only, so a three-letter language code comes through unchanged.
void StartConversationMethod::GetLocale(const std::string &locale, std::string &out) {
  out = locale;
  if (out.size() >= 3 && out[2] == '-') out[2] = '_';
}

void StartConversationMethod::SetHandlers() {
  std::weak_ptr<Method> self = weak_from_this();
  Channel *channel = channel_;
  auto post = [self](std::unique_ptr<OrvEdpf::AsyncEvent> event) {
    std::shared_ptr<Method> method = self.lock();
    if (method) method->PostEvent(std::move(event));
  };
  handler_.SetHeartbeatEventCallback([channel](const OrvAws::Lex::HeartbeatEvent &) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Heartbeat Event <%s@%s>", Id(channel), kLex);
  });
  handler_.SetOnErrorCallback([this, channel, self, post](OrvAws::Lex::Error &&error) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Error Handler Called <%s@%s>", Id(channel), kLex);
    // Decoded on the worker, inside this method's own Pump: the end of the stream that follows the
    // exception may be processed before the exception's event, which then decides.
    failover_exception_queued_ = IsFailoverException(error.exceptionName);
    exception_queued_ = true;
    post(std::make_unique<LexErrorEvent>(self, std::move(error)));
  });
  handler_.SetPlaybackInterruptionEventCallback(
      [channel, self, post](OrvAws::Lex::PlaybackInterruptionEvent &&event) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Playback Interruption Handler Called <%s@%s>",
                Id(channel), kLex);
        post(std::make_unique<LexPlaybackInterruptionEvent>(self, std::move(event)));
      });
  handler_.SetTranscriptEventCallback([channel, self, post](OrvAws::Lex::TranscriptEvent &&event) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Transcript Handler Called <%s@%s>", Id(channel), kLex);
    post(std::make_unique<LexTranscriptEvent>(self, std::move(event)));
  });
  handler_.SetTextResponseEventCallback([channel, self, post](OrvAws::Lex::TextResponseEvent &&event) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Text Response Handler Called <%s@%s>", Id(channel),
            kLex);
    post(std::make_unique<LexTextResponseEvent>(self, std::move(event)));
  });
  handler_.SetAudioResponseEventCallback([channel, self, post](OrvAws::Lex::AudioResponseEvent &&event) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Audio Response Handler Called <%s@%s>", Id(channel),
            kLex);
    post(std::make_unique<LexAudioResponseEvent>(self, std::move(event)));
  });
  handler_.SetIntentResultEventCallback([channel, self, post](OrvAws::Lex::IntentResultEvent &&event) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Intent Result Handler Called <%s@%s>", Id(channel),
            kLex);
    post(std::make_unique<LexIntentEvent>(self, std::move(event)));
  });
}

// Builds and signs the HTTP request, then seeds the event encoder from it. It has to succeed
// before the first event of a stream is framed.
bool StartConversationMethod::ComposeStartConversation(OrvLexClient *client,
                                                       const OrvAws::Lex::StartConversationRequest &request,
                                                       OrvAws::HttpRequest &signed_request) {
  if (!request.botId || !request.botAliasId || !request.localeId || !request.sessionId) return false;
  if (!client->BuildHttpRequest(request, signed_request)) return false;
  OrvAws::EventStreamSigner *signer = client->GetEventStreamSigner();
  if (!signer || !signer->SignRequest(signed_request)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Sign Request <%s@%s>", Id(channel_), kLex);
    return false;
  }
  const std::string *authorization = signed_request.GetHeader("authorization");
  // Event signatures form a chain: each covers the one before it, and the first covers the
  // signature of the HTTP request. A new stream therefore needs a new seed.
  encoder_.SetSignatureSeed(authorization ? OrvAws::SignatureFromAuthorization(*authorization)
                                          : std::string());
  return true;
}

bool StartConversationMethod::Invoke() {
  if (!stub_) return false;
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  if (stream_open_ && !completion_requested_) {
    if (!CreateContext()) return false;
    context_->expected = StartConversationContext::TRANSCRIPT | StartConversationContext::INTENT |
                         StartConversationContext::TEXT_RESPONSE;
    if (channel_->GetOutputWaveFile().active) context_->expected |= StartConversationContext::AUDIO_RESPONSE;
    if (!PrepareConverter()) {
      ClearContext();
      record.completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
      return false;
    }
    record.lex_request_id = lex_request_id_;
    if (record.settings.send_playback_complete && record.start_input_timers) SendPlaybackComplete();
    channel_->GetEngine()->GetMetrics().OnConversationReused();
    return true;
  }
  if (request_) {
    // The previous stream still winds down: the new one opens once it has finished.
    if (!CreateContext()) return false;
    reopen_after_complete_ = true;
    PlanRoute();
    return true;
  }
  PlanRoute();
  if (!OpenStream()) {
    record.completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
    return false;
  }
  return CreateContext();
}

OrvLexClient *StartConversationMethod::PrimaryClient() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  auto *stub = static_cast<Stub *>(stub_);
  Engine *engine = channel_->GetEngine();
  // Looked up for every new stream: the request's region (or credentials) may differ from the last one's.
  OrvLexClient *client = engine->GetProfileManager().GetLexClient(record.profile);
  if (!client) client = engine->CreateLexClient(record.profile);
  if (client) stub->SetLexClient(client);
  return client;
}

// Fixes the order in which regions are tried for one conversation. An early return leaves route_
// empty, which means no failover: OpenStream() then asks PrimaryClient().
void StartConversationMethod::PlanRoute() {
  // Has to come before route_ is cleared, because giving back an unfinished probe needs the key of
  // the old route's first region.
  EndOpening();
  route_.clear();
  route_index_ = 0;
  opening_ = true;
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  ProfileDescriptor secondary_profile;
  if (!RegionFailover::SecondaryDescriptor(record.profile, secondary_profile)) return;
  OrvLexClient *primary = PrimaryClient();
  if (!primary) return;
  RegionFailover &failover = channel_->GetEngine()->GetFailover();
  OrvLexClient *secondary = failover.GetClient(secondary_profile);
  if (!secondary) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Lex Client for Secondary Region [%s] <%s@%s>",
            secondary_profile.region.c_str(), Id(channel_), kLex);
    return;
  }
  const RegionLeg first{primary, RegionFailover::RegionKey(*primary)};
  const RegionLeg second{secondary, RegionFailover::RegionKey(*secondary)};
  if (first.key == second.key) return;  // the same region and endpoint: nowhere else to go
  RegionBreaker &breaker = failover.GetBreaker();
  // The secondary region goes first only when the primary is to be avoided and the secondary is
  // not. With both in trouble the configured order stands.
  if (breaker.Check(first.key) == RegionBreaker::Verdict::kAvoid &&
      breaker.Check(second.key) != RegionBreaker::Verdict::kAvoid) {
    route_ = {second, first};
  } else {
    route_ = {first, second};
  }
  failover_ = &failover;
  // A region due for a trial gets this conversation as its probe. It is settled by an answer or a
  // failure, or handed back by EndOpening() when the conversation ends with neither.
  if (breaker.Check(route_[0].key) == RegionBreaker::Verdict::kProbe) {
    breaker.BeginProbe(route_[0].key);
    probe_ = true;
  }
  // The breaker is still owed an outcome for the region being tried: NoteLexAnswered() reports a
  // success, TryFailover() a failure.
  breaker_pending_ = true;
}

bool StartConversationMethod::OpenStream() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  Engine *engine = channel_->GetEngine();
  OrvLexClient *client = route_index_ < route_.size() ? route_[route_index_].client : PrimaryClient();
  if (!client) return false;
  encoder_.SetSigner(client->GetEventStreamSigner());
  if (!PrepareConverter()) return false;
  // A client made for this request may still be fetching its first credentials (STS, a container or
  // instance endpoint): wait for them on a timer, so the worker goes on serving the other channels.
  if (client->GetCredentialsProvider() && client->GetCredentialsProvider()->GetAWSCredentials().IsEmpty()) {
    return WaitForCredentials();
  }
  StopCredentialsWait();
  if (route_.size() > 1) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Open Conversation in Region [%s] <%s@%s>",
            route_[route_index_].key.c_str(), Id(channel_), kLex);
  }

  std::string locale;
  GetLocale(language, locale);
  SetHandlers();
  decoder_.Reset();
  failover_exception_queued_ = false;
  exception_queued_ = false;
  lex_request_id_.clear();
  refusal_.reset();

  OrvAws::Lex::StartConversationRequest request;
  request.botId = bot_name;
  request.botAliasId = alias;
  request.localeId = locale;
  request.sessionId = session_id;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO,
          "Start Conversation botId [%s] aliasId [%s] localeId [%s] sessionId [%s] <%s@%s>", bot_name.c_str(),
          alias.c_str(), locale.c_str(), session_id.c_str(), Id(channel_), kLex);
  OrvAws::HttpRequest signed_request;
  if (!ComposeStartConversation(client, request, signed_request)) return false;

  relay_ = std::make_shared<StreamRelay>(weak_from_this(), engine->GetEventProcessor());
  request_ = new OrvHttp2Client::Http2Request(Id(channel_), relay_.get(), engine->GetHttpClient());
  LiveCounts::Add(LiveCounts::Get().requests, 1);
  request_->SetHoldReceiveWindow(true);  // reopened per event processed (ProcessStreamDataEvent)
  request_->SetUri(signed_request.FullUri());

  const ProfileDescriptor &profile = record.profile;
  if (!profile.proxy_host.empty()) {
    const std::string proxy = ComposeProxyUri(profile);
    request_->SetProxyUri(proxy);
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Set HTTP Proxy URI [%s] <%s@%s>",
            OrvHttp2Client::RedactProxyUri(proxy).c_str(), Id(channel_), kLex);
  }
  for (const auto &header : signed_request.headers) {
    std::string name = header.first;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "host") continue;
    request_->SetHeader(name, header.second);
  }
  relay_->StreamStarted();
  if (!request_->Submit()) {
    DeleteRequest();
    return false;
  }
  stream_ready_ = false;
  completion_requested_ = false;
  stream_open_ = true;
  engine->GetMetrics().OnConversationOpened(channel_);
  return true;
}

// Runs for a new stream and for a reused one alike, since each request may name another audio
// format. An 8000 Hz session with "sample-rate=16000" in the format, for instance, is converted
// from 8000 to 16000.
bool StartConversationMethod::PrepareConverter() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  input_content_type_ = record.settings.input_audio_format;
  audio_events_.Configure(input_content_type_);
  const uint32_t from = static_cast<uint32_t>(record.sampling_rate);
  uint32_t to = SampleRateOfContentType(input_content_type_);
  if (to == 0) to = from;  // a format that names no rate gets the session's audio as it is
  if (!converter_.Configure(from, to)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Convert Audio [%u -> %u Hz] <%s@%s>", from,
            to, Id(channel_), kLex);
    return false;
  }
  return true;
}

void StartConversationMethod::DeleteRequest() {
  StopEndWait();
  if (!request_) return;
  delete request_;
  LiveCounts::Add(LiveCounts::Get().requests, -1);
  request_ = nullptr;
  relay_.reset();
}

void StartConversationMethod::AbandonRequest() {
  StopEndWait();
  if (!request_) return;
  // The loop thread may still be inside a call of the relay: the client keeps it until it is done.
  relay_->RequestAbandoned();
  request_->Abandon(relay_);
  request_ = nullptr;
  relay_.reset();
  stream_open_ = false;
  stream_ready_ = false;
  completion_requested_ = false;
}

// Encodes and signs one event. Signing moves the signature chain on, so events have to be sent in
// the order in which they were framed.
template <class E>
bool StartConversationMethod::Frame(const E &event, std::vector<uint8_t> &out) {
  out.clear();
  return encoder_.EncodeAndSign(OrvAws::Lex::ComposeEventMessage(event), out);
}

bool StartConversationMethod::ComposeConfig(const OrvAws::Lex::ConfigurationEvent &event,
                                            std::vector<uint8_t> &out) {
  return Frame(event, out);
}
bool StartConversationMethod::ComposeAudioInputEvent(const OrvAws::Lex::AudioInputEvent &event,
                                                     std::vector<uint8_t> &out) {
  return Frame(event, out);
}
bool StartConversationMethod::ComposeDTMFInputEvent(const OrvAws::Lex::DTMFInputEvent &event,
                                                    std::vector<uint8_t> &out) {
  return Frame(event, out);
}
bool StartConversationMethod::ComposePlaybackComplete(const OrvAws::Lex::PlaybackCompletionEvent &event,
                                                      std::vector<uint8_t> &out) {
  return Frame(event, out);
}
bool StartConversationMethod::ComposeDisconnectionEvent(const OrvAws::Lex::DisconnectionEvent &event,
                                                        std::vector<uint8_t> &out) {
  return Frame(event, out);
}

bool StartConversationMethod::Send(const std::vector<uint8_t> &bytes) {
  return request_ && !bytes.empty() && request_->SendData(bytes);
}

// Hands the buffer over, which spares a copy of the audio; the overload above is for callers that
// keep theirs.
bool StartConversationMethod::Send(std::vector<uint8_t> &&bytes) {
  return request_ && !bytes.empty() && request_->SendData(std::move(bytes));
}

bool StartConversationMethod::SendConfig() {
  if (!request_ || completion_requested_) return false;
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  const StreamingRecogSettings &settings = record.settings;
  using OrvAws::Lex::DialogActionType;
  OrvAws::Lex::ConfigurationEvent config;
  OrvAws::Lex::SessionState state;
  uint32_t expected = StartConversationContext::INTENT | StartConversationContext::TEXT_RESPONSE;
  std::optional<DialogActionType> action;
  if (!settings.dialog_action.empty()) {
    action = OrvAws::Lex::DialogActionTypeMapper::GetDialogActionTypeForName(settings.dialog_action);
  }
  if (!action && !settings.slot_name.empty()) action = DialogActionType::ElicitSlot;
  if (!settings.intent_name.empty()) {
    state.intent.emplace();
    state.intent->name = settings.intent_name;
    if (!action) action = DialogActionType::Delegate;
  }
  if (!settings.message.empty()) {
    OrvAws::Lex::Message message;
    message.content = settings.message;
    message.contentType = "PlainText";
    config.welcomeMessages = std::vector<OrvAws::Lex::Message>{message};
    if (!action) action = DialogActionType::ElicitIntent;
  }
  if (context_) context_->answers_configuration = action.has_value();
  if (action) {
    state.dialogAction.emplace();
    state.dialogAction->SetType(*action);
    if (!settings.slot_name.empty()) state.dialogAction->slotToElicit = settings.slot_name;
  } else {
    expected |= StartConversationContext::TRANSCRIPT;
  }
  bool attributes = false;
  if (!settings.platform_tag.empty() || !settings.lex_params.empty()) {
    OrvAws::Lex::StringMap map;
    if (!settings.platform_tag.empty()) map["x-amz-lex:channels:platform"] = settings.platform_tag;
    for (const auto &param : settings.lex_params) {
      if (!param.first.empty() && !param.second.empty()) map.emplace(param.first, param.second);
    }
    state.sessionAttributes = std::move(map);
    attributes = true;
  }
  if (action || attributes) config.sessionState = std::move(state);
  config.disablePlayback = false;
  if (settings.generate_output_audio) channel_->OpenOutputWaveFile();
  if (channel_->GetOutputWaveFile().active) {
    expected |= StartConversationContext::AUDIO_RESPONSE;
    config.responseContentType = !settings.output_audio_format.empty()
                                     ? settings.output_audio_format
                                     : "audio/pcm; sample-rate=" + std::to_string(record.sampling_rate);
  } else {
    config.responseContentType = "text/plain; charset=utf-8";
  }
  if (context_) context_->expected = expected;
  config.eventId = NextEventId('c');
  config.clientTimestampMillis = NowMillis();
  if (LogKeeps(APT_PRIO_INFO))
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Send Configuration [%d] <%s@%s>\n%s",
            static_cast<int>(expected), Id(channel_), kLex, OrvAws::Lex::ToJsonText(config, 2).c_str());
  std::vector<uint8_t> bytes;
  if (!ComposeConfig(config, bytes)) return false;
  return Send(bytes);
}

void StartConversationMethod::SendAudio(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> &audio = converter_.Convert(data, size);
  if (audio.empty()) return;
  // The events of one chunk travel to the HTTP/2 loop together: one post, one DATA write.
  std::vector<uint8_t> events;
  const int64_t now_ms = NowMillis();
  for (size_t offset = 0; offset < audio.size(); offset += kAudioPiece) {
    const size_t piece = std::min(kAudioPiece, audio.size() - offset);
    if (!encoder_.EncodeAndSign(audio_events_.Compose(audio.data() + offset, piece, NextEventId('a'), now_ms),
                                piece_bytes_)) {
      continue;
    }
    if (events.empty())
      events.reserve(piece_bytes_.size() * ((audio.size() - offset + kAudioPiece - 1) / kAudioPiece));
    events.insert(events.end(), piece_bytes_.begin(), piece_bytes_.end());
  }
  if (!events.empty()) Send(std::move(events));
}

bool StartConversationMethod::SendInput(const DataChunk &chunk) {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  if (!request_ || completion_requested_ || record.end_of_input_sent) return false;
  UtteranceManager::WaveFile &wave = channel_->GetInputWaveFile();
  // Audio given back by a failed region is in the recording already.
  const uint64_t recorded = std::min<uint64_t>(chunk.size, recorded_replay_);
  recorded_replay_ -= recorded;
  if (wave.file && chunk.size > recorded) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Write [%d bytes] <%s@%s>",
            static_cast<int>(chunk.size - recorded), Id(channel_), kLex);
    if (UtteranceManager *utterances = channel_->GetUtteranceManager()) {
      utterances->WriteWaveData(wave, chunk.data + recorded, static_cast<size_t>(chunk.size - recorded));
    }
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Send [%d bytes] <%s@%s>", static_cast<int>(chunk.size),
          Id(channel_), kLex);
  record.audio_bytes_sent += chunk.size;
  if (chunk.size > 0) {
    SendAudio(chunk.data, static_cast<size_t>(chunk.size));
    KeepWhileOpening(chunk.data, static_cast<size_t>(chunk.size));
  }
  return true;
}

bool StartConversationMethod::SendInputComplete() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  if (!request_ || completion_requested_ || record.end_of_input_sent) return false;
  UtteranceManager::WaveFile &wave = channel_->GetInputWaveFile();
  if (wave.file && channel_->GetUtteranceManager()) channel_->GetUtteranceManager()->CloseWavefile(wave);
  if (channel_->GetInterResultTimer()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Stop Inter-result Timer <%s@%s>", Id(channel_), kLex);
    channel_->StopInterResultTimer();
  }
  record.end_of_input_sent = true;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Send Done Message <%s@%s>", Id(channel_), kLex);
  OrvAws::Lex::AudioInputEvent event;
  event.contentType = input_content_type_;
  event.eventId = NextEventId('a');
  event.clientTimestampMillis = NowMillis();
  std::vector<uint8_t> bytes;
  // The relay hears when the loop has handed the end of input to the connection (a load run's probe).
  if (ComposeAudioInputEvent(event, bytes) && request_ && !bytes.empty())
    request_->SendData(std::move(bytes), ProbesOn());
  if (record.enabled) record.end_of_input_sent_time = apr_time_now();
  // Lex decides the end of the turn from the audio: keep it hearing the call until it answers.
  if (context_active_ && stream_ready_) {
    StartAudioTap();
    StartResultTimer();
  }
  return true;
}

bool StartConversationMethod::SendDtmf(char digit) {
  if (!request_ || completion_requested_) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Send DTMF [%c] <%s@%s>", digit, Id(channel_), kLex);
  last_dtmf_sent_ = digit;
  if (opening_) sent_dtmf_ += digit;
  OrvAws::Lex::DTMFInputEvent event;
  event.inputCharacter = std::string(1, digit);
  event.eventId = NextEventId('d');
  event.clientTimestampMillis = NowMillis();
  std::vector<uint8_t> bytes;
  if (ComposeDTMFInputEvent(event, bytes)) Send(bytes);
  return true;
}

bool StartConversationMethod::SendPlaybackComplete() {
  if (!request_ || completion_requested_) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Wait for User Input <%s@%s>", Id(channel_), kLex);
  OrvAws::Lex::PlaybackCompletionEvent event;
  event.eventId = NextEventId('p');
  event.clientTimestampMillis = NowMillis();
  std::vector<uint8_t> bytes;
  if (ComposePlaybackComplete(event, bytes)) Send(bytes);
  return true;
}

bool StartConversationMethod::SendDisconnect() {
  if (!request_ || completion_requested_) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Send Disconnect <%s@%s>", Id(channel_), kLex);
  OrvAws::Lex::DisconnectionEvent event;
  event.eventId = NextEventId('x');
  event.clientTimestampMillis = NowMillis();
  std::vector<uint8_t> bytes;
  if (!ComposeDisconnectionEvent(event, bytes)) return false;
  return Send(bytes);
}

bool StartConversationMethod::ProcessStartOfSpeechInput() {
  return true;
}

bool StartConversationMethod::ProcessSpeechInput(DataChunk &chunk, bool last) {
  if (!chunk.IsEmpty()) {
    // Before Lex has accepted the stream the chunk is parked, and ProcessStreamReadyEvent() sends
    // the parked ones in order of arrival.
    if (stream_ready_) {
      SendInput(chunk);
      chunk.Free();
    } else {
      channel_->GetSpeechChunks().push_back(chunk);
      chunk = DataChunk();
    }
  }
  if (last && channel_->CompleteInput()) {
    // If the stream is not ready yet, ProcessStreamReadyEvent() finds the input complete and sends
    // the end itself.
    if (stream_ready_) SendInputComplete();
    // Whether or not Lex has answered the stream yet, the wait for its results is bounded from here.
    if (context_active_) StartResultTimer();
  }
  return true;
}

bool StartConversationMethod::ProcessDtmfDigit(char digit) {
  if (stream_ready_) return SendDtmf(digit);
  channel_->GetDtmfDigits() += digit;
  return true;
}

bool StartConversationMethod::ProcessDtmfInput(const std::string & /*digits*/, bool /*flag*/) {
  // The digits have gone out one by one; a "#" ends Lex's DTMF turn, unless the caller's own "#" (the
  // detector's usual term character) already did: a second one would make a second, empty turn.
  std::string &parked = channel_->GetDtmfDigits();
  if (!stream_ready_) {
    // Parked "12" becomes "12#", while "12#" stays as it is.
    if (parked.empty() || parked.back() != '#') parked += '#';
    if (context_active_) StartResultTimer();
    return true;
  }
  // Nothing is sent when the last digit of this turn was already a "#", and that counts as
  // success.
  const bool sent = last_dtmf_sent_ == '#' || SendDtmf('#');
  if (sent && context_active_) StartResultTimer();
  return sent;
}

bool StartConversationMethod::ProcessStartTimers() {
  if (!stream_open_) return false;
  if (channel_->GetRecognitionDetails().settings.send_playback_complete) SendPlaybackComplete();
  return true;
}

bool StartConversationMethod::ProcessNoInput() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  // The detector's notice of a recognition that has completed already: nothing left to end.
  if (!context_active_ || !record.speech_input_started) return false;
  // The channel completes the request itself, since this method returns false. Lex is still told
  // that the input is over, so that its turn does not stay open on a stream the next request may
  // reuse.
  SendInputComplete();
  if (context_active_) Cancel();
  return false;
}

bool StartConversationMethod::ProcessStop() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  if (!context_active_ || !record.speech_input_started) return false;
  SendInputComplete();
  if (!record.input_stop_requested && record.completion_cause != RECOGNIZER_COMPLETION_CAUSE_ERROR &&
      context_active_) {
    Cancel();
  }
  return false;
}

// ---- what comes back ----

std::string StartConversationMethod::ServerTextForLog(const std::string &text) const {
  // A front end may echo the request's credentials in what it answers, escaped as its JSON writes them.
  if (!request_) return text;
  auto token = request_->GetHeaders().find("x-amz-security-token");
  return token == request_->GetHeaders().end() ? text : OrvAws::MaskKnownSecrets(text, {token->second});
}

void StartConversationMethod::ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *request,
                                                      const OrvHttp2Client::Http2Response &response) {
  if (request != request_ || completion_requested_) return;
  const OrvHttp2Client::Http2Response::HeaderMap &headers = response.GetHeaders();
  auto request_id = headers.find("x-amzn-requestid");
  if (request_id != headers.end()) {
    lex_request_id_ = OrvAws::RedactForLog(request_id->second, 128);
    channel_->GetRecognitionDetails().lex_request_id = lex_request_id_;
  }
  if (!response.IsSucess()) {
    auto status = headers.find(":status");
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Conversation Refused [%s] <%s@%s>",
            status != headers.end() ? status->second.c_str() : "", Id(channel_), kLex);
    channel_->GetEngine()->GetMetrics().OnConversationRefused(response);
    const int code = status != headers.end() ? std::atoi(status->second.c_str()) : 0;
    if ((code >= 500 || code == 429) && TryFailover("HTTP " + std::to_string(code))) return;
    // The reason follows: Lex's error type in a header (AWS adds ":" and a namespace to it), its message in
    // the body, which ends with the stream.
    Refusal refusal;
    refusal.status = status != headers.end() ? OrvAws::RedactForLog(status->second, 16) : std::string("?");
    auto error_type = headers.find("x-amzn-errortype");
    if (error_type != headers.end()) {
      refusal.error_type =
          OrvAws::RedactForLog(error_type->second.substr(0, error_type->second.find(':')), 128);
    }
    refusal_ = std::move(refusal);
    // A server that never ends the refused stream is not waited for beyond the result timeout.
    if (context_active_) StartResultTimer();
    if (!context_active_) FinishRefusal();
    return;
  }
  if (stream_ready_) return;
  stream_ready_ = true;
  channel_->GetEngine()->GetMetrics().OnConversationReady(channel_);
  SendConfig();
  std::list<DataChunk> &chunks = channel_->GetSpeechChunks();
  for (DataChunk &chunk : chunks) {
    SendInput(chunk);
    chunk.Free();
  }
  chunks.clear();
  std::string digits;
  digits.swap(channel_->GetDtmfDigits());
  for (char digit : digits) SendDtmf(digit);
  // An input that ended before the stream was ready has its end sent now.
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  if (context_active_ && record.input_complete && record.speech_input_started && !record.end_of_input_sent) {
    SendInputComplete();
  }
  // A stream opened again for an input that had ended: the wait for Lex goes on with what is left of it.
  if (context_active_ && record.input_complete) StartResultTimer();
}

void StartConversationMethod::ProcessStreamDataEvent(OrvHttp2Client::Http2Request *request,
                                                     const std::vector<uint8_t> &data) {
  if (request != request_) return;
  // The stream's receive window reopens only as the worker gets through what came: a server that sends
  // faster than this is held back by flow control instead of filling the queue.
  request_->Consumed(data.size());
  if (completion_requested_) return;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Process Data [%d bytes] <%s@%s>",
          static_cast<int>(data.size()), Id(channel_), kLex);
  if (refusal_) {
    // The refusal's error document, not an event stream.
    refusal_->body.append(
        data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(
                                         data.size(), kRefusalBodyLimit - std::min(kRefusalBodyLimit,
                                                                                   refusal_->body.size()))));
    if (refusal_->body.size() >= kRefusalBodyLimit) FinishRefusal();
    return;
  }
  received_bytes_ += data.size();
  const uint64_t limit = context_active_ ? kRecognitionReceiveLimit : kIdleReceiveLimit;
  if (received_bytes_ > limit) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, context_active_ ? APT_PRIO_INFO : APT_PRIO_WARNING,
            "Conversation Stream Over Its Limit [%llu bytes %s], Ending It <%s@%s>",
            static_cast<unsigned long long>(limit),
            context_active_ ? "in one recognition" : "between recognitions", Id(channel_), kLex);
    ReportFailure("Conversation Stream Over Its Limit [" + std::to_string(limit) +
                  " bytes in one recognition]");
    CompleteRequest(false);  // a server that streams without end is not waited for
    if (context_active_) {
      channel_->GetRecognitionDetails().completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
      channel_->ProcessError();
    }
    return;
  }
  const bool failed_before = decoder_.Failed();
  if (!decoder_.Pump(data) && !failed_before) {
    // The handler's error event, queued behind this one, ends the stream and the recognition.
    // With a recognition running, its failure WARNING names the decoding error.
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, context_active_ ? APT_PRIO_INFO : APT_PRIO_WARNING,
            "Conversation Stream Refused [%s] <%s@%s>", OrvAws::DecodeErrorName(decoder_.Error()),
            Id(channel_), kLex);
  }
}

void StartConversationMethod::ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *request,
                                                      OrvHttp2Client::Http2Request::ErrorCause cause,
                                                      const std::string &reason) {
  if (request != request_ || completion_requested_) return;
  if (refusal_) {
    FinishRefusal();  // the refused stream's body is whole
    return;
  }
  // Lex's exception came in the stream's last bytes; its event, queued behind this one, names the reason.
  if (cause == OrvHttp2Client::Http2Request::STREAM_CLOSED && exception_queued_ && context_active_) return;
  if (cause == OrvHttp2Client::Http2Request::STREAM_CLOSED && failover_exception_queued_ && CanFailOver()) {
    return;  // the exception's event, queued behind this one, opens the conversation in the next region
  }
  // A stream the server refused (REFUSED_STREAM, or beyond a GOAWAY's last stream) was never processed, so it
  // is safe to open it once more, on a new connection, before the recognition fails.
  if (cause == OrvHttp2Client::Http2Request::REFUSED && context_active_ && !refused_retried_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "Conversation Refused by the Server, Opening It Again <%s@%s>", Id(channel_), kLex);
    refused_retried_ = true;
    reopen_after_complete_ = true;
    stream_ready_ = false;
    CompleteRequest();
    return;
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Conversation Stream Error [%d] <%s@%s>",
          static_cast<int>(cause), Id(channel_), kLex);
  channel_->GetEngine()->GetMetrics().OnStreamError(cause);
  // No connection to the region (connect, TLS, timeout): nothing reached Lex there.
  if (!stream_ready_ &&
      (cause == OrvHttp2Client::Http2Request::NETWORK_ERROR ||
       cause == OrvHttp2Client::Http2Request::TIMED_OUT) &&
      TryFailover(cause == OrvHttp2Client::Http2Request::TIMED_OUT ? "timed out" : "network error")) {
    return;
  }
  // A connection that stopped answering its PINGs under a live conversation: the region's trouble too.
  if (stream_ready_ && cause == OrvHttp2Client::Http2Request::TIMED_OUT) NoteRegionFailure("timed out");
  ReportFailure(std::string(OrvHttp2Client::Http2Request::ErrorCauseName(cause)) +
                (reason.empty() ? std::string() : ": " + reason));
  CompleteRequest();
  channel_->ProcessError();
}

void StartConversationMethod::ProcessRequestCompleteEvent(
    OrvHttp2Client::Http2Request *request, OrvHttp2Client::Http2Request::CompletionCause cause) {
  if (request != request_ || !completion_requested_) return;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Process Request Complete [%d] <%s@%s>",
          static_cast<int>(cause), Id(channel_), kLex);
  stream_open_ = false;
  stream_ready_ = false;
  completion_requested_ = false;
  DeleteRequest();
  if (conflict_timer_ && context_active_) return;  // opened again once the wait is over
  if (reopen_after_complete_) {
    reopen_after_complete_ = false;
    if (context_active_) {
      channel_->GetEngine()->GetMetrics().OnConversationRestarted();
      if (OpenStream()) return;
      ReportFailure("the conversation could not be opened again");
      channel_->ProcessError();
      return;
    }
  }
  // Answering a pending close lets the host destroy the channel at once: nothing of this method may touch
  // it afterwards, so events still queued for the method are dropped from here on.
  const bool closing = channel_->IsClosePending();
  if (context_active_) {
    ReportFailure("the conversation stream ended before Lex's results");
    channel_->ProcessError();
    // A close that waited on this stream goes on once the recognition it interrupted has completed.
    if (!context_active_ && closing) {
      detached_ = true;
      channel_->ProcessPendingClose();
    }
  } else {
    if (closing) detached_ = true;
    channel_->ProcessPendingClose();
  }
}

bool StartConversationMethod::CompleteRequest(bool end_stream) {
  if (!request_ || completion_requested_) return false;
  refusal_.reset();
  StopAudioTap();
  StopResultTimer();
  if (!end_stream) {
    if (!request_->Complete(OrvHttp2Client::Http2Request::kReset)) return false;
    completion_requested_ = true;
    return true;
  }
  // Lex checks that the chain of signatures reaches the end of the stream: the empty message signed after
  // the last event says where it ends.
  std::vector<uint8_t> bytes;
  if (encoder_.GetSigner() && encoder_.EncodeAndSignFinal(bytes)) request_->SendData(std::move(bytes));
  if (!request_->Complete(OrvHttp2Client::Http2Request::kEndStream)) return false;
  completion_requested_ = true;
  StartEndWait();
  return true;
}

void StartConversationMethod::StartEndWait() {
  if (end_timer_) return;
  auto *timer = new MethodTimer(weak_from_this(), kStreamEndWaitMs, OrvEdpf::Timer::OneShot);
  if (timer->Start(channel_->GetEngine()->GetEventProcessor())) {
    end_timer_ = timer;
  } else {
    delete timer;
  }
}

void StartConversationMethod::StopEndWait() {
  if (!end_timer_) return;
  end_timer_->Stop();  // the queue deletes it
  end_timer_ = nullptr;
}

// Ends the conversation for a channel that is closing. True means the caller has to wait for
// ProcessPendingClose(); false means there is nothing to wait for.
bool StartConversationMethod::Disconnect() {
  reopen_after_complete_ = false;
  // A stream already winding down (the server ended it, an error) still owes its request-complete: the
  // caller must wait for it, or the channel could go while the event is on its way.
  if (request_ && completion_requested_) {
    stream_open_ = false;
    return true;
  }
  if (!stream_open_) return false;
  stream_open_ = false;
  if (channel_->GetRecognitionDetails().settings.send_disconnect) SendDisconnect();
  return CompleteRequest();
}

namespace {

// Lex may still be answering a recognition that has completed or timed out. Such events are logged
// and must not reach the next result.
bool SkipInactive(bool active, const Channel *channel) {
  if (active) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Skip Event [no active context] <%s@%s>", Id(channel),
          kLex);
  return true;
}

}  // namespace

void StartConversationMethod::CheckResultFlags() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Result Flags expected [%d] received [%d] <%s@%s>",
          static_cast<int>(context_->expected), static_cast<int>(context_->received), Id(channel_), kLex);
  // This can complete the recognition and clear the context, so the event handlers make the check
  // their last step.
  if (context_->IsComplete()) ProcessFinalResponse();
}

void StartConversationMethod::ProcessTranscriptEvent(const OrvAws::Lex::TranscriptEvent &event) {
  const std::string transcript = event.transcript.value_or("");
  if (LogKeeps(APT_PRIO_INFO))
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Process Transcript [%s] <%s@%s>\n%s",
            ServerTextForLog(transcript).c_str(), Id(channel_), kLex,
            ServerTextForLog(OrvAws::Lex::ToJsonText(event, 2)).c_str());
  if (SkipInactive(context_active_, channel_)) return;
  NoteLexAnswered();
  context_->received |= StartConversationContext::TRANSCRIPT;
  context_->transcript = transcript;
  if (!transcript.empty()) channel_->ProcessInterimResult(transcript);
  if (context_active_) CheckResultFlags();
}

void StartConversationMethod::ProcessIntentEvent(const OrvAws::Lex::IntentResultEvent &event) {
  if (LogKeeps(APT_PRIO_INFO))
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Process Intent <%s@%s>\n%s", Id(channel_), kLex,
            ServerTextForLog(OrvAws::Lex::ToJsonText(event, 2)).c_str());
  if (SkipInactive(context_active_, channel_)) return;
  NoteLexAnswered();
  if (!(context_->received & StartConversationContext::TRANSCRIPT)) {
    context_->saved_expected = context_->expected;
    context_->expected &= ~static_cast<uint32_t>(StartConversationContext::TRANSCRIPT);
  }
  context_->received |= StartConversationContext::INTENT;
  context_->intent_result = event;
  CheckResultFlags();
}

void StartConversationMethod::ProcessTextResponseEvent(const OrvAws::Lex::TextResponseEvent &event) {
  if (LogKeeps(APT_PRIO_INFO))
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Process Text Response <%s@%s>\n%s", Id(channel_), kLex,
            ServerTextForLog(OrvAws::Lex::ToJsonText(event, 2)).c_str());
  if (SkipInactive(context_active_, channel_)) return;
  NoteLexAnswered();
  context_->received |= StartConversationContext::TEXT_RESPONSE;
  context_->text_response = event;
  CheckResultFlags();
}

void StartConversationMethod::ProcessAudioResponseEvent(const OrvAws::Lex::AudioResponseEvent &event) {
  const size_t size = event.audioChunk ? event.audioChunk->size() : 0;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Process Audio Response [%d bytes] <%s@%s>",
          static_cast<int>(size), Id(channel_), kLex);
  if (SkipInactive(context_active_, channel_)) return;
  NoteLexAnswered();
  if (size == 0) {
    // No audio chunk (or an empty one) marks the end of Lex's audio.
    context_->received |= StartConversationContext::AUDIO_RESPONSE;
  } else {
    // Audio pieces do not set the flag, so the result waits until the end mark has come and the
    // recording is whole.
    UtteranceManager::WaveFile &wave = channel_->GetOutputWaveFile();
    if (wave.file) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Write [%d bytes] <%s@%s>", static_cast<int>(size),
              Id(channel_), kLex);
      if (UtteranceManager *utterances = channel_->GetUtteranceManager()) {
        utterances->WriteWaveData(wave, event.audioChunk->data(), size);
      }
    }
  }
  CheckResultFlags();
}

void StartConversationMethod::ProcessPlaybackInterruptionEvent(
    const OrvAws::Lex::PlaybackInterruptionEvent &event) {
  if (LogKeeps(APT_PRIO_INFO))
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Process Playback Interruption <%s@%s>\n%s",
            Id(channel_), kLex, ServerTextForLog(OrvAws::Lex::ToJsonText(event, 2)).c_str());
  if (event.causedByEventId) {
    const char *kind = EventKindOf(*event.causedByEventId);
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Playback Interrupted [%s] by Event [%s] (%s) <%s@%s>",
            event.eventReason.value_or("").c_str(), OrvAws::RedactForLog(*event.causedByEventId, 128).c_str(),
            kind ? kind : "not one of this conversation's", Id(channel_), kLex);
  }
  if (SkipInactive(context_active_, channel_)) return;
  NoteLexAnswered();
  context_->interrupted = true;
  channel_->ProcessInterimResult(context_->transcript);
}

void StartConversationMethod::ProcessErrorEvent(const OrvAws::Lex::Error &error) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Process Error [%s] <%s@%s>",
          OrvAws::RedactForLog(ServerTextForLog(error.exceptionName.empty()
                                                    ? error.message
                                                    : error.exceptionName + ": " + error.message))
              .c_str(),
          Id(channel_), kLex);
  channel_->GetEngine()->GetMetrics().OnLexException(error.exceptionName);
  failover_exception_queued_ = false;
  exception_queued_ = false;
  // The region's own trouble, before Lex has answered anything: the caller's words can go elsewhere.
  if (IsFailoverException(error.exceptionName) && TryFailover(error.exceptionName)) return;
  const std::string reason =
      error.exceptionName.empty() ? error.message : error.exceptionName + ": " + error.message;
  if (error.exceptionName == "ConflictException" && RetryAfterConflict(reason)) return;
  // Lex ends the stream after an exception: end ours too, so the next RECOGNIZE opens a new one.
  CompleteRequest();
  if (SkipInactive(context_active_, channel_)) return;
  ReportFailure(conflict_refusals_ > 1
                    ? reason + " (refused " + std::to_string(conflict_refusals_) + " times)"
                    : reason);
  channel_->ProcessError();
}

bool StartConversationMethod::IsEmptyResult() const {
  const RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  return context_->transcript.empty() && !context_->answers_configuration && !record.dtmf_input_started;
}

void StartConversationMethod::ProcessFinalResponse() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  StopResultTimer();
  const bool empty = IsEmptyResult();
  if (!record.input_complete) {
    const OrvAws::Lex::IntentResultEvent &intent = context_->intent_result;
    const bool close = intent.sessionState && intent.sessionState->dialogAction &&
                       intent.sessionState->dialogAction->GetType() == OrvAws::Lex::DialogActionType::Close;
    if (empty && record.settings.skip_empty_results && close) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Skip Empty Result <%s@%s>", Id(channel_), kLex);
      record.PartialReset();
      // Kept for the result, should Lex not follow it with another before the input ends.
      context_->held_empty = true;
      context_->held_intent = std::move(context_->intent_result);
      context_->held_text = std::move(context_->text_response);
      context_->interrupted = false;
      context_->intent_result = OrvAws::Lex::IntentResultEvent();
      context_->text_response = OrvAws::Lex::TextResponseEvent();
      context_->received = 0;
      if (context_->saved_expected != 0) {
        context_->expected = context_->saved_expected;
        context_->saved_expected = 0;
      }
      return;
    }
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Stop Input <%s@%s>", Id(channel_), kLex);
    if (channel_->GetDetector()) mpf_sdi_stop(channel_->GetDetector());
    channel_->CompleteInputAsSent();
  }
  CompleteWithAnswer(empty);
}

void StartConversationMethod::CompleteWithAnswer(bool empty) {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  const bool heard = record.speech_input_started || record.dtmf_input_started;
  channel_->GetEngine()->GetMetrics().OnFinalResponse(channel_, heard);
  StopAudioTap();
  record.transcript = context_->transcript;
  record.confidence = 1.0f;
  std::string content_type;
  std::string body;
  if (empty) {
    // Lex understood nothing of what the caller said, or heard nothing at all.
    record.completion_cause =
        heard ? RECOGNIZER_COMPLETION_CAUSE_NO_MATCH : RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT;
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Empty Result from Lex: %s <%s@%s>",
            heard ? "no-match" : "no-input", Id(channel_), kLex);
  } else if (record.confidence_threshold <= 1.0f) {
    record.completion_cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  }
  mrcp_recog_completion_cause_e cause = record.completion_cause;
  if (record.completion_cause != RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT)
    ComposeRecogResult(content_type, body, cause);
  channel_->CompleteRecognition(record.completion_cause, content_type, body);
}

// Gathers what the composer needs. The intent and text are borrowed by pointer for the length of
// the call, and record.transcript and confidence must have been set before, as
// ProcessFinalResponse() does.
void StartConversationMethod::ComposeRecogResult(std::string &content_type, std::string &body,
                                                 mrcp_recog_completion_cause_e &cause) const {
  const RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  RecogResultInput input;
  input.channel_id = Id(channel_);
  input.transcript = context_->transcript;
  input.intent_result = &context_->intent_result;
  input.text_response = &context_->text_response;
  input.results = record.results_settings;
  input.input_type = static_cast<mpf_sdi_mode_e>(record.input_type);
  input.input_text = record.transcript;
  input.confidence = record.confidence;
  input.speech_grammar = channel_->GetActiveSpeechGrammar();
  input.dtmf_grammar = channel_->GetActiveDtmfGrammar();
  input.output_audio_active = channel_->GetOutputWaveFile().active;
  input.output_audio_uri = channel_->GetOutputWaveFile().uri;
  RecogResultComposer(input).ComposeRecogResult(content_type, body, cause);
}

// ---- timers: the wait for Lex's results, and the tapped audio ----

bool StartConversationMethod::AwaitingFollowUp() const {
  return context_active_ && context_ && context_->held_empty && !context_->AnsweringAgain();
}

int64_t StartConversationMethod::FollowUpMs() const {
  // Lex ends a turn on a pause of its end timeout in the audio: an answer to speech still going on when
  // the empty one came is due within that pause of the end of the speech, plus Lex's own work.
  constexpr int64_t kLexEndTimeoutMs = 640;
  constexpr int64_t kLexAnswerMs = 1000;
  const LexParams &params = channel_->GetRecognitionDetails().settings.lex_params;
  auto it = params.find("x-amz-lex:audio:end-timeout-ms");
  const int64_t configured = it != params.end() ? ParseLeadingDecimal(it->second.c_str()) : 0;
  return (configured > 0 ? configured : kLexEndTimeoutMs) + kLexAnswerMs;
}

void StartConversationMethod::StartResultTimer() {
  if (result_timer_) return;
  int64_t timeout = channel_->GetRecognitionDetails().settings.result_timeout;
  const bool follow_up = AwaitingFollowUp();
  if (timeout <= 0 && !follow_up) return;
  // One wait per recognition: a stream opened again (refused, or in another region) gets what is left.
  const int64_t now = apr_time_as_msec(apr_time_now());
  if (timeout > 0) {
    if (result_deadline_ms_ == 0) {
      result_deadline_ms_ = now + timeout;
    } else {
      timeout = std::max<int64_t>(1, result_deadline_ms_ - now);
    }
  }
  if (follow_up) timeout = timeout > 0 ? std::min(timeout, FollowUpMs()) : FollowUpMs();
  auto *timer = new MethodTimer(weak_from_this(), timeout, OrvEdpf::Timer::OneShot);
  if (timer->Start(channel_->GetEngine()->GetEventProcessor())) {
    result_timer_ = timer;
  } else {
    delete timer;
  }
}

void StartConversationMethod::StopResultTimer() {
  if (!result_timer_) return;
  result_timer_->Stop();  // the queue deletes it
  result_timer_ = nullptr;
}

// Feeds Lex with the call's audio after the end of input. The timer is started first, since a tap
// in the channel without it would fill up with nobody draining it.
void StartConversationMethod::StartAudioTap() {
  if (tap_timer_) return;
  auto *timer = new MethodTimer(weak_from_this(), kTapPeriodMs, OrvEdpf::Timer::Periodic);
  if (!timer->Start(channel_->GetEngine()->GetEventProcessor())) {
    delete timer;
    return;
  }
  tap_timer_ = timer;
  tapped_.reserve(kTapCapacityBytes);
  // At 16 kHz a period of 20 ms brings 640 bytes, so the 32000 hold one second of delay on the
  // worker.
  channel_->StartAudioTap(kTapCapacityBytes);
}

void StartConversationMethod::StopAudioTap() {
  if (!tap_timer_) return;
  tap_timer_->Stop();
  tap_timer_ = nullptr;
  channel_->StopAudioTap();
}

void StartConversationMethod::OnTimeoutElapsed(OrvEdpf::Timer *timer) {
  if (timer == tap_timer_) {
    tapped_.clear();
    channel_->DrainAudioTap(tapped_);
    if (!tapped_.empty() && request_ && !completion_requested_ && stream_ready_) {
      channel_->GetRecognitionDetails().audio_bytes_sent += tapped_.size();
      SendAudio(tapped_.data(), tapped_.size());
    }
    return;
  }
  if (timer == end_timer_) {
    delete timer;
    end_timer_ = nullptr;
    if (request_ && completion_requested_) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
              "Lex Did Not End the Stream within [%d ms], Resetting It <%s@%s>",
              static_cast<int>(kStreamEndWaitMs), Id(channel_), kLex);
      request_->Complete(OrvHttp2Client::Http2Request::kReset);
    }
    return;
  }
  if (timer == conflict_timer_) {
    delete timer;
    conflict_timer_ = nullptr;
    if (!context_active_) return;
    if (request_) {
      reopen_after_complete_ = true;  // the refused stream still winds down: opened once it has ended
      return;
    }
    channel_->GetEngine()->GetMetrics().OnConversationRestarted();
    if (!OpenStream()) {
      ReportFailure("the conversation could not be opened again");
      channel_->GetRecognitionDetails().completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
      channel_->ProcessError();
    }
    return;
  }
  if (timer == credentials_timer_) {
    delete timer;
    credentials_timer_ = nullptr;
    if (!context_active_ || request_) return;
    if (!OpenStream()) {
      credentials_deadline_ms_ = 0;
      channel_->GetRecognitionDetails().completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
      channel_->ProcessError();
    }
    return;
  }
  if (timer != result_timer_) return;
  delete timer;
  result_timer_ = nullptr;
  if (!context_active_) return;
  if (refusal_) {
    FinishRefusal();
    return;
  }
  if (context_->held_empty) {
    if (!context_->AnsweringAgain()) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "No Answer after the Empty Result [%d ms] <%s@%s>",
              static_cast<int>(FollowUpMs()), Id(channel_), kLex);
      context_->intent_result = std::move(context_->held_intent);
      context_->text_response = std::move(context_->held_text);
      CompleteWithAnswer(true);
      return;
    }
    // Lex is answering again: the rest of the usual wait for it.
    const int64_t now = apr_time_as_msec(apr_time_now());
    if (result_deadline_ms_ == 0 || now < result_deadline_ms_) {
      StartResultTimer();
      return;
    }
  }
  const int result_timeout = static_cast<int>(channel_->GetRecognitionDetails().settings.result_timeout);
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Result Timeout Elapsed [%d ms] <%s@%s>", result_timeout,
          Id(channel_), kLex);
  if (conflict_timer_) {
    // The time ran out while Lex still held the session's old stream: that is the reason.
    conflict_timer_->Stop();
    conflict_timer_ = nullptr;
    ReportFailure(conflict_reason_ + " (refused " + std::to_string(conflict_refusals_) + " times)");
  } else {
    NoteRegionFailure("result timeout");
    ReportFailure("Result Timeout Elapsed [" + std::to_string(result_timeout) + " ms]: Lex sent no result");
  }
  StopAudioTap();
  channel_->GetRecognitionDetails().completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
  // A Lex that went quiet is not trusted with the next turn: the next RECOGNIZE opens a new stream, on a
  // fresh connection, since the quiet may be the connection's.
  if (request_) request_->Distrust();
  CompleteRequest();
  channel_->ProcessError();
}

// Starts one short poll, after which OpenStream() is tried again. True means that the wait goes
// on; false means that it is over or could not begin, and the recognition fails.
bool StartConversationMethod::WaitForCredentials() {
  if (credentials_timer_) return true;
  const int64_t now = apr_time_as_msec(apr_time_now());
  // Set by the first poll and kept by the later ones, so the 4000 ms cover the whole wait: about
  // 200 polls of 20 ms.
  if (credentials_deadline_ms_ == 0) {
    credentials_deadline_ms_ = now + kCredentialsWaitMs;
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Wait for AWS Credentials <%s@%s>", Id(channel_), kLex);
  }
  if (now >= credentials_deadline_ms_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No AWS Credentials Within [%d ms] <%s@%s>",
            static_cast<int>(kCredentialsWaitMs), Id(channel_), kLex);
    credentials_deadline_ms_ = 0;
    return false;
  }
  auto *timer = new MethodTimer(weak_from_this(), kCredentialsPollMs, OrvEdpf::Timer::OneShot);
  if (!timer->Start(channel_->GetEngine()->GetEventProcessor())) {
    delete timer;
    return false;
  }
  credentials_timer_ = timer;
  return true;
}

void StartConversationMethod::StopCredentialsWait() {
  credentials_deadline_ms_ = 0;
  if (!credentials_timer_) return;
  credentials_timer_->Stop();
  credentials_timer_ = nullptr;
}

// ---- regional failover ----

void StartConversationMethod::KeepWhileOpening(const uint8_t *data, size_t size) {
  if (!opening_ || sent_audio_overflow_) return;
  if (sent_audio_.size() + size > kFailoverAudioBytes) {
    sent_audio_overflow_ = true;
    std::vector<uint8_t>().swap(sent_audio_);
    return;
  }
  sent_audio_.insert(sent_audio_.end(), data, data + size);
}

void StartConversationMethod::NoteLexAnswered() {
  if (!opening_) {
    // A conversation opened before answers a new recognition: the region's failures are not consecutive.
    if (failover_ && context_active_ && !answer_counted_ && route_index_ < route_.size())
      failover_->GetBreaker().OnAnswer(route_[route_index_].key);
    answer_counted_ = true;
    return;
  }
  answer_counted_ = true;
  // Lex has answered: the conversation stays in this region, and nothing sent needs keeping.
  if (failover_ && breaker_pending_ && route_index_ < route_.size() &&
      failover_->GetBreaker().OnSuccess(route_[route_index_].key)) {
    channel_->GetEngine()->GetMetrics().OnRegionSwitch(false);
  }
  breaker_pending_ = false;
  probe_ = false;
  EndOpening();
}

// Closes the phase in which another region could still take over and frees the input kept for it.
// Calling it again does no harm.
void StartConversationMethod::EndOpening() {
  // A probe is only begun for the first region of the route, and TryFailover() clears the mark on
  // moving on, so the first key is the right one.
  if (failover_ && probe_ && breaker_pending_ && !route_.empty())
    failover_->GetBreaker().ReleaseProbe(route_[0].key);
  breaker_pending_ = false;
  probe_ = false;
  opening_ = false;
  std::vector<uint8_t>().swap(sent_audio_);
  sent_audio_overflow_ = false;
  sent_dtmf_.clear();
  recorded_replay_ = 0;
}

// Trouble of the service or its capacity, which another region may not share. Any other exception,
// such as a ValidationException, fails the recognition where it is.
bool StartConversationMethod::IsFailoverException(const std::string &name) {
  return name == "InternalServerException" || name == "BadGatewayException" ||
         name == "DependencyFailedException" || name == "ThrottlingException";
}

bool StartConversationMethod::CanFailOver() const {
  // Also true for the last region of the route: TryFailover() then still reports the failure to
  // the breaker before it returns false.
  return failover_ && opening_ && context_active_ && route_.size() > 1 && route_index_ < route_.size() &&
         request_ && !completion_requested_;
}

bool StartConversationMethod::TryFailover(const std::string &reason) {
  if (!CanFailOver()) return false;
  Engine *engine = channel_->GetEngine();
  const RegionLeg &failed = route_[route_index_];
  if (breaker_pending_ && failover_->GetBreaker().OnFailure(failed.key, reason)) {
    engine->GetMetrics().OnRegionSwitch(true);
  }
  breaker_pending_ = false;
  probe_ = false;
  if (route_index_ + 1 >= route_.size()) return false;
  if (sent_audio_overflow_) {
    apt_log(
        LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
        "Conversation Failed in Region [%s] (%s) after more audio than is kept: not opened elsewhere <%s@%s>",
        failed.key.c_str(), reason.c_str(), Id(channel_), kLex);
    return false;
  }
  // Give back what the failed stream took, so that the next region hears the whole input, first.
  if (!GiveBackSentInput()) return false;
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();

  ++route_index_;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
          "Conversation Failed in Region [%s] (%s), Opening It in Region [%s] <%s@%s>", failed.key.c_str(),
          reason.c_str(), route_[route_index_].key.c_str(), Id(channel_), kLex);
  engine->GetMetrics().OnRegionFailover();
  breaker_pending_ = true;
  refused_retried_ = false;
  stream_ready_ = false;
  reopen_after_complete_ = true;
  if (!CompleteRequest()) {
    // Nothing will report the old stream's end: leave it to the HTTP/2 client and open the next one now.
    reopen_after_complete_ = false;
    AbandonRequest();
    if (!OpenStream()) {
      record.completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
      channel_->ProcessError();
      return true;
    }
  }
  if (record.input_complete) StartResultTimer();
  return true;
}

bool StartConversationMethod::GiveBackSentInput() {
  RdrManager::RecognitionDetails &record = channel_->GetRecognitionDetails();
  if (!sent_audio_.empty()) {
    DataChunk chunk;
    chunk.data = static_cast<uint8_t *>(std::malloc(sent_audio_.size()));
    if (!chunk.data) return false;
    LiveCounts::Add(LiveCounts::Get().chunks, 1);
    std::memcpy(chunk.data, sent_audio_.data(), sent_audio_.size());
    chunk.size = sent_audio_.size();
    channel_->GetSpeechChunks().push_front(chunk);
    recorded_replay_ = sent_audio_.size();
    record.audio_bytes_sent -= std::min<uint64_t>(record.audio_bytes_sent, chunk.size);
    std::vector<uint8_t>().swap(sent_audio_);
  }
  channel_->GetDtmfDigits().insert(0, sent_dtmf_);
  sent_dtmf_.clear();
  record.end_of_input_sent = false;
  return true;
}

bool StartConversationMethod::RetryAfterConflict(const std::string &reason) {
  // Only a conversation this recognition is opening, whose input Lex has not taken: it can be sent again.
  if (!context_active_ || !opening_ || !request_ || completion_requested_ || sent_audio_overflow_)
    return false;
  conflict_reason_ = reason;
  ++conflict_refusals_;
  const int64_t now = apr_time_as_msec(apr_time_now());
  if (conflict_deadline_ms_ == 0) {
    const int64_t timeout = channel_->GetRecognitionDetails().settings.result_timeout;
    conflict_deadline_ms_ = now + (timeout > 0 ? timeout : kConflictBudgetMs);
    conflict_delay_ms_ = kConflictFirstWaitMs;
  }
  int64_t deadline = conflict_deadline_ms_;
  if (result_deadline_ms_ != 0) deadline = std::min(deadline, result_deadline_ms_);
  // A try needs some time left after it to be answered; without it the recognition fails now, in time.
  const int64_t wait = std::min(conflict_delay_ms_, deadline - now - kConflictFirstWaitMs);
  if (wait <= 0) return false;
  auto *timer = new MethodTimer(weak_from_this(), wait, OrvEdpf::Timer::OneShot);
  if (!timer->Start(channel_->GetEngine()->GetEventProcessor())) {
    delete timer;
    return false;
  }
  if (!GiveBackSentInput()) {
    timer->Stop();  // the queue deletes it
    return false;
  }
  conflict_timer_ = timer;
  conflict_delay_ms_ = std::min(conflict_delay_ms_ * 2, kConflictMaxWaitMs);
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO,
          "Conversation Busy at Lex (%s), Opening It Again in [%lld ms] <%s@%s>",
          OrvAws::RedactForLog(ServerTextForLog(reason)).c_str(), static_cast<long long>(wait), Id(channel_),
          kLex);
  stream_ready_ = false;
  if (!CompleteRequest()) AbandonRequest();  // nothing will report its end: the client deletes it
  // The result timer stopped with the stream: the wait for Lex goes on with what is left of it.
  if (channel_->GetRecognitionDetails().input_complete) StartResultTimer();
  return true;
}

void StartConversationMethod::NoteRegionFailure(const std::string &reason) {
  if (!failover_ || route_index_ >= route_.size()) return;
  if (failover_->GetBreaker().OnFailure(route_[route_index_].key, reason))
    channel_->GetEngine()->GetMetrics().OnRegionSwitch(true);
  breaker_pending_ = false;
  probe_ = false;
}

void StartConversationMethod::DropTimer(OrvEdpf::Timer *timer) {
  if (timer == result_timer_) {
    delete timer;
    result_timer_ = nullptr;
  } else if (timer == credentials_timer_) {
    delete timer;
    credentials_timer_ = nullptr;
  } else if (timer == conflict_timer_) {
    delete timer;
    conflict_timer_ = nullptr;
  } else if (timer == end_timer_) {
    delete timer;
    end_timer_ = nullptr;
  } else if (timer == tap_timer_) {
    tap_timer_->Stop();  // periodic: the queue deletes it
    tap_timer_ = nullptr;
  }
}

ConversationFactory StartConversationFactory() {
  return [](Channel *channel, Stub *stub) -> std::shared_ptr<ConversationMethod> {
    // The method has to be owned by a shared pointer: its callbacks, relay and timers take
    // weak_from_this(), which would be empty otherwise.
    return std::make_shared<StartConversationMethod>(channel, stub);
  };
}

}  // namespace APIV2
}  // namespace LEX
