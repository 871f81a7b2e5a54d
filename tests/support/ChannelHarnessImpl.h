// The inline definitions of ChannelHarness.h; include that header, not this one.
#ifndef ORV_TEST_SUPPORT_CHANNEL_HARNESS_IMPL_H
#define ORV_TEST_SUPPORT_CHANNEL_HARNESS_IMPL_H

#include <apr_tables.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "orvaneserver/mpf_stream.h"
#include "orvaneserver/orv_media.h"
#include "support/SpeechAudio.h"

namespace orv_test {

// ---- ChannelFakeConversation ----

namespace channel_harness_detail {

// Runs a function on the worker as an event.
class Call : public OrvEdpf::AsyncEvent {
 public:
  explicit Call(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Process() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// A null processor gives false and drops the function; otherwise the answer is that of the
// processor's own Post. The function runs later, so whatever it captures must still exist by then:
// callers capture by value or, like OnWorker, wait for it to finish.
inline bool Post(OrvEdpf::SoftEventProcessor *processor, std::function<void()> fn) {
  if (!processor) return false;
  return processor->Post(std::make_unique<Call>(std::move(fn)));
}

constexpr char kResultType[] = "application/x-nlsml";

// The text is placed verbatim inside the input element, so the caller supplies text that is
// already valid XML content. Digits such as 42 or a plain transcript need no preparation.
inline std::string Result(const std::string &text) {
  return "<?xml version=\"1.0\"?><result><interpretation><input>" + text +
         "</input></interpretation></result>";
}

}  // namespace channel_harness_detail

// The call is counted before the script is consulted, so a refused invoke shows up in the counts
// too. A refusal leaves the flags as they were, and Cancel keeps returning false on a conversation
// that was never active.
inline bool ChannelFakeConversation::Invoke() {
  lex_->OnInvoke();
  if (!lex_->Script().invoke_ok) return false;
  context_active_ = true;
  open_ = true;
  // Interim transcripts are picked by this counter, so each successful invoke replays the script's
  // list from its first entry.
  chunks_ = 0;
  return true;
}

inline const std::string &ChannelFakeConversation::GetName() const {
  // The method returns a reference, so the string has to outlive the call.
  static const std::string name = "StartConversation";
  return name;
}

// Posting instead of calling the channel directly makes the completion a separate, later event, so
// the channel is not re-entered from inside its own call to this conversation.
inline void ChannelFakeConversation::CompleteLater(mrcp_recog_completion_cause_e cause,
                                                   const std::string &body) {
  // The lambda takes the channel pointer and not this object, so the event does not touch the
  // conversation. Cause and body are copied for the same reason.
  LEX::Channel *channel = channel_;
  channel_harness_detail::Post(channel->GetEngine()->GetEventProcessor(), [channel, cause, body] {
    // The content type goes out only together with a body; a completion without a result has both
    // empty.
    channel->CompleteRecognition(cause, body.empty() ? "" : channel_harness_detail::kResultType, body);
  });
}

inline bool ChannelFakeConversation::Cancel() {
  if (!context_active_) return false;
  // A reference to the channel's live record. Its transcript is the last interim text that
  // ProcessSpeechInput stored there.
  const LEX::RdrManager::RecognitionDetails &details = channel_->GetRecognitionDetails();
  if (details.completion_cause == RECOGNIZER_COMPLETION_CAUSE_UNKNOWN) {
    // The channel ended the input itself (phrase match, inter-result timeout): Lex answers with what it
    // heard.
    CompleteLater(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, channel_harness_detail::Result(details.transcript));
  } else {
    // A cause was already decided, no-input for example, so it is sent back unchanged and without
    // a result body.
    CompleteLater(details.completion_cause, "");
  }
  return true;
}

inline bool ChannelFakeConversation::ProcessSpeechInput(LEX::DataChunk &chunk, bool last) {
  // The size is read before Free, while the chunk still holds its data.
  lex_->OnAudio(chunk.size);
  chunk.Free();  // sent
  // One copy serves the whole call, so a SetScript from the test thread cannot change the rules
  // halfway through a chunk.
  const ChannelLexScript script = lex_->Script();
  // With two interim texts, chunk 0 brings the first, chunk 1 the second, and chunk 2 onwards
  // none.
  if (chunks_ < script.interim.size()) {
    // Stored before the channel sees the interim result: if that result makes the channel stop the
    // input, Cancel answers with this very text.
    channel_->GetRecognitionDetails().transcript = script.interim[chunks_];
    channel_->ProcessInterimResult(script.interim[chunks_]);
  }
  ++chunks_;
  if (last) {
    channel_->CompleteInput();
    // With complete_on_input_end off, the request stays open after the last chunk until something
    // else ends it, such as Cancel. The input itself has been completed either way.
    if (script.complete_on_input_end && context_active_) {
      CompleteLater(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, channel_harness_detail::Result("speech"));
    }
  }
  return true;
}

// Digits are neither counted as audio nor followed by CompleteInput. The result carries the digits
// themselves, so input 42 is answered with 42.
inline bool ChannelFakeConversation::ProcessDtmfInput(const std::string &digits, bool /*flag*/) {
  if (lex_->Script().complete_on_input_end && context_active_) {
    CompleteLater(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, channel_harness_detail::Result(digits));
  }
  return true;
}

// True announces an end that comes later, through FinishWindDown. A repeated call returns false
// because open_ is already cleared, but it is still counted.
inline bool ChannelFakeConversation::Disconnect() {
  lex_->OnDisconnect();
  if (!open_ || !lex_->Script().wind_down) return false;
  open_ = false;
  winding_down_ = true;
  return true;
}

inline void ChannelFakeConversation::FinishWindDown() {
  // ChannelFakeLex calls this on every conversation it has kept, so those that are not winding
  // down must be left alone.
  if (!winding_down_) return;
  winding_down_ = false;
  context_active_ = false;
  // The flags are cleared first, so the channel finds the conversation finished when it resumes
  // its close, and a second call does nothing.
  channel_->ProcessPendingClose();
}

// ---- ChannelFakeLex ----

inline LEX::APIV2::ConversationFactory ChannelFakeLex::Factory() {
  // The factory captures this object by pointer, so the ChannelFakeLex must outlive every channel
  // that may still make a conversation.
  return [this](LEX::Channel *channel, LEX::APIV2::Stub *stub) {
    auto conversation = std::make_shared<ChannelFakeConversation>(channel, stub, this);
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared reference keeps the conversation alive after its channel lets go, which
    // Identities and FinishWindDown rely on.
    conversations_.push_back(conversation);
    ++counts_.conversations;
    return std::shared_ptr<LEX::APIV2::ConversationMethod>(conversation);
  };
}

// Conversations read the script at each step, not when they are made, so a change also affects one
// that is already running.
inline void ChannelFakeLex::SetScript(const ChannelLexScript &script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

inline ChannelLexScript ChannelFakeLex::Script() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

inline ChannelFakeLex::Counts ChannelFakeLex::GetCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

inline std::vector<std::string> ChannelFakeLex::Identities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto &c : conversations_) {
    // The fields are read now, not when the conversation was made. Bot B, alias A, session S and
    // language en_US give B/A/S/en_US; an empty field leaves two slashes together or one at an
    // end.
    ids.push_back(c->bot_name + "/" + c->alias + "/" + c->session_id + "/" + c->language);
  }
  return ids;
}

inline void ChannelFakeLex::FinishWindDown(LEX::Engine *engine) {
  std::vector<std::shared_ptr<ChannelFakeConversation>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the copying happens under the lock. The event then runs without it, because the
    // channel's reaction may come back to methods that take the same non-recursive mutex.
    // Conversations made after this point are not included.
    all = conversations_;
  }
  channel_harness_detail::Post(engine->GetEventProcessor(), [all] {
    for (const auto &c : all) c->FinishWindDown();
  });
}

// ---- Host tables over LEX::Channel, as the module's ----

namespace channel_harness_detail {

inline LEX::Channel *ChannelOf(mrcp_engine_channel_t *channel) {
  return static_cast<LEX::Channel *>(channel->method_obj);
}
inline apt_bool_t ChannelDestroy(mrcp_engine_channel_t *channel) {
  delete ChannelOf(channel);
  // After the delete, ChannelOf gives null for this host channel instead of a dangling pointer.
  channel->method_obj = nullptr;
  return TRUE;
}
inline apt_bool_t ChannelOpen(mrcp_engine_channel_t *channel) {
  return ChannelOf(channel)->SignalEvent(LEX::TaskMsgType::Open, nullptr);
}
inline apt_bool_t ChannelClose(mrcp_engine_channel_t *channel) {
  return ChannelOf(channel)->SignalEvent(LEX::TaskMsgType::Close, nullptr);
}
inline apt_bool_t ChannelRequest(mrcp_engine_channel_t *channel, mrcp_message_t *request) {
  return ChannelOf(channel)->SignalEvent(LEX::TaskMsgType::Request, request);
}
inline const mrcp_engine_channel_method_vtable_t *ChannelVtable() {
  // The entries are positional: destroy, open, close, request.
  static const mrcp_engine_channel_method_vtable_t vtable = {ChannelDestroy, ChannelOpen, ChannelClose,
                                                             ChannelRequest};
  return &vtable;
}
inline apt_bool_t StreamWrite(mpf_audio_stream_t *stream, const mpf_frame_t *frame) {
  static_cast<LEX::Channel *>(stream->obj)->Write(frame);
  return TRUE;
}
inline const mpf_audio_stream_vtable_t *StreamVtable() {
  // Only the write slot is filled: the channel is a sink that receives audio and never produces
  // any.
  static const mpf_audio_stream_vtable_t vtable = {nullptr, nullptr, nullptr,     nullptr,
                                                   nullptr, nullptr, StreamWrite, nullptr};
  return &vtable;
}

// The host side owns the LEX::Engine that the harness constructor creates, so the harness must not
// delete engine_ itself.
inline apt_bool_t EngineDestroy(mrcp_engine_t *engine) {
  delete static_cast<LEX::Engine *>(engine->obj);
  engine->obj = nullptr;
  return TRUE;
}
inline apt_bool_t EngineOpen(mrcp_engine_t *engine) {
  return static_cast<LEX::Engine *>(engine->obj)->Open();
}
inline apt_bool_t EngineClose(mrcp_engine_t *engine) {
  return static_cast<LEX::Engine *>(engine->obj)->Close();
}
inline mrcp_engine_channel_t *EngineCreateChannel(mrcp_engine_t *engine, apr_pool_t *pool) {
  auto *channel = new LEX::Channel(static_cast<LEX::Engine *>(engine->obj));
  mpf_stream_capabilities_t *capabilities = mpf_stream_capabilities_create(MPF_STREAM_DIRECTION_SINK, pool);
  // The two rates are combined as a bit mask, so a channel may run at 8000 or 16000 Hz.
  mpf_codec_capabilities_add(&capabilities->codecs, MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000, "LPCM");
  // Lets DTMF reach the channel as named events beside the audio.
  capabilities->codecs.allow_named_events = TRUE;
  mpf_termination_t *termination =
      mrcp_engine_audio_termination_create(channel, StreamVtable(), capabilities, pool);
  mrcp_engine_channel_t *host_channel =
      mrcp_engine_channel_create(engine, ChannelVtable(), channel, termination, pool);
  // The two objects point at each other, so this link can be set only once the host channel
  // exists.
  channel->SetHostChannel(host_channel);
  // Done before the host gets the channel back, so the fake factory, archives and contexts are in
  // place before it can be opened.
  if (ChannelHarness::Current()) ChannelHarness::Current()->SetUpChannel(channel);
  return host_channel;
}
inline const mrcp_engine_method_vtable_t *EngineVtable() {
  static const mrcp_engine_method_vtable_t vtable = {EngineDestroy, EngineOpen, EngineClose,
                                                     EngineCreateChannel};
  return &vtable;
}

}  // namespace channel_harness_detail

// ---- ChannelHarness ----

inline ChannelHarness::ChannelHarness() {
  Current() = this;
  orv_server_config_t config{};
  config.dir_layout = tree_.layout();
  server_ = orv_server_create(&config, tree_.pool());
  engine_ = new LEX::Engine("Lex");
  host_engine_ = mrcp_engine_create(MRCP_RECOGNIZER_RESOURCE, engine_, channel_harness_detail::EngineVtable(),
                                    tree_.pool());
  engine_->SetHostEngine(host_engine_);
  // The failure marks the test but does not stop the constructor, so later calls still run and
  // report their own errors.
  if (!server_ || !orv_server_engine_add(server_, host_engine_)) ADD_FAILURE() << "engine not attached";
}

inline ChannelHarness::~ChannelHarness() {
  // Channels first, so no frame or event reaches an engine that is going; a close that waits for a
  // conversation to wind down is let through.
  for (orv_channel_t *channel : channels_) {
    // Succeeds at once for a channel the test has already closed; a refusal means that it still
    // has to be closed.
    if (orv_server_channel_destroy(server_, channel)) continue;
    if (!orv_server_channel_close(server_, channel, 1000)) {
      lex.FinishWindDown(engine_);
      // Tries up to 200 times with 10 ms between, about 2 s in all, while the worker handles the
      // posted wind-down.
      for (int i = 0; i < 200 && !orv_server_channel_destroy(server_, channel); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    orv_server_channel_destroy(server_, channel);
  }
  // The managers go after the worker has stopped.
  if (engine_open_) orv_server_engine_close(server_, host_engine_, 10000);
  // The server was made in the tree's pool. The tree is a member, so it goes only after this body
  // has ended.
  orv_server_destroy(server_);
  utterances_.reset();
  rdrs_.reset();
  Current() = nullptr;
}

inline bool ChannelHarness::OpenEngine(const std::string &elements, bool archives) {
  if (archives) {
    // MakeDir creates one level only; var itself comes from the tree's constructor.
    tree_.MakeDir("var/utt");
    tree_.MakeDir("var/rdr");
    LEX::UtteranceManager::Settings us;
    us.save_waveforms = true;
    us.max_file_age = 0;
    us.waveform_folder = tree_.Path("var/utt");
    us.waveform_base_uri = "http://example.test/utt";
    utterances_ = std::make_unique<LEX::UtteranceManager>(us);
    LEX::RdrManager::Settings rs;
    rs.save_records = true;
    rs.max_file_age = 0;
    rs.record_folder = tree_.Path("var/rdr");
    rdrs_ = std::make_unique<LEX::RdrManager>(rs);
  }
  // Written before the open below, in which the engine reads its configuration.
  tree_.WriteConfig("<ovslex credentials-provider=\"default\">" + elements + "</ovslex>");
  apt_bool_t status = FALSE;
  // Two things must hold: the host answered within 10 s, and the engine reported success. The
  // destructor closes the engine only when this flag is set.
  engine_open_ = orv_server_engine_open(server_, host_engine_, 10000, &status) && status;
  return engine_open_;
}

inline void ChannelHarness::SetUpChannel(LEX::Channel *channel) {
  channel->SetConversationFactory(lex.Factory());
  // OpenEngine makes both managers or neither, so testing one is enough. The channel gets plain
  // pointers, and the harness keeps ownership.
  if (utterances_) channel->SetArchives(utterances_.get(), rdrs_.get());
  if (!speech_contexts.empty()) channel->SetSpeechContexts(&speech_contexts);
}

inline orv_channel_t *ChannelHarness::OpenChannel(mrcp_version_e version, apr_uint16_t rate,
                                                  const apr_table_t *attribs, const char *id) {
  orv_channel_config_t config{};
  config.id = id;
  config.mrcp_version = version;
  config.sampling_rate = rate;
  config.attribs = attribs;
  orv_channel_t *channel = orv_server_channel_create(server_, host_engine_, &config);
  if (!channel) return nullptr;
  apt_bool_t status = FALSE;
  // Recorded before the open, so the destructor also cleans up a channel whose open fails and for
  // which the caller gets null.
  channels_.push_back(channel);
  if (!orv_server_channel_open(server_, channel, 10000, &status) || !status) return nullptr;
  return channel;
}

inline bool ChannelHarness::CloseChannel(orv_channel_t *channel, apr_size_t timeout_ms) {
  return orv_server_channel_close(server_, channel, timeout_ms);
}

inline LEX::Channel *ChannelHarness::Lex(orv_channel_t *channel) const {
  return static_cast<LEX::Channel *>(orv_channel_engine_channel_get(channel)->method_obj);
}

inline bool ChannelHarness::Send(orv_channel_t *channel, const std::string &text) {
  mrcp_codec_error_t error{};
  bool ok = orv_server_channel_request_send(server_, channel, text.c_str(), &error);
  if (!ok) ADD_FAILURE() << "request not sent: " << text;
  return ok;
}

inline std::string ChannelHarness::Next(orv_channel_t *channel, apr_size_t timeout_ms) {
  orv_inbox_message_t message{};
  if (!orv_server_channel_message_wait(server_, channel, timeout_ms, &message)) return "";
  // A message without text gives a marker, so it cannot be mistaken for the empty string of a
  // timeout.
  return message.text.buf ? std::string(message.text.buf, message.text.length) : std::string("<unrendered>");
}

// Messages that do not match are taken out of the inbox and lost to later calls. An empty needle
// matches at once, even when nothing has arrived.
inline std::string ChannelHarness::NextContaining(orv_channel_t *channel, const std::string &needle,
                                                  apr_size_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 500 ms lets the deadline be checked between messages, so the call may
    // overrun its timeout by up to about that much.
    std::string text = Next(channel, 500);
    if (text.find(needle) != std::string::npos) return text;
  }
  return "";
}

inline apr_size_t ChannelHarness::InboxCount(orv_channel_t *channel) {
  return orv_server_channel_inbox_count(server_, channel);
}

inline bool ChannelHarness::PlaySpeech(orv_channel_t *channel, const std::vector<int16_t> &samples,
                                       int rate) {
  // The counter gives each playback its own file, speech-1.wav first, so a new one does not
  // overwrite a file an earlier source may still be reading.
  std::string path = tree_.Path("speech-" + std::to_string(++wav_count_) + ".wav");
  if (!orv_test::SpeechAudioWriteWav(path, samples, rate)) return false;
  orv_frame_source_t *source = orv_wav_source_create(path.c_str(), tree_.pool());
  return source && orv_server_channel_source_set(server_, channel, source);
}

inline bool ChannelHarness::PlayScript(orv_channel_t *channel, const std::string &script, apr_uint16_t rate) {
  orv_frame_source_t *source = orv_script_source_create(script.c_str(), rate, tree_.pool());
  return source && orv_server_channel_source_set(server_, channel, source);
}

inline bool ChannelHarness::WaitMedia(orv_channel_t *channel, apr_size_t timeout_ms) {
  return orv_server_channel_media_wait(server_, channel, timeout_ms);
}

// Not to be called from the worker itself: it would block the thread that has to run the function.
inline bool ChannelHarness::OnWorker(const std::function<void()> &fn) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  if (!channel_harness_detail::Post(engine_->GetEventProcessor(), [&] {
        fn();
        // The flag changes under the mutex the waiter checks it with, so the notification cannot
        // fall between its check and its sleep. The predicate also covers a function that finishes
        // before the wait begins.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
      })) {
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
}

inline orv_server_counters_t ChannelHarness::Counters() {
  orv_server_counters_t counters{};
  orv_server_counters_get(server_, &counters);
  return counters;
}

// The count is a running total, not an increase: after two completions, waiting for one more means
// passing 3. The counter is read before the deadline is checked, so a total already reached
// succeeds even with a zero timeout.
inline bool ChannelHarness::WaitCloseCompletes(apr_size_t count, apr_size_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Counters().channel_close_completes < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orv_test

#endif
