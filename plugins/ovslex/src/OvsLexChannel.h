/*
 * LEX::Channel: one MRCP recognizer channel of the engine.
 *
 * The channel answers DEFINE-GRAMMAR, RECOGNIZE, START-INPUT-TIMERS and STOP (every other request gets the
 * host's default response at once), runs the speech and DTMF input detector on the caller's audio, sends
 * START-OF-INPUT and RECOGNITION-COMPLETE, and hands the input to the method that talks to Lex (a Lex
 * conversation kept from one RECOGNIZE to the next while bot, alias, language and session stay the same).
 *
 * Threads:
 * - host engine task thread: SignalEvent() only, which wraps the call in a ChannelEvent for the worker;
 * - host media thread: Write(), and through the detector the Signal*() callbacks, which copy what they
 *   are given (the input statistics included) into an event and post it; the worker copies the statistics
 *   into the request record when it handles the event, so the record is never written by two threads;
 * - engine worker: everything else, in posting order. Channel, method and grammar state is touched only
 *   there, so it has no lock. The one exception is the detector pointer, which Write() reads: a small
 *   mutex guards it, so that Close() can destroy the detector while frames still arrive, whatever the
 *   host does (the detector serialises its own calls).
 *
 * Ownership: the channel owns its grammar references, the detector (from the host channel's pool), the
 * inter-result timer until it is started (then the timer queue), the parked speech chunks and both stubs;
 * the method and the conversation are shared with the stubs' users. The engine, the host channel, its
 * messages and the engine's speech contexts and archives are borrowed. A message handed to the host is the
 * host's.
 *
 * Failures: requests that fail are answered with an MRCP status and a Completion-Cause (4 for grammar
 * problems, 6 otherwise) and a WARNING names the reason; nothing throws.
 */
#ifndef OVSLEX_CHANNEL_H
#define OVSLEX_CHANNEL_H

#include <cstdlib>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OvsGrammar.h"
#include "OvsGrammarBody.h"
#include "OvsLexLiveCounts.h"
#include "OvsLexSettings.h"
#include "OvsLexStub.h"
#include "OvsLexStubV1.h"
#include "OvsLexStubV2.h"
#include "OvsRdrManager.h"
#include "OvsUtteranceManager.h"
#include "mpf_sdi_detector.h"
#include "orvaneserver/apt_text_stream.h"
#include "orvaneserver/mpf_frame.h"
#include "orvaneserver/mrcp_engine.h"
#include "orvaneserver/mrcp_message.h"
#include "orvaneserver/mrcp_recog.h"
#include "orvedpf/OrvEdpfAsyncEvent.h"
#include "orvedpf/OrvEdpfTimer.h"

namespace LEX {

class Engine;
class ChannelEvent;

/** What a ChannelEvent asks the channel to do. */
enum class TaskMsgType : int32_t {
  Open = 0,
  Close = 1,
  Request = 2,
  NoInput = 3,
  InputStopped = 4,
};

class Channel : public OrvEdpf::TimerHandler {
 public:
  explicit Channel(Engine *engine);
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;
  ~Channel() override;

  // ---- Host engine task thread ----
  /** Posts a ChannelEvent to the engine's worker; the post's result. |message| only for Request. */
  bool SignalEvent(TaskMsgType type, mrcp_message_t *message, const mpf_sdi_stats_t *stats = nullptr);

  // ---- Host media thread ----
  /** One audio frame into the detector (none: ignored). */
  void Write(const mpf_frame_t *frame);
  /** Detector callbacks: each copies its input into one event and posts it. */
  bool SignalStartOfInput(mpf_sdi_mode_e mode);
  /** The chunk is copied into a fresh malloc block (size 0: no block). */
  bool SignalSpeechInputEvent(const void *data, uint64_t size, bool last,
                              const mpf_sdi_stats_t *stats = nullptr);
  bool SignalDtmfInputEvent(const char *digits, size_t count, bool flag,
                            const mpf_sdi_stats_t *stats = nullptr);
  bool SignalDtmfEvent(char digit);
  /** Statistics that come with no input event (DTMF still in progress). */
  bool SignalInputStats(const mpf_sdi_stats_t &stats);

