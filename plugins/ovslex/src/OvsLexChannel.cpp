/*
 * Turns MRCP recognizer requests and the detector's reports into Lex conversations and answers the
 * host. Host calls and detector callbacks post events, which the worker handles one after another;
 * the detector pointer and the audio tap are shared with the media thread and sit behind
 * detector_mutex_. A RECOGNIZE picks its grammars, builds its settings in details_, opens a new
 * input and invokes a method on a conversation that later requests may reuse. CompleteRecognition
 * ends the request: it releases what the request held, then sends the kept STOP response or a
 * RECOGNITION-COMPLETE event.
 */
#include "OvsLexChannel.h"

#include <apr_strings.h>
#include <apr_time.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <utility>

#include "OvsGrammarBody.h"
#include "OvsLexEngine.h"
#include "OvsLexProbe.h"
#include "OvsLexUtil.h"
#include "OvsRequestParams.h"
#include "orvaneserver/apt_log.h"
#include "orvaws/OrvAwsRegion.h"

namespace LEX {

namespace {

constexpr char kLex[] = "lex";
// Used when a request's settings name no input audio format. 8000 samples of 2 bytes on one
// channel make 16,000 bytes a second.
constexpr char kLexInputAudioFormat[] =
    "audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false";

// Copies by length rather than up to a terminator. A null buffer gives the empty string, since
// building a std::string from a null pointer is undefined.
std::string ToString(const apt_str_t &str) {
  return str.buf ? std::string(str.buf, str.length) : std::string();
}

// Stands in until a channel has a context map. The static lives as long as the process, so the
// returned reference stays valid.
const SpeechContextMap &NoSpeechContexts() {
  static const SpeechContextMap empty;
  return empty;
}

// A value of a header that is present and not empty, else null.
const apt_str_t *GenericValue(const mrcp_message_t *message, apr_size_t id) {
  const mrcp_generic_header_t *header = mrcp_generic_header_get(message);
  // The header structure can exist without this field having been sent, so the property check has
  // to come before any member is read.
  if (!header || !mrcp_generic_header_property_check(message, id)) return nullptr;
  // Knows three ids only: whatever is neither Content-Type nor Content-ID reads the logging tag. A
  // new id needs its own branch here.
  const apt_str_t *value = id == GENERIC_HEADER_CONTENT_TYPE ? &header->content_type
                           : id == GENERIC_HEADER_CONTENT_ID ? &header->content_id
                                                             : &header->logging_tag;
  return apt_string_is_empty(value) ? nullptr : value;
}

bool HasBody(const mrcp_message_t *message) {
  return !apt_string_is_empty(&message->body);
}

// Compared without regard to case. Recognize refuses a Media-Type header that matches none of
// these.
bool IsWavMediaType(const apt_str_t &type) {
  return apt_string_equals_nocase(&type, "audio/wav") || apt_string_equals_nocase(&type, "audio/wave") ||
         apt_string_equals_nocase(&type, "audio/x-wav");
}

// ---- Detector callbacks (media thread) ----

Channel *ChannelOf(mpf_sdi_detector_t *detector) {
  // The object is the `this` that Open hands to mpf_sdi_detector_create; the cast is right only as
  // long as the two agree on the type.
  return static_cast<Channel *>(mpf_sdi_obj_get(detector));
}

apt_bool_t OnNoInput(mpf_sdi_detector_t *detector) {
  return ChannelOf(detector)->SignalEvent(TaskMsgType::NoInput, nullptr);
}

apt_bool_t OnStop(mpf_sdi_detector_t *detector, const mpf_sdi_stats_t *stats) {
  return ChannelOf(detector)->SignalEvent(TaskMsgType::InputStopped, nullptr, stats);
}

apt_bool_t OnStartOfInput(mpf_sdi_detector_t *detector, mpf_sdi_mode_e mode) {
  return ChannelOf(detector)->SignalStartOfInput(mode);
}

apt_bool_t OnSpeechInput(mpf_sdi_detector_t *detector, const void *data, uint64_t size, mpf_sdi_state_e state,
                         const mpf_sdi_stats_t *stats) {
  Channel *channel = ChannelOf(detector);
  // Fired on the media thread ahead of the post, so the mark leaves out the time the event waits
  // for the worker.
  if (state == MPF_SDI_STATE_COMPLETE) Probe(kProbeEndOfSpeech, channel->GetId());
  return channel->SignalSpeechInputEvent(data, size, state == MPF_SDI_STATE_COMPLETE, stats);
}

apt_bool_t OnDtmfInput(mpf_sdi_detector_t *detector, const char *digits, apr_size_t count, apt_bool_t match,
                       mpf_sdi_state_e state, const mpf_sdi_stats_t *stats) {
  Channel *channel = ChannelOf(detector);
  // An unfinished DTMF report forwards nothing but its statistics, if it has them. The single
  // digits reach the worker through OnDtmfDigit, and the whole sequence comes with the complete
  // state.
  if (state != MPF_SDI_STATE_COMPLETE) return stats ? channel->SignalInputStats(*stats) : TRUE;
  return channel->SignalDtmfInputEvent(digits, count, match == 1, stats);
}

apt_bool_t OnDtmfDigit(mpf_sdi_detector_t *detector, char digit) {
  return ChannelOf(detector)->SignalDtmfEvent(digit);
}

// Filled by position, so the order has to follow the fields of mpf_sdi_event_handlers_t.
const mpf_sdi_event_handlers_t kDetectorHandlers = {OnNoInput,     OnStop,      OnStartOfInput,
                                                    OnSpeechInput, OnDtmfInput, OnDtmfDigit};

// Answers the host's close behind everything already queued for the channel, so that no event posted
// before the detector went can reach a channel the host has destroyed.
class ChannelCloseResponseEvent : public OrvEdpf::AsyncEvent {
 public:
  explicit ChannelCloseResponseEvent(std::function<void()> respond) : respond_(std::move(respond)) {}
  void Process() override { respond_(); }