  // ---- Engine worker ----
  /** Copies the detector's statistics (carried by the event being handled) into the request record. */
  void SetInputStats(const mpf_sdi_stats_t &stats);
  /** Whether an event of detector input |input| belongs to the input running now (see InputEventInfo). */
  bool IsCurrentInput(uint64_t input) const { return input == input_; }
  void ProcessEvent(const ChannelEvent *event);
  bool Open();
  void Close();
  /** The engine is closing under an open channel: frames reach no detector, and so nothing is posted, any
   * more. */
  void StopMedia() { DestroyDetector(); }
  bool ProcessRequest(const mrcp_message_t *request);
  /** Picks the method for the current request: the kept conversation or a new one (see the .cpp). */
  bool CreateMethod();
  /** The conversation's HTTP/2 request has finished: answers a deferred close, or restarts. */
  void ProcessPendingClose();
  void OnTimeoutElapsed(OrvEdpf::Timer *timer) override;
  /** The channel's line of the channels status file: its identifier and a newline. */
  void Dump(std::ostream &out) const;

  // Requests. True: the handler sent the response or keeps it; false: ProcessRequest sends it.
  bool DefineGrammar(const mrcp_message_t *request, mrcp_message_t *response);
  bool Recognize(const mrcp_message_t *request, mrcp_message_t *response);
  bool StartTimers(const mrcp_message_t *request, mrcp_message_t *response);
  bool Stop(const mrcp_message_t *request, mrcp_message_t *response);

  // Grammars (bodies read by OvsGrammarBody.h); results are MRCP status codes.
  int DefineGrammarList(const std::string &content_id, const apt_str_t &body, bool unquote);
  int DefineSpeechContext(const mrcp_message_t *request, const std::string &content_id);
  int DefineSrgsGrammar(const mrcp_message_t *request, const std::string &content_id);
  int SetActiveGrammar(const mrcp_message_t *request);
  int SetActiveGrammarList(const apt_str_t &body, bool unquote);
  /** Status code and Completion-Cause of a response. */
  static void ComposeResponse(mrcp_message_t *response, int status, mrcp_recog_completion_cause_e cause);

  // Request parameters (grammar URIs, SRGS metas, Vendor-Specific-Parameters; read by OvsRequestParams.h),
  // applied to |record|, with the detector and the credentials file check that the record alone cannot do.
  void SetGrammarParameter(const std::string &name, const std::string &value,
                           RdrManager::RecognitionDetails &record);
  void SetGrammarParameters(const GrammarParams &params, RdrManager::RecognitionDetails &record);
  /** Nothing without an array. */
  /** false (with a WARNING) when the header holds more pairs than a request may carry: nothing applied. */
  bool SetVendorSpecificParameters(const apr_array_header_t *params, RdrManager::RecognitionDetails &record);

  // Input and completion (the detector's events, and the method's calls).
  bool ProcessStartOfInput(mpf_sdi_mode_e mode);
  bool ProcessSpeechInput(DataChunk &chunk, bool last);
  bool ProcessDtmfInput(const std::string &digits, bool flag);
  bool ProcessDtmfDigit(char digit);
  bool ProcessNoInput();
  bool ProcessStop();
  void ProcessInterimResult(const std::string &transcript);
  /** Marks the end of the input, once per request; false when already marked. */
  bool CompleteInput();
  /**
   * Lex ended the turn while the detector still listened: the input is the audio sent to Lex so far (its
   * size and duration go into the input statistics, cause stopped), and it ends now. False when the
   * input had ended already.
   */
  bool CompleteInputAsSent();
  /**
   * Ends the request: RECOGNITION-COMPLETE with |cause| and, when both are given, the result body; or the
   * held STOP response instead. False (nothing sent) when no recognition is in progress.
   */
  bool CompleteRecognition(mrcp_recog_completion_cause_e cause, const std::string &content_type,
                           const std::string &body);
  /** The method failed: cause 6 unless one was decided; the input is stopped first if it still runs. */
  void ProcessError();
  /** A recording of Lex's synthesized output for the current request. */
  bool OpenOutputWaveFile();
  mrcp_message_t *CreateStartOfInput(mpf_sdi_mode_e mode);
  void SetWaveformUri(mrcp_message_t *message);
  /** Stops and forgets a running inter-result timer (no log line); whether one ran. */
  bool StopInterResultTimer();