 private:
  std::function<void()> respond_;
};

}  // namespace

// ---- Construction ----

Channel::Channel(Engine *engine) : engine_(engine) {}

// The detector goes first because its callbacks hold a bare pointer to this channel. After a Close
// the first two steps find nothing left and do no harm.
Channel::~Channel() {
  DestroyDetector();
  DeleteGrammars();
  FreeSpeechChunks();
}

// Gives an empty string rather than null, so the result can go straight into a "%s" of the log
// even before the host channel is set.
const char *Channel::GetId() const {
  return host_channel_ && host_channel_->id ? host_channel_->id : "";
}

// The flag counts, not the pointers: archives given as null stay null, and Open then does not put
// the engine's own in their place.
void Channel::SetArchives(UtteranceManager *utterances, RdrManager *rdrs) {
  utterance_manager_ = utterances;
  rdr_manager_ = rdrs;
  archives_given_ = true;
}

const SpeechContextMap &Channel::GetSpeechContexts() const {
  return speech_contexts_ ? *speech_contexts_ : NoSpeechContexts();
}

void Channel::Dump(std::ostream &out) const {
  out << GetId() << "\n";
  out.flush();
}

// ---- Posting (host threads) ----

bool Channel::SignalEvent(TaskMsgType type, mrcp_message_t *message, const mpf_sdi_stats_t *stats) {
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  // False tells the caller that nothing was posted and that no handler will run.
  if (!processor) return false;
  // No-input and stop come from the detector, inside Write(); host calls belong to no input.
  InputEventInfo info = type == TaskMsgType::NoInput || type == TaskMsgType::InputStopped
                            ? InputEventInfo(input_, stats)
                            : InputEventInfo();
  // The message travels only with a Request, the one type for which ProcessEvent reads it.
  return processor->Post(
      std::make_unique<ChannelEvent>(this, type, type == TaskMsgType::Request ? message : nullptr, info));
}

// The lock is held through mpf_sdi_process, so detector callbacks run under it. They may read
// input_, which Recognize raises under the same lock, but they must not lock detector_mutex_
// again: it is not recursive, and the media thread would block itself.
void Channel::Write(const mpf_frame_t *frame) {
  std::lock_guard<std::mutex> lock(detector_mutex_);
  if (detector_) mpf_sdi_process(detector_, frame);
  // The frame type is a set of bits: a frame that carries audio along with something else is still
  // recorded.
  if (tap_on_ && frame && (frame->type & MEDIA_FRAME_TYPE_AUDIO) && frame->codec_frame.buffer) {
    // A full tap drops what does not fit instead of growing, so the media thread never allocates
    // here. With 1000 bytes of capacity and 900 in use, a 320-byte frame adds its first 100 bytes
    // and later frames add none until the tap is drained.
    const size_t room = tap_.size() - tap_size_;
    const size_t size = std::min(room, static_cast<size_t>(frame->codec_frame.size));
    std::memcpy(tap_.data() + tap_size_, frame->codec_frame.buffer, size);
    tap_size_ += size;
  }
}

void Channel::StartAudioTap(size_t capacity) {
  // Allocated and zeroed before the lock is taken, and declared ahead of it, so the old buffer
  // that the swap leaves in |room| is freed after the unlock. The media thread waits for the swap
  // alone. Bytes of an earlier tap that were not drained are dropped.
  std::vector<uint8_t> room(capacity);
  std::lock_guard<std::mutex> lock(detector_mutex_);
  tap_.swap(room);
  tap_size_ = 0;
  tap_on_ = true;
}

// Bytes not yet drained are lost, so a reader that wants the tail calls DrainAudioTap first.
void Channel::StopAudioTap() {
  std::vector<uint8_t> room;
  std::lock_guard<std::mutex> lock(detector_mutex_);
  tap_on_ = false;
  tap_size_ = 0;
  tap_.swap(room);  // freed outside the lock, when |room| goes
}

// Appends to |out| and keeps what it already holds. Only the fill count goes back to zero; the
// buffer keeps its size, so regular draining lets a small tap follow a long input.
void Channel::DrainAudioTap(std::vector<uint8_t> &out) {
  std::lock_guard<std::mutex> lock(detector_mutex_);
  out.insert(out.end(), tap_.begin(), tap_.begin() + static_cast<std::ptrdiff_t>(tap_size_));
  tap_size_ = 0;
}

bool Channel::SignalStartOfInput(mpf_sdi_mode_e mode) {
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  if (!processor) return false;
  return processor->Post(
      std::make_unique<ChannelStartOfInputEvent>(this, mode, InputEventInfo(input_, nullptr)));
}

bool Channel::SignalSpeechInputEvent(const void *data, uint64_t size, bool last,
                                     const mpf_sdi_stats_t *stats) {
  DataChunk chunk;
  // The bytes are copied because the worker reads them after the callback has returned. If the
  // allocation fails the chunk stays empty, but the event is still posted: losing |last| would
  // leave the input without its end.
  if (size > 0 && data) {
    chunk.data = static_cast<uint8_t *>(std::malloc(size));
    if (chunk.data) {
      std::memcpy(chunk.data, data, size);
      chunk.size = size;
    }
  }
  // Without a processor the event is dropped here, and its chunk with it.
  auto event = std::make_unique<ChannelSpeechInputEvent>(this, chunk, last, InputEventInfo(input_, stats));
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  return processor && processor->Post(std::move(event));
}

bool Channel::SignalDtmfInputEvent(const char *digits, size_t count, bool flag,
                                   const mpf_sdi_stats_t *stats) {
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  if (!processor) return false;
  // The digits are taken by count, not by terminator, and copied for the worker. A null pointer
  // becomes an empty sequence.
  return processor->Post(std::make_unique<ChannelDtmfInputEvent>(
      this, digits ? std::string(digits, count) : std::string(), flag, InputEventInfo(input_, stats)));
}

bool Channel::SignalDtmfEvent(char digit) {
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  if (!processor) return false;
  return processor->Post(std::make_unique<ChannelDtmfEvent>(this, digit, InputEventInfo(input_, nullptr)));
}

bool Channel::SignalInputStats(const mpf_sdi_stats_t &stats) {
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  if (!processor) return false;
  return processor->Post(std::make_unique<ChannelInputStatsEvent>(this, InputEventInfo(input_, &stats)));
}

// These figures show up in the log line of CompleteInput and in the size and duration that
// SetWaveformUri reports, so they have to be in place before either runs.
void Channel::SetInputStats(const mpf_sdi_stats_t &stats) {
  details_.input_stats.cause = stats.cause;
  details_.input_stats.duration = stats.duration;
  details_.input_stats.size = stats.size;
}

// ---- Lifecycle (worker) ----

void Channel::ProcessEvent(const ChannelEvent *event) {
  switch (event->GetType()) {
    case TaskMsgType::Open:
      Open();
      break;
    case TaskMsgType::Close:
      Close();
      break;
    case TaskMsgType::Request:
      ProcessRequest(event->GetMessage());
      break;
    case TaskMsgType::NoInput:
      ProcessNoInput();
      break;
    case TaskMsgType::InputStopped:
      ProcessStop();
      break;
  }
}

// Answers the host's open exactly once on every way out, so a caller must not answer again when
// this returns false.
bool Channel::Open() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Open <%s@%s>", GetId(), kLex);

  // A copy of the engine's profile: the attributes below change it for this channel alone, and
  // each RECOGNIZE starts from the changed copy.
  profile_ = engine_->GetDefaultProfile();
  if (host_channel_ && host_channel_->attribs) {
    const apr_table_t *attribs = host_channel_->attribs;
    if (const char *value = apr_table_get(attribs, "aws-credentials-file")) {
      profile_.credentials_file = value;
      engine_->ResolveHostCredentialsFilePath(profile_, host_channel_->pool);
    }
    if (const char *value = apr_table_get(attribs, "aws-credentials-provider")) {
      profile_.ParseCredentialsProviderType(value);
    }
    if (const char *value = apr_table_get(attribs, "aws-credentials-profile")) profile_.profile_name = value;
    if (const char *value = apr_table_get(attribs, "aws-credentials-duration")) {
      profile_.credentials_duration = ParseLeadingDecimal(value);
    }
    if (const char *value = apr_table_get(attribs, "aws-arn-role")) profile_.role_arn = value;
    if (const char *value = apr_table_get(attribs, "aws-region")) profile_.region = value;
  }

  // Contexts and archives set on the channel before Open win over the engine's.
  if (!speech_contexts_) speech_contexts_ = &engine_->GetSpeechContexts();
  if (!archives_given_) {
    utterance_manager_ = engine_->GetUttManager();
    rdr_manager_ = engine_->GetRdrManager();
  }

  v2_stub_ = std::make_shared<APIV2::Stub>(this);
  v2_stub_->SetConversationFactory(conversation_factory_ ? conversation_factory_
                                                         : APIV2::StartConversationFactory());
  if (!v2_stub_->CreateStub()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Create V2 Stub <%s@%s>", GetId(), kLex);
    mrcp_engine_channel_open_respond(host_channel_, FALSE);
    return false;
  }
  v1_stub_ = std::make_shared<APIV1::Stub>(this);
  if (!v1_stub_->CreateStub()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Create V1 Stub <%s@%s>", GetId(), kLex);
    mrcp_engine_channel_open_respond(host_channel_, FALSE);
    return false;
  }

  mpf_sdi_stats_init(&details_.input_stats);
  // Created after both stubs, so a failed open leaves no detector behind and Write passes its
  // frames to nothing. It is built outside the lock and only published under it, which keeps the
  // media thread from waiting for the construction.
  mpf_sdi_detector_t *detector = mpf_sdi_detector_create(GetId(), &kDetectorHandlers, this,
                                                         &engine_->GetSdiParams(), host_channel_->pool);
  {
    std::lock_guard<std::mutex> lock(detector_mutex_);
    detector_ = detector;
  }

  // The engine learns of the channel before the host gets its answer, since requests may follow
  // that answer at once.
  engine_->OnOpenChannel(this);
  mrcp_engine_channel_open_respond(host_channel_, TRUE);
  return true;
}

void Channel::DestroyDetector() {
  mpf_sdi_detector_t *detector = nullptr;
  {
    // Once this returns, no frame is inside the detector and none will reach it.
    std::lock_guard<std::mutex> lock(detector_mutex_);
    detector = detector_;
    detector_ = nullptr;
  }
  // Destroyed outside the lock through the pointer taken above. A second call, such as the
  // destructor's after Close, finds null and does nothing.
  if (detector) mpf_sdi_destroy(detector);
}

// The active pointers only borrow from grammars_, so they are cleared before the owners go.
// Contexts loaded from the configuration are the engine's and survive this.
void Channel::DeleteGrammars() {
  active_speech_grammar_ = nullptr;
  active_dtmf_grammar_ = nullptr;
  grammars_.clear();
}

// A parked chunk is the sole holder of its bytes (see ProcessSpeechInput), so each one is freed
// before the list forgets it.
void Channel::FreeSpeechChunks() {
  for (DataChunk &chunk : speech_chunks_) chunk.Free();
  speech_chunks_.clear();
}

void Channel::Close() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Close <%s@%s>", GetId(), kLex);
  DestroyDetector();
  DeleteGrammars();
  // The timer queue would call back into the channel after the host has destroyed it.
  StopInterResultTimer();

  // True means that the conversation is winding down and that ProcessPendingClose will follow and
  // send the answer. Answering now would let the host destroy a channel the conversation still
  // reports to.
  if (conversation_ && conversation_->Disconnect()) {
    close_pending_ = true;
    return;
  }
  // A method that is still at work delays the answer in the same way, through close_pending_.
  if (method_ && method_->IsContextActive()) {
    close_pending_ = true;
    return;
  }
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  // With no processor, or one that refuses the event, the answer goes out directly: the host must
  // not be left waiting for its close.
  if (!processor ||
      !processor->Post(std::make_unique<ChannelCloseResponseEvent>([this] { SendCloseResponse(); })))
    SendCloseResponse();
}

// The engine is told first because the host may destroy the channel once it is answered. Nothing
// may touch this object after the respond call.
void Channel::SendCloseResponse() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Send Close Response <%s@%s>", GetId(), kLex);
  engine_->OnCloseChannel(this);
  mrcp_engine_channel_close_respond(host_channel_);
}

bool Channel::SendMessage(mrcp_message_t *message) {
  return mrcp_engine_channel_message_send(host_channel_, message) == TRUE;
}

// A handler that returns true has sent the response or, like Stop, kept it for later. False means
// it was at most filled in and is sent here. Mixing the two up would answer a request twice or not
// at all. A method not listed gets the response as it was created.
bool Channel::ProcessRequest(const mrcp_message_t *request) {
  mrcp_message_t *response = mrcp_response_create(request, request->pool);
  bool handled = false;
  switch (request->start_line.method_id) {
    case RECOGNIZER_DEFINE_GRAMMAR:
      handled = DefineGrammar(request, response);
      break;
    case RECOGNIZER_RECOGNIZE:
      handled = Recognize(request, response);
      break;
    case RECOGNIZER_START_INPUT_TIMERS:
      handled = StartTimers(request, response);
      break;
    case RECOGNIZER_STOP:
      handled = Stop(request, response);
      break;
    default:
      break;
  }
  if (!handled) SendMessage(response);
  return true;
}

// ---- Methods ----

bool Channel::CreateMethod() {
  // Success has two forms. Either method_ is set and ready for Invoke, or it is still null because
  // an old conversation is winding down; then ProcessPendingClose calls this again later. Callers
  // therefore have to test method_ even when this returns true.
  method_.reset();
  const StreamingRecogSettings &settings = details_.settings;
  // An empty method name counts as StartConversation; any other name is refused.
  if (!settings.method.empty() && settings.method != "StartConversation") {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Method [%s] <%s@%s>",
            settings.method.c_str(), GetId(), kLex);
    return false;
  }
  // Resolved before the comparison below, because a conversation keeps the resolved region and not
  // the one that was configured.
  const std::string region = OrvAws::ResolveRegion(details_.profile.region, OrvAws::ProcessEnv);
  if (!conversation_) {
    conversation_ = v2_stub_ ? v2_stub_->CreateStartConversationMethod() : nullptr;
    if (!conversation_) return false;
    conversation_->bot_name = settings.bot_name;
    conversation_->alias = settings.alias;
    conversation_->session_id = details_.session_id;
    conversation_->language = settings.language;
    conversation_->region = region;
    conversation_->endpoint_override = details_.profile.endpoint_override;
    method_ = conversation_;
    return true;
  }
  // A conversation is carried over to the next RECOGNIZE only when all six values agree. A request
  // that changes nothing but the language, say from en_US to es_US, ends the old conversation and
  // starts another.
  if (conversation_->session_id == details_.session_id && conversation_->language == settings.language &&
      conversation_->bot_name == settings.bot_name && conversation_->alias == settings.alias &&
      conversation_->region == region &&
      conversation_->endpoint_override == details_.profile.endpoint_override) {
    method_ = conversation_;
    return true;
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Close Existing Conversation [%s] <%s@%s>",
          settings.method.c_str(), GetId(), kLex);
  if (conversation_->Disconnect()) {
    // method_ stays null from here until the old conversation is gone. Meanwhile
    // ProcessSpeechInput parks audio in speech_chunks_ and the DTMF handlers gather digits in
    // dtmf_digits_.
    restart_pending_ = true;
  } else {
    // Nothing to wind down, so no ProcessPendingClose will come: start the new conversation now.
    conversation_.reset();
    // Recurses once at most: with conversation_ empty, the second pass takes the branch that
    // creates one.
    return CreateMethod();
  }
  return true;
}

void Channel::ProcessPendingClose() {
  // A close outranks a restart: a channel about to go needs no new conversation. The return
  // matters too, since the channel may be destroyed once the host has its answer.
  if (close_pending_) {
    close_pending_ = false;
    SendCloseResponse();
    return;
  }
  if (restart_pending_) {
    restart_pending_ = false;
    conversation_.reset();
    // A request that ended while the old conversation wound down needs no new one yet.
    if (!recognize_request_) return;
    engine_->GetMetrics().OnConversationRestarted();
    // With conversation_ gone, CreateMethod builds a new one from details_, which still holds the
    // settings of the waiting request.
    if (CreateMethod() && method_) method_->Invoke();
  }
}

void Channel::OnTimeoutElapsed(OrvEdpf::Timer *timer) {
  // Only the current timer counts. One that was stopped or replaced no longer equals
  // inter_result_timer_ and is ignored.
  if (!timer || timer != inter_result_timer_) return;
  // A timer that has fired is deleted here; one that is stopped is deleted by the queue. Each
  // timer takes only one of the two paths.
  delete timer;
  inter_result_timer_ = nullptr;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Inter-result Timeout Elapsed <%s@%s>", GetId(), kLex);
  // Zero keeps a late interim result of this request from arming another timer. The next RECOGNIZE
  // takes the configured value again.
  details_.settings.inter_result_timeout = 0;
  details_.input_stop_requested = true;
  if (!details_.input_complete) StopDetectorInput();
}

bool Channel::StopInterResultTimer() {
  if (!inter_result_timer_) return false;
  inter_result_timer_->Stop();  // the queue deletes it
  // Once the pointer is cleared, an expiry already on its way fails the comparison in
  // OnTimeoutElapsed.
  inter_result_timer_ = nullptr;
  return true;
}

// Asks the detector to stop; it reports back through OnStop, and that event brings the worker to
// ProcessStop.
void Channel::StopDetectorInput() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Stop Input <%s@%s>", GetId(), kLex);
  if (detector_) mpf_sdi_stop(detector_);
}

// ---- Grammars ----

void Channel::ComposeResponse(mrcp_message_t *response, int status, mrcp_recog_completion_cause_e cause) {
  // Fills the response but does not send it; the caller returns false so that ProcessRequest does.
  // The status is set even when no recognizer header can be prepared for the cause.
  response->start_line.status_code = static_cast<apr_size_t>(status);
  mrcp_recog_header_t *header = mrcp_resource_header_prepare(response);
  if (header) {
    header->completion_cause = cause;
    mrcp_resource_header_property_add(response, RECOGNIZER_HEADER_COMPLETION_CAUSE);
  }
}

GrammarRef *Channel::StoreGrammar(std::unique_ptr<GrammarRef> ref, const char *kind) {
  auto it = grammars_.find(ref->id);
  if (it != grammars_.end()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Remove Existing %s [%s] <%s@%s>", kind,
            ref->id.c_str(), GetId(), kLex);
    // The old grammar may be the active one. Its pointers are cleared before the erase so that
    // they do not dangle, which means that storing under an id in use also deactivates what was
    // there.
    if (active_speech_grammar_ == it->second.get()) active_speech_grammar_ = nullptr;
    if (active_dtmf_grammar_ == it->second.get()) active_dtmf_grammar_ = nullptr;
    // The old entry has to go first, because emplace leaves an existing key untouched.
    grammars_.erase(it);
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Add %s [%s] <%s@%s>", kind, ref->id.c_str(), GetId(),
          kLex);
  // Taken before the move, which empties |ref|. The pointer stays good until the id is stored
  // again, removed by a DEFINE-GRAMMAR, or cleared by DeleteGrammars.
  GrammarRef *stored = ref.get();
  grammars_.emplace(stored->id, std::move(ref));
  return stored;
}

GrammarRef *Channel::AddBuiltinGrammar(const GrammarListEntry &entry, const std::string &id,
                                       GrammarRef::RefType ref_type) {
  std::unique_ptr<GrammarRef> ref =
      MakeBuiltinGrammar(entry, id, ref_type, GetSpeechContexts(),
                         engine_->GetStreamingRecogSettings().transcription_grammar, GetId());
  // The refusal has been logged already. Whether it ends the request is left to the caller, which
  // knows skip_unsupported_grammars.
  if (!ref) return nullptr;
  // Read before the move in the next statement, after which |ref| is null.
  const bool speech = ref->category == GrammarRef::Category::Speech;
  return StoreGrammar(std::move(ref), speech ? "Speech Grammar" : "DTMF Grammar");
}