  // The audio tap: the host's frames as they come, after the detector's input has ended, for a service
  // that ends the caller's turn itself. Write() copies into room reserved here, so the media thread
  // allocates nothing; past |capacity| bytes between two drains the newest audio is dropped.
  void StartAudioTap(size_t capacity);
  void StopAudioTap();
  /** Appends what was tapped since the last drain to |out|. */
  void DrainAudioTap(std::vector<uint8_t> &out);

  // ---- Set-up, before open (engine, tests) ----
  void SetHostChannel(mrcp_engine_channel_t *channel) { host_channel_ = channel; }
  /** What makes the channel's Lex conversations; handed to the V2 stub at open. */
  void SetConversationFactory(APIV2::ConversationFactory factory) {
    conversation_factory_ = std::move(factory);
  }
  /**
   * Speech contexts and archives to use instead of the engine's (which the channel otherwise looks up at
   * open). Borrowed; null archives disable recording and records.
   */
  void SetSpeechContexts(const SpeechContextMap *contexts) { speech_contexts_ = contexts; }
  void SetArchives(UtteranceManager *utterances, RdrManager *rdrs);

  // ---- Accessors (worker) ----
  mrcp_engine_channel_t *GetHostChannel() const { return host_channel_; }
  Engine *GetEngine() const { return engine_; }
  /** The host's identifier of the channel; empty before the host has set one. */
  const char *GetId() const;
  const ProfileDescriptor &GetProfile() const { return profile_; }
  const std::shared_ptr<MethodBase> &GetMethod() const { return method_; }
  const std::shared_ptr<APIV2::ConversationMethod> &GetConversation() const { return conversation_; }
  const std::shared_ptr<APIV2::Stub> &GetV2Stub() const { return v2_stub_; }
  const std::shared_ptr<APIV1::Stub> &GetV1Stub() const { return v1_stub_; }
  const mrcp_message_t *GetRecognizeRequest() const { return recognize_request_; }
  bool IsClosePending() const { return close_pending_; }
  bool IsRestartPending() const { return restart_pending_; }
  mpf_sdi_detector_t *GetDetector() const { return detector_; }
  std::list<DataChunk> &GetSpeechChunks() { return speech_chunks_; }
  std::string &GetDtmfDigits() { return dtmf_digits_; }
  UtteranceManager::WaveFile &GetInputWaveFile() { return input_wave_file_; }
  UtteranceManager::WaveFile &GetOutputWaveFile() { return output_wave_file_; }
  RdrManager::RecognitionDetails &GetRecognitionDetails() { return details_; }
  const std::map<std::string, std::unique_ptr<GrammarRef>> &GetGrammars() const { return grammars_; }
  GrammarRef *GetActiveSpeechGrammar() const { return active_speech_grammar_; }
  GrammarRef *GetActiveDtmfGrammar() const { return active_dtmf_grammar_; }
  UtteranceManager *GetUtteranceManager() const { return utterance_manager_; }
  RdrManager *GetRdrManager() const { return rdr_manager_; }
  const SpeechContextMap &GetSpeechContexts() const;
  OrvEdpf::Timer *GetInterResultTimer() const { return inter_result_timer_; }