bool Channel::DefineGrammar(const mrcp_message_t *request, mrcp_message_t *response) {
  const StreamingRecogSettings &settings = engine_->GetStreamingRecogSettings();
  const apt_str_t *content_id_str = GenericValue(request, GENERIC_HEADER_CONTENT_ID);
  if (!content_id_str) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Missing Content-Id <%s@%s>", GetId(), kLex);
    ComposeResponse(response, MRCP_STATUS_CODE_MISSING_PARAM, RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
    return false;
  }
  std::string content_id = GrammarRef::SessionGrammarId(ToString(*content_id_str));
  const apt_str_t *content_type_str = GenericValue(request, GENERIC_HEADER_CONTENT_TYPE);
  // Without a Content-Type the request can only be a removal: it must have no body, and its
  // Content-ID must name a stored grammar.
  if (!content_type_str) {
    if (HasBody(request)) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Missing Content-Type <%s@%s>", GetId(), kLex);
      ComposeResponse(response, MRCP_STATUS_CODE_MISSING_PARAM,
                      RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
      return false;
    }
    auto it = grammars_.find(content_id);
    if (it == grammars_.end()) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Non-Existent Content-Id [%s] <%s@%s>",
              content_id.c_str(), GetId(), kLex);
      ComposeResponse(response, MRCP_STATUS_CODE_MISSING_PARAM,
                      RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
      return false;
    }
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Remove Existing Speech Context [%s] <%s@%s>",
            content_id.c_str(), GetId(), kLex);
    // The removed grammar may still be marked active from an earlier RECOGNIZE, so both pointers
    // are checked before it is destroyed.
    if (active_speech_grammar_ == it->second.get()) active_speech_grammar_ = nullptr;
    if (active_dtmf_grammar_ == it->second.get()) active_dtmf_grammar_ = nullptr;
    grammars_.erase(it);
    SendMessage(response);
    return true;
  }

  std::string content_type = ToString(*content_type_str);
  int status;
  switch (ClassifyGrammarBody(content_type, settings.accept_srgs)) {
    case GrammarBodyType::UriList:
      status = DefineGrammarList(content_id, request->body, false);
      break;
    case GrammarBodyType::GrammarRefList:
      status = DefineGrammarList(content_id, request->body, true);
      break;
    case GrammarBodyType::SpeechContext:
      status = DefineSpeechContext(request, content_id);
      break;
    case GrammarBodyType::Srgs:
      status = DefineSrgsGrammar(request, content_id);
      break;
    case GrammarBodyType::Unsupported:
    default:
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unsupported Content Type [%s] <%s@%s>",
              content_type.c_str(), GetId(), kLex);
      // The client is told of success although nothing was stored. A later "session:" reference to
      // this id still fails, as SetActiveGrammarList does not skip unknown session ids.
      if (settings.skip_unsupported_grammars) {
        SendMessage(response);
        return true;
      }
      ComposeResponse(response, MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE,
                      RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
      return false;
  }
  if (status == MRCP_STATUS_CODE_SUCCESS) {
    SendMessage(response);
    return true;
  }
  ComposeResponse(response, status, RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
  return false;
}

int Channel::DefineGrammarList(const std::string &content_id, const apt_str_t &body, bool unquote) {
  const StreamingRecogSettings &settings = engine_->GetStreamingRecogSettings();
  GrammarList list = ParseGrammarList(body, unquote, settings.grammar_param_separator, false, GetId());
  if (list.error == GrammarList::Error::TooLarge) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
  // All lines go under the one Content-ID, so each builtin grammar replaces the one before: of two
  // usable lines the second remains. Grammars stored before a failing line stay stored.
  for (const GrammarListEntry &entry : list.entries) {
    if (entry.kind == GrammarListEntry::Kind::Builtin) {
      GrammarRef *ref = AddBuiltinGrammar(entry, content_id, GrammarRef::RefType::Session);
      if (!ref && !settings.skip_unsupported_grammars) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unsupported Grammar Format [%s] <%s@%s>",
              entry.text.c_str(), GetId(), kLex);
      if (!settings.skip_unsupported_grammars) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
    }
  }
  // Reported after the loop, since the lines ahead of the bad one count first.
  // skip_unsupported_grammars does not soften this error.
  if (list.error == GrammarList::Error::BadBuiltin) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Builtin Grammar Type [%s] <%s@%s>",
            list.error_text.c_str(), GetId(), kLex);
    return MRCP_STATUS_CODE_MISSING_PARAM;
  }
  return MRCP_STATUS_CODE_SUCCESS;
}

int Channel::DefineSpeechContext(const mrcp_message_t *request, const std::string &content_id) {
  // The parsed XML lives in the request's pool and goes with it. The grammar keeps its own
  // strings, so it can serve later requests.
  std::unique_ptr<GrammarRef> ref =
      ParseSpeechContextGrammar(request->body, content_id, request->pool, GetId());
  if (!ref) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
  StoreGrammar(std::move(ref), "Speech Context");
  return MRCP_STATUS_CODE_SUCCESS;
}

int Channel::DefineSrgsGrammar(const mrcp_message_t *request, const std::string &content_id) {
  std::unique_ptr<GrammarRef> ref =
      ParseSrgsGrammar(request->body, content_id, GetSpeechContexts(),
                       engine_->GetStreamingRecogSettings().transcription_grammar, request->pool, GetId());
  if (!ref) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
  // Read ahead of the move, which leaves |ref| null.
  const bool dtmf = ref->category == GrammarRef::Category::Dtmf;
  StoreGrammar(std::move(ref), dtmf ? "DTMF Grammar" : "Speech Grammar");
  return MRCP_STATUS_CODE_SUCCESS;
}

// Returns an MRCP status and leaves the response to Recognize, which has cleared both active
// pointers beforehand.
int Channel::SetActiveGrammar(const mrcp_message_t *request) {
  const StreamingRecogSettings &settings = engine_->GetStreamingRecogSettings();
  const apt_str_t *content_type_str = GenericValue(request, GENERIC_HEADER_CONTENT_TYPE);
  if (!content_type_str) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Missing Content-Type <%s@%s>", GetId(), kLex);
    return MRCP_STATUS_CODE_MISSING_PARAM;
  }
  std::string content_type = ToString(*content_type_str);
  const GrammarBodyType body_type = ClassifyGrammarBody(content_type, settings.accept_srgs);
  // Lists are handled before the Content-ID check because they need none: their lines name the
  // grammars.
  if (body_type == GrammarBodyType::UriList) return SetActiveGrammarList(request->body, false);
  if (body_type == GrammarBodyType::GrammarRefList) return SetActiveGrammarList(request->body, true);
  if (body_type == GrammarBodyType::Unsupported) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unsupported Content Type [%s] <%s@%s>",
            content_type.c_str(), GetId(), kLex);
    // Success with nothing activated: Recognize then finds no input mode and refuses the request
    // with "No Grammar Specified".
    return settings.skip_unsupported_grammars ? MRCP_STATUS_CODE_SUCCESS
                                              : MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
  }
  // An inline body is stored just like one from DEFINE-GRAMMAR, so it needs an id, and later
  // requests can refer to it by "session:" and that id.
  const apt_str_t *content_id_str = GenericValue(request, GENERIC_HEADER_CONTENT_ID);
  if (!content_id_str) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Missing Content-Id <%s@%s>", GetId(), kLex);
    return MRCP_STATUS_CODE_MISSING_PARAM;
  }
  std::string content_id = GrammarRef::SessionGrammarId(ToString(*content_id_str));
  int status = body_type == GrammarBodyType::Srgs ? DefineSrgsGrammar(request, content_id)
                                                  : DefineSpeechContext(request, content_id);
  if (status != MRCP_STATUS_CODE_SUCCESS) return status;
  auto it = grammars_.find(content_id);
  if (it == grammars_.end()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Such Session Speech Grammar [%s] <%s@%s>",
            content_id.c_str(), GetId(), kLex);
    return MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE;
  }
  if (!it->second) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "NULL Session Speech Grammar [%s] <%s@%s>",
            content_id.c_str(), GetId(), kLex);
    return MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE;
  }
  active_speech_grammar_ = it->second.get();
  return MRCP_STATUS_CODE_SUCCESS;
}

// Makes |ref| the active grammar of its category unless one is active already; false for a second one.
bool Channel::ActivateGrammar(GrammarRef *ref) {
  if (ref->category == GrammarRef::Category::Speech) {
    if (active_speech_grammar_) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Speech Grammar Already Specified <%s@%s>", GetId(),
              kLex);
      return false;
    }
    active_speech_grammar_ = ref;
    return true;
  }
  // Whatever is not speech is taken for DTMF from here on, so callers must filter out other
  // categories, as SetActiveGrammarList does.
  if (active_dtmf_grammar_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "DTMF Grammar Already Specified <%s@%s>", GetId(),
            kLex);
    return false;
  }
  active_dtmf_grammar_ = ref;
  // Without a DTMF context the detector's length limits are left alone. With parameters
  // "minlength=4" and "maxlength=6" it receives 0, 4 and 6, where 0 means not set.
  if (ref->dtmf_context && detector_) {
    mpf_sdi_dtmf_length_set(detector_, static_cast<uint64_t>(ref->dtmf_context->length),
                            static_cast<uint64_t>(ref->dtmf_context->min_length),
                            static_cast<uint64_t>(ref->dtmf_context->max_length));
  }
  return true;
}

int Channel::SetActiveGrammarList(const apt_str_t &body, bool unquote) {
  const StreamingRecogSettings &settings = engine_->GetStreamingRecogSettings();
  const bool skip = settings.skip_unsupported_grammars;
  GrammarList list = ParseGrammarList(body, unquote, settings.grammar_param_separator, true, GetId());
  if (list.error == GrammarList::Error::TooLarge) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
  for (const GrammarListEntry &entry : list.entries) {
    if (entry.kind == GrammarListEntry::Kind::Builtin) {
      bool speech = entry.category == GrammarRef::Category::Speech;
      // Tested before the grammar is stored, not left to ActivateGrammar: storing a second grammar
      // under the same name would destroy the active one. It also means that ActivateGrammar finds
      // the place free further down.
      if ((speech && active_speech_grammar_) || (!speech && active_dtmf_grammar_)) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "%s Grammar Already Specified <%s@%s>",
                speech ? "Speech" : "DTMF", GetId(), kLex);
        if (!skip) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
        continue;
      }
      // Stored under its own name rather than a Content-ID, so naming the same builtin again in a
      // later request replaces the entry instead of adding one.
      GrammarRef *ref = AddBuiltinGrammar(entry, entry.name, GrammarRef::RefType::Builtin);
      if (!ref) {
        if (!skip) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
        continue;
      }
      ActivateGrammar(ref);
    } else if (entry.kind == GrammarListEntry::Kind::Session) {
      std::string id = GrammarRef::SessionGrammarId(entry.text);
      auto it = grammars_.find(id);
      // An unknown session id ends the request even when unsupported grammars are skipped: the
      // client refers to something it has not defined or has removed.
      if (it == grammars_.end()) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Such Session Grammar [%s] <%s@%s>",
                id.c_str(), GetId(), kLex);
        return MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE;
      }
      if (!it->second) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "NULL Session Grammar [%s] <%s@%s>", id.c_str(),
                GetId(), kLex);
        return MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE;
      }
      GrammarRef *ref = it->second.get();
      // A grammar of neither category is passed over without an error; ActivateGrammar would take
      // it for DTMF.
      if (ref->category != GrammarRef::Category::Speech && ref->category != GrammarRef::Category::Dtmf)
        continue;
      if (!ActivateGrammar(ref) && !skip) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unsupported Grammar Format [%s] <%s@%s>",
              entry.text.c_str(), GetId(), kLex);
      if (!skip) return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
    }
  }
  // Lines before the bad one may have activated grammars by now, but the request fails all the
  // same, and the next RECOGNIZE clears them.
  if (list.error == GrammarList::Error::BadBuiltin) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Builtin Grammar Type [%s] <%s@%s>",
            list.error_text.c_str(), GetId(), kLex);
    return MRCP_STATUS_CODE_MISSING_PARAM;
  }
  return MRCP_STATUS_CODE_SUCCESS;
}

// ---- Request parameters ----

void Channel::SetGrammarParameter(const std::string &name, const std::string &value,
                                  RdrManager::RecognitionDetails &record) {
  // Request parameters may carry keys or passwords: their values never reach the log.
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Set Parameter [%s] to [%s] <%s@%s>", name.c_str(),
          LoggableAttributeValue(name.c_str(), value.c_str()).c_str(), GetId(), kLex);
  // Plain settings are written into |record| by this call. What needs the detector, the engine or
  // the log comes back as an action and is carried out below.
  const RequestParamResult result = ApplyRequestParameter(name, value, record);
  switch (result.action) {
    case RequestParamResult::Action::None:
      break;
    case RequestParamResult::Action::SpeechStartTimeout:
      if (detector_) mpf_sdi_speech_start_timeout_set(detector_, result.timeout);
      break;
    case RequestParamResult::Action::CredentialsFile:
      // A refused path only raises the flag, since parameters come from several sources. Recognize
      // looks at the flag once all of them have been applied.
      if (!engine_->ValidateCredentialsFilePath(record.profile, host_channel_->pool))
        record.credentials_file_refused = true;
      break;
    case RequestParamResult::Action::LexParamRefused:
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Lex Param [%s, %s] <%s@%s>",
              name.c_str(), value.c_str(), GetId(), kLex);
      break;
    case RequestParamResult::Action::LexCustomParamRefused:
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Lex Custom Param [%s, %s] <%s@%s>",
              name.c_str(), value.c_str(), GetId(), kLex);
      break;
    case RequestParamResult::Action::Unknown:
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Parameter [%s] <%s@%s>", name.c_str(),
              GetId(), kLex);
      break;
  }
}

void Channel::SetGrammarParameters(const GrammarParams &params, RdrManager::RecognitionDetails &record) {
  for (const auto &param : params) SetGrammarParameter(param.first, param.second, record);
}

bool Channel::SetVendorSpecificParameters(const apr_array_header_t *params,
                                          RdrManager::RecognitionDetails &record) {
  // Checked before the first parameter is applied, so a request over the limit is refused whole.
  if (!VendorSpecificParametersWithinLimit(params)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "Recognize Refused: more than %zu Vendor-Specific-Parameters <%s@%s>",
            kMaxVendorSpecificParameters, GetId(), kLex);
    return false;
  }
  for (const auto &param : ReadVendorSpecificParameters(params))
    SetGrammarParameter(param.first, param.second, record);
  return true;
}

// ---- RECOGNIZE, START-INPUT-TIMERS, STOP ----

bool Channel::IsServiceOriginated() const {
  // In this mode the first interim result, not the detector, brings the START-OF-INPUT for speech.
  // CompleteRecognition makes up for it when a result arrives without any interim one.
  return details_.settings.start_of_input == StreamingRecogSettings::START_OF_INPUT_SERVICE_ORIGINATED;
}