 private:
  bool SendMessage(mrcp_message_t *message);
  void SendStartOfInput(mpf_sdi_mode_e mode);
  void SendCloseResponse();
  /** Stores |ref| under its id, replacing (and deleting) one stored there before; the stored reference. */
  GrammarRef *StoreGrammar(std::unique_ptr<GrammarRef> ref, const char *kind);
  /** The reference of a builtin list entry, stored under |id|; null (WARNING) for an unknown context. */
  GrammarRef *AddBuiltinGrammar(const GrammarListEntry &entry, const std::string &id,
                                GrammarRef::RefType ref_type);
  bool ActivateGrammar(GrammarRef *ref);
  void DeleteGrammars();
  void FreeSpeechChunks();
  void StopDetectorInput();
  void DestroyDetector();
  bool IsServiceOriginated() const;

  Engine *engine_;                                 // not owned
  mrcp_engine_channel_t *host_channel_ = nullptr;  // not owned
  ProfileDescriptor profile_;
  std::shared_ptr<MethodBase> method_;
  std::shared_ptr<APIV2::ConversationMethod> conversation_;
  std::shared_ptr<APIV2::Stub> v2_stub_;
  std::shared_ptr<APIV1::Stub> v1_stub_;
  OrvEdpf::Timer *inter_result_timer_ = nullptr;
  const mrcp_message_t *recognize_request_ = nullptr;
  mrcp_message_t *stop_response_ = nullptr;
  bool close_pending_ = false;
  bool restart_pending_ = false;
  mpf_sdi_detector_t *detector_ = nullptr;  // guarded by detector_mutex_ against Write()
  std::mutex detector_mutex_;
  // The audio tap, guarded by detector_mutex_ like the detector it sits beside.
  bool tap_on_ = false;
  std::vector<uint8_t> tap_;
  size_t tap_size_ = 0;
  // Counts the detector's inputs (one per RECOGNIZE). Changed on the worker with detector_mutex_ held, so
  // no callback runs meanwhile; read by the callbacks, which run inside Write() with the mutex held.
  uint64_t input_ = 0;
  std::list<DataChunk> speech_chunks_;
  std::string dtmf_digits_;
  UtteranceManager::WaveFile input_wave_file_;
  UtteranceManager::WaveFile output_wave_file_;
  RdrManager::RecognitionDetails details_;
  std::map<std::string, std::unique_ptr<GrammarRef>> grammars_;
  GrammarRef *active_speech_grammar_ = nullptr;  // borrowed from grammars_
  GrammarRef *active_dtmf_grammar_ = nullptr;    // borrowed from grammars_
  APIV2::ConversationFactory conversation_factory_;
  const SpeechContextMap *speech_contexts_ = nullptr;  // borrowed
  UtteranceManager *utterance_manager_ = nullptr;      // borrowed
  RdrManager *rdr_manager_ = nullptr;                  // borrowed
  bool archives_given_ = false;
};

/** A host call turned into work for the worker. */
/**
 * What the detector's callbacks hand to the worker besides their own payload: the input the event belongs
 * to, and the input statistics when the detector gave them. An event of an input that a later RECOGNIZE
 * has replaced is dropped, so a late stop or chunk of one request never ends or feeds the next.
 */
class InputEventInfo {
 public:
  InputEventInfo() = default;
  InputEventInfo(uint64_t input, const mpf_sdi_stats_t *stats) : input_(input), for_input_(true) {
    if (stats) {
      stats_ = *stats;
      stats_given_ = true;
    }
  }
  /** On the worker: false for an event of an earlier input; otherwise the statistics are applied. */
  bool Accept(Channel *channel) const {
    if (!for_input_) return true;
    if (!channel->IsCurrentInput(input_)) return false;
    if (stats_given_) channel->SetInputStats(stats_);
    return true;
  }

 private:
  uint64_t input_ = 0;
  bool for_input_ = false;
  mpf_sdi_stats_t stats_{};
  bool stats_given_ = false;
};

/** A host call, or the detector's no-input or stop, turned into work for the worker. */
class ChannelEvent : public OrvEdpf::AsyncEvent {
 public:
  ChannelEvent(Channel *channel, TaskMsgType type, mrcp_message_t *message,
               InputEventInfo info = InputEventInfo())
      : channel_(channel), type_(type), message_(message), info_(info) {}
  void Process() override {
    if (info_.Accept(channel_)) channel_->ProcessEvent(this);
  }

  TaskMsgType GetType() const { return type_; }
  mrcp_message_t *GetMessage() const { return message_; }

 private:
  Channel *channel_;  // not owned
  TaskMsgType type_;
  mrcp_message_t *message_;  // the host's request; not owned
  InputEventInfo info_;
};

class ChannelInputStatsEvent : public OrvEdpf::AsyncEvent {
 public:
  ChannelInputStatsEvent(Channel *channel, InputEventInfo info) : channel_(channel), info_(info) {}
  void Process() override { info_.Accept(channel_); }

 private:
  Channel *channel_;
  InputEventInfo info_;
};

class ChannelStartOfInputEvent : public OrvEdpf::AsyncEvent {
 public:
  ChannelStartOfInputEvent(Channel *channel, mpf_sdi_mode_e mode, InputEventInfo info)
      : channel_(channel), mode_(mode), info_(info) {}
  void Process() override {
    if (info_.Accept(channel_)) channel_->ProcessStartOfInput(mode_);
  }

 private:
  Channel *channel_;
  mpf_sdi_mode_e mode_;
  InputEventInfo info_;
};

/**
 * One speech chunk. The consumer takes the buffer over by emptying the chunk; whatever is left in it when
 * the event goes (nobody took it, the input was replaced, or the event was never processed) is freed
 * here, so a buffer is freed exactly once on every path.
 */
class ChannelSpeechInputEvent : public OrvEdpf::AsyncEvent {
 public:
  ChannelSpeechInputEvent(Channel *channel, const DataChunk &chunk, bool last, InputEventInfo info)
      : channel_(channel), chunk_(chunk), last_(last), info_(info) {}
  ~ChannelSpeechInputEvent() override {
    // The buffer is counted from the moment the worker takes the chunk, so the media thread counts nothing.
    if (taken_) {
      chunk_.Free();
    } else {
      std::free(chunk_.data);
    }
  }
  void Process() override {
    if (!info_.Accept(channel_)) return;
    if (chunk_.data) LiveCounts::Add(LiveCounts::Get().chunks, 1);
    taken_ = true;
    channel_->ProcessSpeechInput(chunk_, last_);
  }

 private:
  Channel *channel_;
  DataChunk chunk_;
  bool last_;
  InputEventInfo info_;
  bool taken_ = false;
};

class ChannelDtmfInputEvent : public OrvEdpf::AsyncEvent {
 public:
  ChannelDtmfInputEvent(Channel *channel, std::string digits, bool flag, InputEventInfo info)
      : channel_(channel), digits_(std::move(digits)), flag_(flag), info_(info) {}
  void Process() override {
    if (info_.Accept(channel_)) channel_->ProcessDtmfInput(digits_, flag_);
  }

 private:
  Channel *channel_;
  std::string digits_;
  bool flag_;
  InputEventInfo info_;
};

class ChannelDtmfEvent : public OrvEdpf::AsyncEvent {
 public:
  ChannelDtmfEvent(Channel *channel, char digit, InputEventInfo info)
      : channel_(channel), digit_(digit), info_(info) {}
  void Process() override {
    if (info_.Accept(channel_)) channel_->ProcessDtmfDigit(digit_);
  }

 private:
  Channel *channel_;
  char digit_;
  InputEventInfo info_;
};

}  // namespace LEX

#endif