// Past the first check, every refusal fills the response, returns false and leaves
// recognize_request_ null, so ProcessRequest sends the answer and the next RECOGNIZE is free to
// start.
bool Channel::Recognize(const mrcp_message_t *request, mrcp_message_t *response) {
  // One recognition at a time: the one in progress goes on untouched.
  if (recognize_request_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Recognition Already In Progress <%s@%s>", GetId(),
            kLex);
    ComposeResponse(response, MRCP_STATUS_CODE_METHOD_NOT_VALID, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  if (!detector_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Detector Available <%s@%s>", GetId(), kLex);
    ComposeResponse(response, MRCP_STATUS_CODE_METHOD_NOT_ALLOWED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  // The codec gives the sampling rate that the detector, the recording and the durations are based
  // on, so nothing can start without it.
  const mpf_codec_descriptor_t *codec = mrcp_engine_sink_stream_codec_get(host_channel_);
  if (!codec) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Codec Descriptor Available <%s@%s>", GetId(),
            kLex);
    ComposeResponse(response, MRCP_STATUS_CODE_METHOD_NOT_ALLOWED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }

  // Activation lasts for one request, while the stored grammars stay. Without this, a grammar of
  // the previous RECOGNIZE would make its successor's look like a second one.
  active_speech_grammar_ = nullptr;
  active_dtmf_grammar_ = nullptr;
  int status = SetActiveGrammar(request);
  if (status != MRCP_STATUS_CODE_SUCCESS) {
    ComposeResponse(response, status, RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
    return false;
  }
  // The modes are bits: a request that has both a speech and a DTMF grammar listens for both at
  // once.
  int mode = MPF_SDI_MODE_NONE;
  if (active_speech_grammar_) mode |= MPF_SDI_MODE_SPEECH;
  if (active_dtmf_grammar_) mode |= MPF_SDI_MODE_DTMF;
  if (mode == MPF_SDI_MODE_NONE) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Grammar Specified <%s@%s>", GetId(), kLex);
    ComposeResponse(response, MRCP_STATUS_CODE_MISSING_PARAM, RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
    return false;
  }

  // A fresh request record.
  details_.Reset();
  input_wave_file_.Reset();
  output_wave_file_.Reset();
  details_.enabled = rdr_manager_ && rdr_manager_->GetSaveRecords();
  details_.mrcp_version = request->start_line.version;
  details_.sampling_rate = codec->sampling_rate;
  // The channel id serves as the session id unless a parameter changes it. That is what lets
  // successive requests on one channel match in CreateMethod and share a conversation.
  details_.session_id = GetId();
  // Settings are copied, so that parameters and headers can change them for this request and leave
  // the engine's untouched.
  details_.settings = engine_->GetStreamingRecogSettings();
  details_.results_settings = engine_->GetResultsSettings();
  details_.profile = profile_;
  // The automatic format is settled only for MRCP version 1; for other versions the setting passes
  // on unchanged.
  if (details_.results_settings.confidence_format == ResultsSettings::CONFIDENCE_FORMAT_AUTO &&
      request->start_line.version == MRCP_VERSION_1) {
    details_.results_settings.confidence_format = ResultsSettings::CONFIDENCE_FORMAT_MRCPV1;
  }
  input_wave_file_.active = utterance_manager_ && utterance_manager_->GetSaveWaveforms();

  // Vendor-specific parameters first, then headers, then grammar parameters: the later wins.
  const mrcp_generic_header_t *generic = mrcp_generic_header_get(request);
  if (generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS) &&
      !SetVendorSpecificParameters(generic->vendor_specific_params, details_)) {
    ComposeResponse(response, MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  if (const apt_str_t *tag = GenericValue(request, GENERIC_HEADER_LOGGING_TAG))
    details_.logging_tag = ToString(*tag);

  // The timers run from the start unless the client says otherwise; with false they wait for
  // START-INPUT-TIMERS.
  bool start_timers = true;
  bool save_waveform_header = false;
  const mrcp_recog_header_t *header = mrcp_resource_header_get(request);
  if (header) {
    // A field that was not sent must not be applied: its member would replace a configured value
    // with whatever the structure holds.
    auto has = [request](apr_size_t id) { return mrcp_resource_header_property_check(request, id) == TRUE; };
    StreamingRecogSettings &settings = details_.settings;
    if (has(RECOGNIZER_HEADER_SPEECH_LANGUAGE) && !apt_string_is_empty(&header->speech_language)) {
      settings.language = ToString(header->speech_language);
    }
    if (has(RECOGNIZER_HEADER_N_BEST_LIST_LENGTH)) {
      settings.max_alternatives = static_cast<int64_t>(header->n_best_list_length);
    }
    if (has(RECOGNIZER_HEADER_START_INPUT_TIMERS)) start_timers = header->start_input_timers == TRUE;
    if (has(RECOGNIZER_HEADER_NO_INPUT_TIMEOUT))
      mpf_sdi_noinput_timeout_set(detector_, header->no_input_timeout);
    if (has(RECOGNIZER_HEADER_RECOGNITION_TIMEOUT)) {
      mpf_sdi_input_timeout_set(detector_, header->recognition_timeout);
    }
    if (has(RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT)) {
      mpf_sdi_speech_complete_timeout_set(detector_, header->speech_complete_timeout);
    }
    if (has(RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT)) {
      mpf_sdi_speech_incomplete_timeout_set(detector_, header->speech_incomplete_timeout);
    }
    if (has(RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT)) {
      mpf_sdi_dtmf_interdigit_timeout_set(detector_, header->dtmf_interdigit_timeout);
    }
    if (has(RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT)) {
      mpf_sdi_dtmf_term_timeout_set(detector_, header->dtmf_term_timeout);
    }
    if (has(RECOGNIZER_HEADER_DTMF_TERM_CHAR)) mpf_sdi_dtmf_term_char_set(detector_, header->dtmf_term_char);
    if (has(RECOGNIZER_HEADER_SENSITIVITY_LEVEL)) {
      // Spreads a sensitivity of 0 to 1 over the modes 0 to 3 by cutting off the fraction: 0.2
      // gives 0, 0.5 gives 2, 0.8 gives 3. Only 1.0 would reach 4, hence the cap.
      int vad_mode = static_cast<int>(header->sensitivity_level * 4.0f);
      mpf_sdi_vad_mode_set(detector_, vad_mode > 3 ? 3 : vad_mode);
    }
    if (has(RECOGNIZER_HEADER_SAVE_WAVEFORM)) {
      // The header decides in both directions: it can start a recording the configuration leaves
      // off, or prevent one it asks for.
      input_wave_file_.active = header->save_waveform == TRUE;
      save_waveform_header = true;
    }
    if (has(RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD))
      details_.confidence_threshold = header->confidence_threshold;
    if (has(RECOGNIZER_HEADER_RECOGNITION_MODE) &&
        apt_string_equals_nocase(&header->recognition_mode, "continuous")) {
      settings.single_utterance = false;
    }
    if (has(RECOGNIZER_HEADER_MEDIA_TYPE) && !IsWavMediaType(header->media_type)) {
      std::string media_type = ToString(header->media_type);
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Not Supported Media-Type [%s] <%s@%s>",
              media_type.c_str(), GetId(), kLex);
      ComposeResponse(response, MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE, RECOGNIZER_COMPLETION_CAUSE_ERROR);
      return false;
    }
  }
  // Only the speech grammar's parameters act as request parameters. Those of a builtin DTMF
  // grammar have already gone into its DtmfContext as length limits.
  if (active_speech_grammar_ && !active_speech_grammar_->params.empty()) {
    SetGrammarParameters(active_speech_grammar_->params, details_);
  }

  // This and the two checks below wait until vendor parameters, headers and grammar parameters are
  // all in, since the values may come from more than one of them.
  if (details_.credentials_file_refused) {
    ComposeResponse(response, MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  StreamingRecogSettings &settings = details_.settings;
  if (settings.bot_name.empty()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Bot Name Specified <%s@%s>", GetId(), kLex);
    ComposeResponse(response, MRCP_STATUS_CODE_MISSING_PARAM, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  if (settings.alias.empty()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Alias Specified <%s@%s>", GetId(), kLex);
    ComposeResponse(response, MRCP_STATUS_CODE_MISSING_PARAM, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  // Start of input is to come from an interim result here, so interim results are switched on
  // whatever was configured, and the detector is told that the start is decided outside it.
  if (IsServiceOriginated()) {
    settings.interim_results = true;
    mpf_sdi_speech_start_mode_set(detector_, MPF_SDI_START_OF_INPUT_EXTERNAL);
  }
  {
    // A new input: whatever the detector still reports of the previous one is dropped from here on.
    std::lock_guard<std::mutex> lock(detector_mutex_);
    ++input_;
    // Done under the same lock as the new number. Otherwise a frame could slip in between, and the
    // detector's old state would be reported as part of the new input.
    mpf_sdi_init(detector_, static_cast<mpf_sdi_mode_e>(mode), codec->sampling_rate,
                 start_timers ? TRUE : FALSE, settings.interim_results ? TRUE : FALSE);
  }
  details_.start_input_timers = start_timers;
  if (settings.input_audio_format.empty()) {
    // Lex takes 8 kHz linear audio only; the conversation converts a 16 kHz session's audio.
    settings.input_audio_format = kLexInputAudioFormat;
  }

  const uint64_t request_id = request->start_line.request_id;
  // The header can ask for a recording where there is no manager to make one; the request then
  // goes on without it.
  if (input_wave_file_.active && utterance_manager_) {
    // The 0 marks the caller's audio; OpenOutputWaveFile passes 1 for the other recording of the
    // same request.
    if (!utterance_manager_->ComposeName(input_wave_file_.name, GetId(), request_id, 0, details_.logging_tag,
                                         host_channel_->pool) ||
        !utterance_manager_->OpenWavefile(input_wave_file_, codec->sampling_rate, host_channel_->pool)) {
      ComposeResponse(response, MRCP_STATUS_CODE_METHOD_FAILED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
      return false;
    }
    // A recording made only because of the configuration gets no URI, and SetWaveformUri then
    // leaves the header out. A client that did not send Save-Waveform is not told of the file.
    if (save_waveform_header) {
      utterance_manager_->ComposeUri(input_wave_file_.uri, input_wave_file_.name, host_channel_->pool);
    }
  }
  if (details_.enabled) {
    rdr_manager_->ComposeName(details_.file_name, GetId(), request_id, details_.logging_tag,
                              host_channel_->pool);
    details_.start_time = apr_time_now();
  }

  if (!CreateMethod()) {
    // The recording is already open at this point, and with no request under way
    // CompleteRecognition would not close it.
    if (utterance_manager_) utterance_manager_->CloseWavefile(input_wave_file_);
    ComposeResponse(response, MRCP_STATUS_CODE_METHOD_FAILED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  // Set before Invoke, because handlers such as CompleteRecognition and ProcessStartOfInput do
  // nothing without a request, and the method may report back from inside the call.
  recognize_request_ = request;
  // With method_ null the old conversation is still winding down. The client is told IN-PROGRESS
  // all the same, and ProcessPendingClose invokes the new method later.
  if (method_ && !method_->Invoke()) {
    recognize_request_ = nullptr;
    if (utterance_manager_) utterance_manager_->CloseWavefile(input_wave_file_);
    ComposeResponse(response, MRCP_STATUS_CODE_METHOD_FAILED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  response->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  engine_->GetMetrics().OnRecognitionStarted(this);
  SendMessage(response);
  return true;
}

bool Channel::StartTimers(const mrcp_message_t * /*request*/, mrcp_message_t *response) {
  // Once START-OF-INPUT has gone out the caller is already speaking or keying, so there is no
  // silence left to time. The request is answered with success in either case.
  if (detector_ && !details_.start_of_input_sent) mpf_sdi_start_timers(detector_);
  details_.start_input_timers = true;
  if (method_) method_->ProcessStartTimers();
  SendMessage(response);
  return true;
}

bool Channel::Stop(const mrcp_message_t * /*request*/, mrcp_message_t *response) {
  // With nothing to stop, the plain response is the whole answer.
  if (!recognize_request_) {
    SendMessage(response);
    return true;
  }
  // Kept rather than sent: CompleteRecognition sends it in place of RECOGNITION-COMPLETE when the
  // request ends. Returning true stops ProcessRequest from sending it as well.
  stop_response_ = response;
  if (!details_.input_complete) StopDetectorInput();
  // Set ahead of ProcessStop, which hands this value on as the cause when no method takes over.
  details_.completion_cause = RECOGNIZER_COMPLETION_CAUSE_CANCELLED;
  ProcessStop();
  return true;
}

// ---- Input and completion ----

mrcp_message_t *Channel::CreateStartOfInput(mpf_sdi_mode_e mode) {
  if (!recognize_request_) return nullptr;
  mrcp_message_t *event =
      mrcp_event_create(recognize_request_, RECOGNIZER_START_OF_INPUT, recognize_request_->pool);
  if (!event) return nullptr;
  // Only MRCP version 2 events name the input type. The text is copied into the request's pool,
  // since |type| ends with this block.
  if (host_channel_->mrcp_version == MRCP_VERSION_2) {
    mrcp_recog_header_t *header = mrcp_resource_header_prepare(event);
    std::string type;
    if (header && details_.GetInputTypeStr(mode, type)) {
      apt_string_assign(&header->input_type, type.c_str(), recognize_request_->pool);
      mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_INPUT_TYPE);
    }
  }
  event->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  return event;
}

void Channel::SendStartOfInput(mpf_sdi_mode_e mode) {
  details_.input_type = mode;
  mrcp_message_t *event = CreateStartOfInput(mode);
  if (event) SendMessage(event);
  // Set even when no event could be made, so that one request does not try again with each further
  // report.
  details_.start_of_input_sent = true;
}

bool Channel::ProcessStartOfInput(mpf_sdi_mode_e mode) {
  if (!recognize_request_) return false;
  if (details_.enabled) details_.start_of_input_time = apr_time_now();
  if (mode == MPF_SDI_MODE_SPEECH) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Speech Input Started <%s@%s>", GetId(), kLex);
    // A repeated report is ignored, so the method hears of the start once. Audio that came ahead
    // of the report counts as a start too, because ProcessSpeechInput sets the same flag.
    if (details_.speech_input_started) return false;
    details_.speech_input_started = true;
    if (method_) method_->ProcessStartOfSpeechInput();
    // One START-OF-INPUT per request is enough, and DTMF may have sent it already. In
    // service-originated mode it is held back for ProcessInterimResult.
    if (details_.start_of_input_sent || IsServiceOriginated()) return true;
    SendStartOfInput(MPF_SDI_MODE_SPEECH);
    return true;
  }
  if (mode == MPF_SDI_MODE_DTMF) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "DTMF Input Started <%s@%s>", GetId(), kLex);
    if (details_.dtmf_input_started) return false;
    details_.dtmf_input_started = true;
    // Keys need no confirmation from Lex, so this goes out at once even in service-originated
    // mode.
    if (!details_.start_of_input_sent) SendStartOfInput(MPF_SDI_MODE_DTMF);
    return true;
  }
  return true;
}

// The bytes of |chunk| have one owner on each path: freed when no request is waiting, handed to
// the method, or parked in speech_chunks_.
bool Channel::ProcessSpeechInput(DataChunk &chunk, bool last) {
  if (!recognize_request_) {
    chunk.Free();
    return false;
  }
  // Audio without a start report before it stands for the start itself, so that the method is
  // always told of the start before it gets its first audio.
  if (!details_.speech_input_started) {
    details_.speech_input_started = true;
    if (details_.enabled) details_.start_of_input_time = apr_time_now();
    if (method_) method_->ProcessStartOfSpeechInput();
  }
  if (method_) {
    method_->ProcessSpeechInput(chunk, last);
  } else {
    // A new conversation is on its way: park the audio for it, as a method that cannot send yet does.
    if (chunk.size != 0) {
      // Both copies point to the same bytes after the push. Emptying the caller's leaves the list
      // as the only owner; otherwise they would be freed twice.
      speech_chunks_.push_back(chunk);
      chunk = DataChunk();
    }
    // With a method in place, dealing with the last chunk is the method's part. Here there is
    // none, so the input is closed directly.
    if (last) CompleteInput();
  }
  return true;
}

bool Channel::ProcessDtmfDigit(char digit) {
  if (method_) {
    method_->ProcessDtmfDigit(digit);
  } else if (recognize_request_) {
    // Gathered only while a request waits for its new conversation; digits outside a recognition
    // are dropped.
    dtmf_digits_ += digit;
  }
  return true;
}

bool Channel::ProcessDtmfInput(const std::string &digits, bool flag) {
  details_.confidence = 1.0f;
  details_.transcript = digits;
  // Comes before the method sees the digits, so that it finds the input already marked complete.
  CompleteInput();
  if (method_) {
    method_->ProcessDtmfInput(digits, flag);
  } else if (recognize_request_) {
    // Replaces the digits gathered one at a time instead of adding to them: after "1" and "2", a
    // final "12" leaves "12", not "1212".
    dtmf_digits_ = digits;
  }
  return true;
}

bool Channel::CompleteInput() {
  // Several paths end the input, among them the last audio, a stop and a time-out. Only the first
  // gets past this line, so the end time and the metric are taken once.
  if (details_.input_complete) return false;
  details_.input_complete = true;
  // How long ago the caller stopped speaking: what the detector has heard since its last voice frame.
  const int64_t silence_ms =
      details_.speech_input_started && detector_ ? mpf_sdi_silence_since_voice(detector_) : -1;
  // Handed over in seconds: 850 ms becomes 0.85. A negative value, with no speech or no detector,
  // stays -1 for unknown.
  engine_->GetMetrics().OnInputComplete(this, silence_ms >= 0 ? static_cast<double>(silence_ms) / 1000 : -1);
  if (details_.enabled) details_.end_of_input_time = apr_time_now();
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Input Complete [%s] size=%d bytes, dur=%d ms <%s@%s>",
          mpf_sdi_completion_cause_str(details_.input_stats.cause),
          static_cast<int>(details_.input_stats.size), static_cast<int>(details_.input_stats.duration),
          GetId(), kLex);
  return true;
}

// Ends the input by what was sent to Lex rather than by what the detector reports. Without speech
// the statistics stay as they are, and if the input is complete already nothing changes.
bool Channel::CompleteInputAsSent() {
  if (details_.input_complete) return false;
  if (details_.speech_input_started) {
    constexpr uint64_t kBytesPerSample = 2;  // the detector hands out 16-bit linear audio
    const uint64_t bytes_per_second = details_.sampling_rate * kBytesPerSample;
    details_.input_stats.cause = MPF_SDI_COMPLETION_CAUSE_STOPPED;
    details_.input_stats.size = details_.audio_bytes_sent;
    // At 8000 Hz a second is 16,000 bytes, so 48,000 bytes sent give 3000 ms. Multiplying first
    // keeps the part below a second. A sampling rate of zero gives a duration of zero instead of a
    // division by zero.
    details_.input_stats.duration =
        bytes_per_second ? details_.audio_bytes_sent * 1000 / bytes_per_second : 0;
  }
  return CompleteInput();
}

bool Channel::ProcessNoInput() {
  // Set first so that the method can see why the input ended. If it returns true it finishes the
  // request itself.
  details_.completion_cause = RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT;
  CompleteInput();
  if (method_ && method_->ProcessNoInput()) return true;
  // With no method (a new conversation is on its way) the request still ends here.
  CompleteRecognition(details_.completion_cause, "", "");
  return true;
}

bool Channel::ProcessStop() {
  CompleteInput();
  // When no method takes over, the request ends with the cause already recorded, such as the
  // cancellation set by Stop or the error set by ProcessError.
  if (method_ && method_->ProcessStop()) return true;
  CompleteRecognition(details_.completion_cause, "", "");
  return true;
}

void Channel::ProcessError() {
  // Only an unknown cause is replaced, so an error that follows a cancellation or a no-input
  // time-out does not hide it.
  if (details_.completion_cause == RECOGNIZER_COMPLETION_CAUSE_UNKNOWN) {
    details_.completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
  }
  // The detector's stop completes the request; without a detector (the channel is closing) nothing would.
  if (!details_.input_complete && detector_) {
    StopDetectorInput();
    return;
  }
  CompleteRecognition(details_.completion_cause, "", "");
}

void Channel::ProcessInterimResult(const std::string &transcript) {
  // Each interim result starts the wait afresh, so the timer measures the gap between results.
  // With 1500 ms, results at 1000 and 2000 ms move the expiry from 2500 to 3500 ms.
  if (inter_result_timer_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Stop Inter-result Timer <%s@%s>", GetId(), kLex);
    StopInterResultTimer();
  }
  if (IsServiceOriginated() && !details_.start_of_input_sent) SendStartOfInput(MPF_SDI_MODE_SPEECH);
  const int64_t timeout = details_.settings.inter_result_timeout;
  // A timeout of zero or less means no timer. After the end of input there would be nothing left
  // for it to stop.
  if (timeout > 0 && !details_.input_complete) {
    auto *timer = new CountedTimer(this, timeout, OrvEdpf::Timer::OneShot, OrvEdpf::Timer::DeleteOnStop);
    if (timer->Start(engine_->GetEventProcessor())) {
      inter_result_timer_ = timer;
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Start Inter-result Timer [%d ms] <%s@%s>",
              static_cast<int>(timeout), GetId(), kLex);
    } else {
      // A timer that never started is unknown to the queue, so it has to be deleted here.
      delete timer;
    }
  }
  if (detector_) mpf_sdi_result_flag_set(detector_);

  const SpeechContext *context = active_speech_grammar_ ? active_speech_grammar_->speech_context : nullptr;
  bool complete = false;
  // Free transcription has no context, and a context without speech-complete never ends the input
  // early. The transcript has to equal a phrase exactly, case included.
  if (context && context->IsSpeechComplete() && context->FindPhrase(transcript, complete)) {
    // Ends the input only if no longer phrase starts the same way. With the phrases "yes" and "yes
    // please", the transcript "yes" keeps listening while "yes please" stops at once.
    if (complete) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Phrase Matched [%s] <%s@%s>", transcript.c_str(),
              GetId(), kLex);
      details_.input_stop_requested = true;
      if (!details_.input_complete) StopDetectorInput();
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Phrase Matched [%s...] <%s@%s>", transcript.c_str(),
              GetId(), kLex);
    }
  }
}

void Channel::SetWaveformUri(mrcp_message_t *message) {
  // No URI means the client did not ask for the recording, and the header is left out altogether.
  if (input_wave_file_.uri.empty()) return;
  mrcp_recog_header_t *header = mrcp_resource_header_prepare(message);
  if (!header) return;
  if (details_.input_stats.size > 0) {
    // Version 2 gets the form <uri>;size=32000;duration=2000, version 1 the bare URI. The
    // formatted text comes from a pool because apt_string_set, unlike apt_string_assign, is given
    // none to copy into.
    if (details_.mrcp_version == MRCP_VERSION_2) {
      const char *value = apr_psprintf(recognize_request_ ? recognize_request_->pool : message->pool,
                                       "<%s>;size=%lu;duration=%lu", input_wave_file_.uri.c_str(),
                                       static_cast<unsigned long>(details_.input_stats.size),
                                       static_cast<unsigned long>(details_.input_stats.duration));
      apt_string_set(&header->waveform_uri, value);
    } else {
      apt_string_assign(&header->waveform_uri, input_wave_file_.uri.c_str(), message->pool);
    }
  }
  // Added even when the input was empty; it then carries no value.
  mrcp_resource_header_property_add(message, RECOGNIZER_HEADER_WAVEFORM_URI);
}

bool Channel::OpenOutputWaveFile() {
  // The name is built from the request's id and logging tag, so this works only while a
  // recognition is in progress.
  if (!recognize_request_ || !utterance_manager_) return false;
  if (!utterance_manager_->ComposeName(output_wave_file_.name, GetId(),
                                       recognize_request_->start_line.request_id, 1, details_.logging_tag,
                                       host_channel_->pool) ||
      !utterance_manager_->OpenWavefile(output_wave_file_, static_cast<uint32_t>(details_.sampling_rate),
                                        host_channel_->pool)) {
    return false;
  }
  output_wave_file_.active = true;
  utterance_manager_->ComposeUri(output_wave_file_.uri, output_wave_file_.name, host_channel_->pool);
  return true;
}

bool Channel::CompleteRecognition(mrcp_recog_completion_cause_e cause, const std::string &content_type,
                                  const std::string &body) {
  // Makes completion happen once: the detector, the method and a STOP may each try to end the same
  // request, and whoever comes after the first finds no request.
  if (!recognize_request_) return false;
  details_.completion_cause = cause;
  // Parked audio and digits belong to this request alone; left in place they would be taken for
  // input of the next one.
  FreeSpeechChunks();
  dtmf_digits_.clear();
  if (utterance_manager_) {
    // The files are closed before any answer goes out, so a client that follows the URI finds a
    // finished recording.
    if (input_wave_file_.file) utterance_manager_->CloseWavefile(input_wave_file_);
    if (output_wave_file_.file) utterance_manager_->CloseWavefile(output_wave_file_);
  }
  if (inter_result_timer_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Stop Inter-result Timer <%s@%s>", GetId(), kLex);
    StopInterResultTimer();
  }
  if (details_.enabled && rdr_manager_) {
    details_.completion_time = apr_time_now();
    std::string path;
    // The entry is added only when the record was really saved, so the manager does not list a
    // file that is not there.
    if (rdr_manager_->ComposePath(path, details_.file_name, host_channel_->pool) &&
        details_.Save(path, rdr_manager_)) {
      rdr_manager_->AddFileEntry(details_.file_name, details_.completion_time);
    }
  }
  if (method_ && method_->IsContextActive()) method_->Clear();
  // Has to come before the branch below, which clears stop_response_: the last argument tells
  // whether a STOP ended the request.
  engine_->GetMetrics().OnRecognitionCompleted(this, cause, stop_response_ != nullptr);

  // A stopped request is answered by the STOP response alone; no RECOGNITION-COMPLETE follows.
  if (stop_response_) {
    SetWaveformUri(stop_response_);
    SendMessage(stop_response_);
    stop_response_ = nullptr;
    recognize_request_ = nullptr;
    return true;
  }
  // The client should see the start of input before a result. Only causes that imply that
  // something was said qualify, so a no-input time-out or an error sends no start.
  if (IsServiceOriginated() && !details_.start_of_input_sent &&
      (cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS || cause == RECOGNIZER_COMPLETION_CAUSE_NO_MATCH ||
       cause == RECOGNIZER_COMPLETION_CAUSE_HOTWORD_MAXTIME ||
       cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME)) {
    SendStartOfInput(MPF_SDI_MODE_SPEECH);
  }
  mrcp_message_t *event =
      mrcp_event_create(recognize_request_, RECOGNIZER_RECOGNITION_COMPLETE, recognize_request_->pool);
  if (!event) return false;
  if (mrcp_recog_header_t *header = mrcp_resource_header_prepare(event)) {
    header->completion_cause = cause;
    mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_COMPLETION_CAUSE);
    SetWaveformUri(event);
  }
  // Type and body go together: if either is empty, neither is sent. Both are passed by length, so
  // a body may contain zero bytes.
  if (!content_type.empty() && !body.empty()) {
    if (mrcp_generic_header_t *generic = mrcp_generic_header_prepare(event)) {
      apt_string_assign_n(&generic->content_type, content_type.data(), content_type.size(), event->pool);
      mrcp_generic_header_property_add(event, GENERIC_HEADER_CONTENT_TYPE);
    }
    mrcp_message_body_set(event, body.data(), body.size());
  }
  event->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  // Cleared only now, because the event was built from the request and its pool, and before the
  // send, so the channel is free again by the time the host sees the event.
  recognize_request_ = nullptr;
  SendMessage(event);
  return true;
}

}  // namespace LEX
