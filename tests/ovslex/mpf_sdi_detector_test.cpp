// The speech and DTMF input detector, driven frame by frame.
//
// Most tests script the voice/silence decision of every frame through the classifier seam, so
// the frame on which each callback must happen is known exactly. Every stored audio frame carries
// its own index in its samples, so the delivered audio can be compared with the input byte for
// byte. The tests at the end run real speech (espeak-ng + sox) through the real WebRTC VAD, and
// race the channel-thread calls against frame processing (for TSan).
#include "mpf_sdi_detector.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/CfgLogCapture.h"
#include "support/SpeechAudio.h"
#include "webrtc_vad.h"

namespace {

using orv_test::CfgLogCapture;

// With both modes active, whichever input is recognised first decides what the detector goes on
// with.
constexpr int kBoth = MPF_SDI_MODE_SPEECH | MPF_SDI_MODE_DTMF;
// The classifier's possible answers, with the same meaning as the return values of
// WebRtcVad_Process.
constexpr int kVoice = 1, kSilence = 0, kVadError = -1;

// One value for each callback. Speech stands for both partial and final chunks, which the event's
// state tells apart.
enum class Kind { NoInput, Stop, StartOfInput, Speech, DtmfInput, DtmfDigit };

// A record of one callback. Samples and statistics are copied, because the memory behind the
// callback's pointers is reused by later frames.
struct Event {
  Kind kind;
  int frame;  // 1-based number of the frame (since the last Init) whose processing made the call
  std::vector<int16_t> samples;
  // Kept for comparing addresses, to find ring wraps and ring reuse; it is not read through after
  // the callback.
  const void *data = nullptr;
  mpf_sdi_state_e state = MPF_SDI_STATE_NO_INPUT;
  // Tells a null statistics pointer from statistics that are all zero.
  bool has_stats = false;
  mpf_sdi_stats_t stats{};
  std::string digits;
  size_t count = 0;
  bool match = false;
  int mode = 0;
  char digit = 0;
};

// One detector with recording callbacks and a scripted (or real) voice decision.
class Sdi {
 public:
  // tweak edits the default parameters before creation, scripted chooses between Classify and the
  // real VAD, and with_dtmf_handler = false leaves out a callback that is required as soon as the
  // configured mode includes DTMF.
  explicit Sdi(int rate = 8000, const std::function<void(mpf_sdi_params_t &)> &tweak = {},
               bool scripted = true, bool with_dtmf_handler = true)
      : rate_(rate) {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    mpf_sdi_params_init(&params_);
    if (tweak) tweak(params_);
    mpf_sdi_event_handlers_t handlers;
    mpf_sdi_event_handlers_init(&handlers);
    handlers.on_noinput = &Sdi::OnNoInput;
    handlers.on_stop = &Sdi::OnStop;
    handlers.on_start_of_input = &Sdi::OnStartOfInput;
    handlers.on_speech_input = &Sdi::OnSpeechInput;
    if (with_dtmf_handler) handlers.on_dtmf_input = &Sdi::OnDtmfInput;
    handlers.on_dtmf_digit = &Sdi::OnDtmfDigit;
    // This object is passed as the detector's user pointer, which is how the static callbacks find
    // their way back through mpf_sdi_obj_get.
    det_ = mpf_sdi_detector_create("sdi-test", &handlers, this, &params_, pool_);
    if (det_ && scripted) mpf_sdi_vad_classifier_set(det_, &Sdi::Classify, this);
  }
  // The detector goes before the pool it was created from, and APR last. apr_initialize counts its
  // calls, so two Sdi objects can be alive in one test.
  ~Sdi() {
    if (det_) mpf_sdi_destroy(det_);
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  // A copy would share the detector, whose callbacks would still reach the first object, and both
  // destructors would destroy it.
  Sdi(const Sdi &) = delete;
  Sdi &operator=(const Sdi &) = delete;

  mpf_sdi_detector_t *det() const { return det_; }
  // Takes effect in the detector at the next Init. Sending frames in between would give them a
  // size the current input does not expect.
  void set_rate(int rate) { rate_ = rate; }
  // A frame is 10 ms of 16-bit mono audio: rate / 100 samples of two bytes, so 160 bytes at 8000
  // Hz and 320 at 16000 Hz.
  size_t frame_bytes() const { return static_cast<size_t>(rate_ / 50); }
  size_t frame_samples() const { return frame_bytes() / 2; }

  // Restarts the bookkeeping together with the detector, so the next frame is number 1 and carries
  // the tag of index 0. Events of the previous input are dropped, so read them before calling
  // this.
  void Init(int modes = kBoth, bool start_timers = true, bool interim = false) {
    events_.clear();
    frame_ = 0;
    stored_ = 0;
    ASSERT_TRUE(mpf_sdi_init(det_, static_cast<mpf_sdi_mode_e>(modes), static_cast<apr_uint16_t>(rate_),
                             start_timers, interim));
  }

  // Audio frames whose samples tag their index; the classifier answers `decision`.
  void Audio(int decision, int count) {
    for (int i = 0; i < count; i++) {
      std::vector<int16_t> samples(frame_samples(), Tag(stored_));
      // Must be set before Process, because Classify hands it back while that call is running.
      decision_ = decision;
      // Counted for voice, silence and VAD errors alike, since the detector stores a frame of the
      // right size whatever the classifier says.
      stored_++;
      Process(MEDIA_FRAME_TYPE_AUDIO, MPF_MARKER_NONE, 0, samples.data(), frame_bytes());
    }
  }
  void Voice(int count) { Audio(kVoice, count); }
  void Silence(int count) { Audio(kSilence, count); }
  void NoAudio(int count) {
    // Advances the frame number but not the tag index, as there is nothing to store.
    for (int i = 0; i < count; i++) Process(MEDIA_FRAME_TYPE_NONE, MPF_MARKER_NONE, 0, nullptr, 0);
  }
  // An audio frame of the wrong size: not stored, so it does not advance the tag.
  void WrongSize(size_t bytes) {
    // One sample more than needed, so an odd byte count is still backed by memory.
    std::vector<int16_t> samples(bytes / 2 + 1, 7);
    decision_ = kVoice;
    Process(MEDIA_FRAME_TYPE_AUDIO, MPF_MARKER_NONE, 0, samples.data(), bytes);
  }
  void EventFrame(int marker, int id) { Process(MEDIA_FRAME_TYPE_EVENT, marker, id, nullptr, 0); }
  // A digit as the host delivers it: start, continuation, end.
  void Digit(int id) {
    EventFrame(MPF_MARKER_START_OF_EVENT, id);
    EventFrame(MPF_MARKER_NONE, id);
    EventFrame(MPF_MARKER_END_OF_EVENT, id);
  }
  // A frame with audio and an event together, as some hosts send.
  void Process(int type, int marker, int id, int16_t *samples, size_t bytes) {
    mpf_frame_t frame;
    // Clears the fields a given frame type does not use, so nothing is left over from the stack.
    std::memset(&frame, 0, sizeof(frame));
    frame.type = type;
    frame.marker = marker;
    frame.codec_frame.buffer = samples;
    frame.codec_frame.size = bytes;
    frame.event_frame.event_id = static_cast<apr_byte_t>(id);
    frame.event_frame.duration = 160;
    // Raised before the call, so callbacks made while the frame is processed record this frame's
    // own number, starting from 1.
    frame_++;
    mpf_sdi_process(det_, &frame);
  }

  int frame() const { return frame_; }
  const std::vector<Event> &events() const { return events_; }
  // Returns copies, which stay usable after the next Init has cleared the list.
  std::vector<Event> Of(Kind kind) const {
    std::vector<Event> out;
    for (const auto &e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Calls that end an input: the final speech chunk, DTMF input, no-input, stop.
  std::vector<Event> Endings() const {
    std::vector<Event> out;
    for (const auto &e : events_) {
      if (e.kind == Kind::NoInput || e.kind == Kind::Stop || e.kind == Kind::DtmfInput ||
          (e.kind == Kind::Speech && e.state == MPF_SDI_STATE_COMPLETE)) {
        out.push_back(e);
      }
    }
    return out;
  }
  std::vector<int16_t> Delivered() const {
    std::vector<int16_t> out;
    for (const auto &e : Of(Kind::Speech)) out.insert(out.end(), e.samples.begin(), e.samples.end());
    return out;
  }
  // What delivery must hold: `zeros` inserted silent frames, then stored frames [first, end).
  std::vector<int16_t> Expected(uint64_t zeros, uint64_t first, uint64_t end) const {
    std::vector<int16_t> out(zeros * frame_samples(), 0);
    // Expected(3, 0, 162) at 8000 Hz is 3 frames of zeros and 162 tagged frames, 165 * 80 samples
    // in all.
    for (uint64_t i = first; i < end; i++) out.insert(out.end(), frame_samples(), Tag(i));
    return out;
  }
  // Runs from 1 to 30000, so it fits 16 bits and is never 0; an inserted silent frame cannot be
  // mistaken for a stored one. Tags repeat after 30000 frames.
  static int16_t Tag(uint64_t index) { return static_cast<int16_t>(index % 30000 + 1); }

  int decision_ = kSilence;
  std::function<void(const Event &)> on_event;  // runs inside the callback, on the processing thread

 private:
  static Sdi *Self(mpf_sdi_detector_t *d) { return static_cast<Sdi *>(mpf_sdi_obj_get(d)); }
  // The reference is good until the next event is added, so a callback fills it in at once.
  Event &Add(mpf_sdi_detector_t *d, Kind kind) {
    Sdi *self = Self(d);
    self->events_.push_back(Event{});
    Event &e = self->events_.back();
    e.kind = kind;
    e.frame = self->frame_;
    return e;
  }
  // Called last in each callback, so the hook sees a completely filled event.
  static apt_bool_t Done(mpf_sdi_detector_t *d) {
    Sdi *self = Self(d);
    if (self->on_event) self->on_event(self->events_.back());
    return TRUE;
  }
  static int Classify(void *obj, int rate, const int16_t *samples, apr_size_t count) {
    Sdi *self = static_cast<Sdi *>(obj);
    // Also checks the seam itself: the detector must pass the rate given to Init and exactly one
    // frame of samples.
    EXPECT_EQ(rate, self->rate_);
    EXPECT_EQ(count, self->frame_samples());
    return self->decision_;
  }
  static apt_bool_t OnNoInput(mpf_sdi_detector_t *d) {
    Self(d)->Add(d, Kind::NoInput);
    return Done(d);
  }
  static apt_bool_t OnStop(mpf_sdi_detector_t *d, const mpf_sdi_stats_t *stats) {
    Event &e = Self(d)->Add(d, Kind::Stop);
    e.has_stats = stats != nullptr;
    if (stats) e.stats = *stats;
    return Done(d);
  }
  static apt_bool_t OnStartOfInput(mpf_sdi_detector_t *d, mpf_sdi_mode_e mode) {
    Self(d)->Add(d, Kind::StartOfInput).mode = mode;
    return Done(d);
  }
  static apt_bool_t OnSpeechInput(mpf_sdi_detector_t *d, const void *data, uint64_t size,
                                  mpf_sdi_state_e state, const mpf_sdi_stats_t *stats) {
    Event &e = Self(d)->Add(d, Kind::Speech);
    EXPECT_EQ(size % 2, 0u);
    const int16_t *samples = static_cast<const int16_t *>(data);
    // size is in bytes, so halving it gives the number of 16-bit samples.
    e.samples.assign(samples, samples + size / 2);
    e.data = data;
    e.state = state;
    e.has_stats = stats != nullptr;
    if (stats) e.stats = *stats;
    return Done(d);
  }
  static apt_bool_t OnDtmfInput(mpf_sdi_detector_t *d, const char *digits, apr_size_t count, apt_bool_t match,
                                mpf_sdi_state_e state, const mpf_sdi_stats_t *stats) {
    Event &e = Self(d)->Add(d, Kind::DtmfInput);
    // Takes the digits up to the first NUL, while count is stored as reported, so a mismatch
    // between the two can be seen.
    e.digits = digits;
    e.count = count;
    e.match = match != FALSE;
    e.state = state;
    e.has_stats = stats != nullptr;
    if (stats) e.stats = *stats;
    return Done(d);
  }
  static apt_bool_t OnDtmfDigit(mpf_sdi_detector_t *d, char digit) {
    Self(d)->Add(d, Kind::DtmfDigit).digit = digit;
    return Done(d);
  }

  int rate_;
  apr_pool_t *pool_ = nullptr;
  mpf_sdi_params_t params_;
  mpf_sdi_detector_t *det_ = nullptr;
  std::vector<Event> events_;
  int frame_ = 0;
  // The number of frames sent through Audio since Init, and so the index the next one will carry.
  uint64_t stored_ = 0;
};

size_t CountContaining(const CfgLogCapture &log, const std::string &text) {
  size_t n = 0;
  // Adds one for each line that contains the text, however often it occurs in that line. A
  // substring match lets tests name just the part of a long line they care about.
  for (const auto &line : log.Lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

// ------------------------------------------------------------------------------------------------
// Creation and parameters

TEST(MpfSdiCreate, RefusesMissingArgumentsAndRequiredCallbacks) {
  apr_initialize();
  apr_pool_t *pool;
  apr_pool_create(&pool, nullptr);
  auto noop0 = [](mpf_sdi_detector_t *) -> apt_bool_t { return TRUE; };
  auto stop = [](mpf_sdi_detector_t *, const mpf_sdi_stats_t *) -> apt_bool_t { return TRUE; };
  auto start = [](mpf_sdi_detector_t *, mpf_sdi_mode_e) -> apt_bool_t { return TRUE; };
  auto speech = [](mpf_sdi_detector_t *, const void *, uint64_t, mpf_sdi_state_e,
                   const mpf_sdi_stats_t *) -> apt_bool_t { return TRUE; };
  auto dtmf = [](mpf_sdi_detector_t *, const char *, apr_size_t, apt_bool_t, mpf_sdi_state_e,
                 const mpf_sdi_stats_t *) -> apt_bool_t { return TRUE; };
  // A complete set of handlers; each case copies it and removes one, so a refusal can be blamed on
  // that one callback.
  mpf_sdi_event_handlers_t full;
  mpf_sdi_event_handlers_init(&full);
  full.on_noinput = noop0;
  full.on_stop = stop;
  full.on_start_of_input = start;
  full.on_speech_input = speech;
  full.on_dtmf_input = dtmf;
  // Serves as a distinct address that mpf_sdi_obj_get has to give back.
  int obj = 0;

  struct Case {
    const char *what;
    std::function<void(mpf_sdi_event_handlers_t &)> edit;
    int mode;
    bool created;
  };
  const Case cases[] = {
      {"all callbacks", [](mpf_sdi_event_handlers_t &) {}, kBoth, true},
      {"no on_noinput", [](mpf_sdi_event_handlers_t &h) { h.on_noinput = nullptr; }, kBoth, false},
      {"no on_stop", [](mpf_sdi_event_handlers_t &h) { h.on_stop = nullptr; }, kBoth, false},
      {"no on_start_of_input", [](mpf_sdi_event_handlers_t &h) { h.on_start_of_input = nullptr; }, kBoth,
       false},
      {"no on_speech_input", [](mpf_sdi_event_handlers_t &h) { h.on_speech_input = nullptr; }, kBoth, false},
      {"no on_speech_input, DTMF only", [](mpf_sdi_event_handlers_t &h) { h.on_speech_input = nullptr; },
       MPF_SDI_MODE_DTMF, true},
      {"no on_dtmf_input", [](mpf_sdi_event_handlers_t &h) { h.on_dtmf_input = nullptr; }, kBoth, false},
      {"no on_dtmf_input, speech only", [](mpf_sdi_event_handlers_t &h) { h.on_dtmf_input = nullptr; },
       MPF_SDI_MODE_SPEECH, true},
  };
  for (const auto &c : cases) {
    mpf_sdi_event_handlers_t h = full;
    c.edit(h);
    mpf_sdi_params_t params;
    mpf_sdi_params_init(&params);
    // Which callbacks are required follows from the configured mode: without speech,
    // on_speech_input may be null, and without DTMF, on_dtmf_input may be null.
    params.mode = static_cast<mpf_sdi_mode_e>(c.mode);
    mpf_sdi_detector_t *d = mpf_sdi_detector_create("c", &h, &obj, &params, pool);
    EXPECT_EQ(d != nullptr, c.created) << c.what;
    if (d) {
      EXPECT_EQ(mpf_sdi_obj_get(d), &obj);
      mpf_sdi_destroy(d);
    }
  }
  EXPECT_EQ(mpf_sdi_detector_create(nullptr, &full, &obj, nullptr, pool), nullptr);
  EXPECT_EQ(mpf_sdi_detector_create("c", nullptr, &obj, nullptr, pool), nullptr);
  EXPECT_EQ(mpf_sdi_detector_create("c", &full, nullptr, nullptr, pool), nullptr);
  // Comes after each created detector has been destroyed, since they were all made from this pool.
  apr_pool_destroy(pool);
  apr_terminate();
}

// The Init line shows the geometry the detector computed: frame size, ring slots, chunk frames.
TEST(MpfSdiInit, FrameSizeAndRingFollowRateAndNormalizing) {
  struct Case {
    int rate;
    bool normalize;
    const char *geometry;
  };
  // 335 slots of 10 ms equal 50 + 300 + 3000 ms, the default leading silence, start timeout and
  // incomplete timeout. Without normalizing no backlog is held for a confirmation and one output
  // chunk of 8 frames is enough. The counts do not change with the rate; the slot size does.
  const Case cases[] = {
      {8000, true, "frame-size=160, max-frame-count=335, output-frame-count=8,"},
      {16000, true, "frame-size=320, max-frame-count=335, output-frame-count=8,"},
      {8000, false, "frame-size=160, frame-count=8,"},
      {16000, false, "frame-size=320, frame-count=8,"},
  };
  for (const auto &c : cases) {
    // Declared before the detector so that lines logged during creation are captured too.
    CfgLogCapture log;
    Sdi sdi(c.rate, [&](mpf_sdi_params_t &p) { p.normalize_input = c.normalize; });
    sdi.Init();
    // The comma that ends each geometry text keeps "=8" from matching a longer number such as 80.
    EXPECT_EQ(CountContaining(log, c.geometry), 1u) << c.rate << " " << c.normalize;
    // No term char set: the line shows it empty and is not cut short.
    EXPECT_EQ(CountContaining(log, "term-char=, length=0, min-length=0, max-length=0 <sdi-test>"), 1u);
    for (const auto &line : log.Lines())
      EXPECT_NE(line.message.find("<sdi-test>"), std::string::npos) << line.message;
  }
}

TEST(MpfSdiInit, SettersApplyToTheNextInputAndBadVadModesAreIgnored) {
  CfgLogCapture log;
  Sdi sdi;
  // Valid modes are 0 to 3. Neither 4 nor -1 is clamped to the nearest one; the default of 2
  // stays, as the vad-mode=2 below shows.
  mpf_sdi_vad_mode_set(sdi.det(), 4);
  mpf_sdi_vad_mode_set(sdi.det(), -1);
  // Each setter gets a different number, so two that wrote to each other's field would show up in
  // the log line.
  mpf_sdi_noinput_timeout_set(sdi.det(), 1230);
  mpf_sdi_input_timeout_set(sdi.det(), 4560);
  mpf_sdi_speech_start_timeout_set(sdi.det(), 70);
  mpf_sdi_speech_complete_timeout_set(sdi.det(), 800);
  mpf_sdi_speech_incomplete_timeout_set(sdi.det(), 900);
  mpf_sdi_dtmf_interdigit_timeout_set(sdi.det(), 1100);
  mpf_sdi_dtmf_term_timeout_set(sdi.det(), 1200);
  mpf_sdi_dtmf_term_char_set(sdi.det(), '*');
  mpf_sdi_dtmf_length_set(sdi.det(), 4, 2, 6);
  // The values are read when an input is initialised, so setters have to come before Init to count
  // for it.
  sdi.Init();
  EXPECT_EQ(
      CountContaining(log,
                      "vad-mode=2, noinput-timeout=1230 ms, input-timeout=4560 ms, start-timeout=70 ms, "
                      "complete-timeout=800 ms, incomplete-timeout=900 ms,"),
      1u);
  EXPECT_EQ(CountContaining(log,
                            "Init DTMF Detector: interdigit-timeout=1100 ms, term-timeout=1200 ms, "
                            "term-char=*, length=4, min-length=2, max-length=6 <sdi-test>"),
            1u);
  EXPECT_EQ(CountContaining(log, "Start No-Input Timer [1230 ms] <sdi-test>"), 1u);

  log.Clear();
  mpf_sdi_vad_mode_set(sdi.det(), 3);
  sdi.Init();
  EXPECT_EQ(CountContaining(log, "vad-mode=3,"), 1u);

  // No record: the defaults, whatever was set before.
  log.Clear();
  // Brings back the defaults for the VAD mode as well, although it was set through its own call.
  mpf_sdi_params_set(sdi.det(), nullptr);
  // With start_timers false the no-input timer waits for mpf_sdi_start_timers, hence no timer line
  // below.
  sdi.Init(kBoth, false);
  EXPECT_EQ(CountContaining(log,
                            "vad-mode=2, noinput-timeout=10000 ms, input-timeout=20000 ms, "
                            "start-timeout=300 ms, complete-timeout=1000 ms, incomplete-timeout=3000 ms, "
                            "leading-silence=50 ms, trailing-silence=50 ms, interim-results=0, "
                            "start-of-input=internal <sdi-test>"),
            1u);
  EXPECT_EQ(CountContaining(log, "Start No-Input Timer"), 0u);
}

// ------------------------------------------------------------------------------------------------
// Start of speech

struct Step {
  int decision;  // kVoice, kSilence, kVadError, or 2 for a frame without audio
  int count;
};

void Play(Sdi &sdi, const std::vector<Step> &steps) {
  for (const auto &s : steps) {
    // 2 is not a classifier answer. It marks a frame without audio, which the classifier is never
    // asked about.
    if (s.decision == 2) {
      sdi.NoAudio(s.count);
    } else {
      sdi.Audio(s.decision, s.count);
    }
  }
}

// The first voice frame starts the probation at 0 ms and each later one adds 10 ms, so the 300 ms
// start timeout is reached on the 31st; 30 frames stop at 290 ms.
TEST(MpfSdiSpeech, ConfirmedOnThe31stConsecutiveVoiceFrame) {
  struct Case {
    const char *what;
    std::vector<Step> steps;
    int start_frame;  // 0: never
  };
  // A cancelled run starts over: 30 + 1 + 31 puts the confirmation on frame 62. A VAD error
  // neither counts nor cancels, so the frame after it is the 31st voice frame and has number 32.
  const Case cases[] = {
      {"31 voice frames", {{kVoice, 31}}, 31},
      {"30 voice frames", {{kVoice, 30}, {kSilence, 40}}, 0},
      {"a silent frame cancels", {{kVoice, 30}, {kSilence, 1}, {kVoice, 31}}, 62},
      {"a frame without audio cancels", {{kVoice, 30}, {2, 1}, {kVoice, 31}}, 62},
      {"a VAD error takes no part", {{kVoice, 30}, {kVadError, 1}, {kVoice, 1}}, 32},
      {"after leading silence", {{kSilence, 100}, {kVoice, 31}}, 131},
  };
  for (const auto &c : cases) {
    Sdi sdi;
    sdi.Init();
    Play(sdi, c.steps);
    auto starts = sdi.Of(Kind::StartOfInput);
    if (c.start_frame) {
      ASSERT_EQ(starts.size(), 1u) << c.what;
      EXPECT_EQ(starts[0].frame, c.start_frame) << c.what;
      EXPECT_EQ(starts[0].mode, MPF_SDI_MODE_SPEECH) << c.what;
      // Normalizing: nothing is released before the confirmation.
      auto speech = sdi.Of(Kind::Speech);
      ASSERT_FALSE(speech.empty()) << c.what;
      // The frames held back during the probation are released on the very frame that confirms the
      // speech.
      EXPECT_EQ(speech.front().frame, c.start_frame) << c.what;
    } else {
      EXPECT_TRUE(starts.empty()) << c.what;
      EXPECT_TRUE(sdi.Of(Kind::Speech).empty()) << c.what;
    }
  }
}

// ------------------------------------------------------------------------------------------------
// End of speech

TEST(MpfSdiSpeech, CompletesAfterTheCompleteOrIncompleteTimeout) {
  struct Case {
    const char *what;
    bool interim;
    std::vector<Step> steps;
    int result_flag_after;  // frame after which mpf_sdi_result_flag_set is called; 0: never
    int complete_frame;
  };
  // Add 100 frames to the first silent one for the 1000 ms timeout and 300 for the 3000 ms one.
  // With the cancelling voice frame at 102, silence starts again at 103 and ends the input at 203;
  // with interim results, 52 becomes 352.
  const Case cases[] = {
      // 51 voice frames, first silent frame is 52: probation 0 there, 1000 ms 100 frames later.
      {"complete timeout", false, {{kVoice, 51}, {kSilence, 200}}, 0, 152},
      {"a voice frame cancels", false, {{kVoice, 51}, {kSilence, 50}, {kVoice, 1}, {kSilence, 200}}, 0, 203},
      {"frames without audio are silence", false, {{kVoice, 40}, {2, 200}}, 0, 141},
      {"incomplete timeout with interim results", true, {{kVoice, 51}, {kSilence, 400}}, 0, 352},
      {"result flag before the silence", true, {{kVoice, 51}, {kSilence, 400}}, 40, 152},
      // At frame 201 the probation stands at 1490 ms: the next frame compares against 1000 ms.
      {"result flag inside the probation", true, {{kVoice, 51}, {kSilence, 400}}, 201, 202},
      {"result flag ignored without interim results", false, {{kVoice, 51}, {kSilence, 400}}, 40, 152},
  };
  for (const auto &c : cases) {
    Sdi sdi;
    // Interim results make the detector wait for the longer incomplete timeout until a result flag
    // tells it that the complete timeout will do.
    sdi.Init(kBoth, true, c.interim);
    for (const auto &s : c.steps) {
      // Frames are sent singly so that the result flag can be set exactly between two of them.
      for (int i = 0; i < s.count; i++) {
        if (s.decision == 2) {
          sdi.NoAudio(1);
        } else {
          sdi.Audio(s.decision, 1);
        }
        if (sdi.frame() == c.result_flag_after) mpf_sdi_result_flag_set(sdi.det());
      }
    }
    auto endings = sdi.Endings();
    // The cases send more silence than is needed, so a second ending would be noticed here.
    ASSERT_EQ(endings.size(), 1u) << c.what;
    EXPECT_EQ(endings[0].kind, Kind::Speech) << c.what;
    EXPECT_EQ(endings[0].frame, c.complete_frame) << c.what;
    EXPECT_TRUE(endings[0].has_stats) << c.what;
    EXPECT_EQ(endings[0].stats.cause, MPF_SDI_COMPLETION_CAUSE_SUCCESS) << c.what;
    // Only the final chunk carries statistics.
    for (const auto &e : sdi.Of(Kind::Speech)) EXPECT_EQ(e.has_stats, e.state == MPF_SDI_STATE_COMPLETE);
  }
}

// How long the caller has been quiet: frames since the last voice frame, frames without audio included,
// frozen once the input has ended, and forgotten by the next input.
TEST(MpfSdiSpeech, SilenceSinceVoiceCountsFromTheLastVoiceFrame) {
  struct Case {
    const char *what;
    std::vector<Step> steps;
    int64_t silence_ms;
  };
  // The result is 10 ms for each frame since the last voice frame: 30 silent frames and 20 without
  // audio give 500. Before any voice it is -1, which keeps "never spoke" apart from 0, "speaking
  // now".
  const Case cases[] = {
      {"no frame yet", {}, -1},
      {"silence only", {{kSilence, 50}}, -1},
      {"voice now", {{kVoice, 51}}, 0},
      {"quiet after speech", {{kVoice, 51}, {kSilence, 30}}, 300},
      {"frames without audio count", {{kVoice, 51}, {kSilence, 30}, {2, 20}}, 500},
      {"a voice frame restarts it", {{kVoice, 51}, {kSilence, 50}, {kVoice, 1}, {kSilence, 20}}, 200},
      // Complete on frame 152, the 101st quiet frame; the frames after it are not processed.
      {"frozen at the end of input", {{kVoice, 51}, {kSilence, 300}}, 1010},
  };
  for (const auto &c : cases) {
    Sdi sdi;
    sdi.Init();
    Play(sdi, c.steps);
    // The new Init below has to forget the last voice frame, otherwise the next caller would seem
    // to have spoken already.
    EXPECT_EQ(mpf_sdi_silence_since_voice(sdi.det()), c.silence_ms) << c.what;
    sdi.Init();
    EXPECT_EQ(mpf_sdi_silence_since_voice(sdi.det()), -1) << c.what;
  }
  EXPECT_EQ(mpf_sdi_silence_since_voice(nullptr), -1);
}

// ------------------------------------------------------------------------------------------------
// Delivery

TEST(MpfSdiDelivery, NormalizedSpeechKeepsBoundedSilenceAroundIt) {
  struct Case {
    int rate;
    uint64_t silence_before;  // silent frames before the first voice frame
    uint64_t inserted;        // zero frames put in front
    uint64_t leading_start;   // first stored frame delivered
  };
  // The target is 50 ms, or 5 frames, in front of the speech. With 2 silent frames stored, 3 zero
  // frames are added; with 100 stored, delivery starts at frame 95 and nothing is added.
  const Case cases[] = {
      {8000, 0, 5, 0}, {8000, 2, 3, 0},    {16000, 2, 3, 0},
      {8000, 5, 0, 0}, {8000, 100, 0, 95}, {16000, 100, 0, 95},
  };
  for (const auto &c : cases) {
    CfgLogCapture log;
    Sdi sdi(c.rate);
    sdi.Init();
    sdi.Silence(static_cast<int>(c.silence_before));
    sdi.Voice(60);
    // 101 silent frames complete the input; the rest must have no effect.
    sdi.Silence(150);
    const std::string what = std::to_string(c.rate) + "/" + std::to_string(c.silence_before);

    // First silent frame is stored at k+60: the end lies max(1000, 50) ms = 100 frames past it.
    const uint64_t input_start = c.silence_before, input_end = c.silence_before + 60, end = input_end + 100;
    // The frame on which the input completes is stored too but not delivered: the end lies 100
    // frames past the first silent one and excludes that last frame.
    EXPECT_EQ(sdi.Delivered(), sdi.Expected(c.inserted, c.leading_start, end)) << what;
    auto speech = sdi.Of(Kind::Speech);
    ASSERT_FALSE(speech.empty());
    if (c.inserted) {
      // The inserted silence comes as a call of its own, ahead of the first audio from the ring.
      EXPECT_EQ(speech[0].samples, std::vector<int16_t>(c.inserted * sdi.frame_samples(), 0)) << what;
      EXPECT_EQ(speech[0].state, MPF_SDI_STATE_IN_PROGRESS);
      EXPECT_FALSE(speech[0].has_stats);
    }
    const Event &last = speech.back();
    EXPECT_EQ(last.state, MPF_SDI_STATE_COMPLETE) << what;
    // With 2 silent frames in front, end is 162 and 3 frames were inserted, so the duration is 165
    // * 10 = 1650 ms and the size at 8000 Hz is 165 * 160 = 26400 bytes.
    EXPECT_EQ(last.stats.duration, (c.inserted + end - c.leading_start) * 10) << what;
    EXPECT_EQ(last.stats.size, (c.inserted + end - c.leading_start) * sdi.frame_bytes()) << what;
    // The log counts stored silence only: in that same case it says 20 ms, while the listener gets
    // 50 ms including the zeros.
    EXPECT_EQ(CountContaining(log, "Detector Stats: leading-silence=" +
                                       std::to_string((input_start - c.leading_start) * 10) +
                                       " ms, input=600 ms, trailing-silence=1000 ms <sdi-test>"),
              1u)
        << what;
  }
}

// Without normalizing, audio goes out as it comes in, from the first frame on, with no wait for a
// confirmation and no silence inserted or removed.
TEST(MpfSdiDelivery, WithoutNormalizingTheWholeStreamFlowsInChunks) {
  Sdi sdi(8000, [](mpf_sdi_params_t &p) { p.normalize_input = FALSE; });
  sdi.Init();
  sdi.Silence(20);
  sdi.Voice(40);
  sdi.Silence(150);
  // Confirmation on frame 51; first silent frame 61, completion 100 frames later.
  const uint64_t end = 161;
  EXPECT_EQ(sdi.Delivered(), sdi.Expected(0, 0, end));
  auto speech = sdi.Of(Kind::Speech);
  ASSERT_GE(speech.size(), 3u);
  for (size_t i = 0; i + 1 < speech.size(); i++) {
    // 161 frames make 20 full chunks of 8 and a final call with the one frame left over, which is
    // why the loop leaves out the last call.
    EXPECT_EQ(speech[i].samples.size(), 8 * sdi.frame_samples()) << i;
    // Chunks sent on frames 8 to 48 come before the confirmation and say NO-INPUT; from frame 56
    // on they say IN-PROGRESS.
    EXPECT_EQ(speech[i].state, speech[i].frame < 51 ? MPF_SDI_STATE_NO_INPUT : MPF_SDI_STATE_IN_PROGRESS)
        << i;
    EXPECT_FALSE(speech[i].has_stats);
  }
  EXPECT_EQ(speech.front().frame, 8);
  EXPECT_EQ(speech.back().frame, 161);
  EXPECT_EQ(speech.back().state, MPF_SDI_STATE_COMPLETE);
  EXPECT_EQ(speech.back().stats.duration, end * 10);
  EXPECT_EQ(speech.back().stats.size, end * sdi.frame_bytes());
}

TEST(MpfSdiDelivery, ChunksWrapAroundTheRing) {
  struct Case {
    const char *what;
    std::function<void(mpf_sdi_params_t &)> tweak;
  };
  const Case cases[] = {
      {"default ring of 335 slots", {}},
      // (80 + 0 + 100) / 10 = 18 slots: the ring wraps every couple of chunks.
      {"small ring of 18 slots",
       [](mpf_sdi_params_t &p) {
         p.speech_leading_silence = 0;
         p.speech_start_timeout = 50;
         p.speech_complete_timeout = 100;
         p.speech_incomplete_timeout = 100;
         p.speech_trailing_silence = 50;
       }},
  };
  for (const auto &c : cases) {
    Sdi sdi(8000, c.tweak);
    sdi.Init();
    // Long enough to go round the default ring about three times, yet below the 2000 frames of the
    // input timer.
    sdi.Voice(1000);
    sdi.Silence(200);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u) << c.what;
    ASSERT_EQ(endings[0].kind, Kind::Speech) << c.what;
    // Whatever the split, the audio is the input in order.
    auto delivered = sdi.Delivered();
    // The small ring is configured with no leading silence, so nothing is inserted there; the
    // default asks for 5 frames.
    const uint64_t zeros = c.tweak ? 0 : 5;
    // The frame count is taken from what was delivered, so this test checks order and content
    // whatever the exact end; the later comparison with 1000 makes sure that the speech itself is
    // complete.
    const uint64_t frames = delivered.size() / sdi.frame_samples() - zeros;
    EXPECT_EQ(delivered, sdi.Expected(zeros, 0, frames)) << c.what;
    EXPECT_GT(frames, 1000u) << c.what;
    // A wrapped chunk comes as two calls: up to the ring's end (IN-PROGRESS, no stats), then from its start.
    const void *ring = nullptr;
    int splits = 0;
    auto speech = sdi.Of(Kind::Speech);
    // Skips the inserted zeros, which do not come from the ring. The next call starts with stored
    // frame 0, so its address is taken as the ring's first slot.
    for (size_t i = zeros ? 1 : 0; i < speech.size(); i++) {
      if (!ring) ring = speech[i].data;
      // Two calls form one split chunk if they happen on the same frame, the second starts at the
      // first slot, and together they hold no more than 8 frames.
      if (i + 1 < speech.size() && speech[i].frame == speech[i + 1].frame && speech[i + 1].data == ring &&
          speech[i].samples.size() + speech[i + 1].samples.size() <= 8 * sdi.frame_samples()) {
        EXPECT_EQ(speech[i].state, MPF_SDI_STATE_IN_PROGRESS);
        EXPECT_FALSE(speech[i].has_stats);
        splits++;
      }
    }
    // Fails if no chunk was split, so the test cannot pass without having gone across the ring's
    // end.
    EXPECT_GT(splits, 0) << c.what;
  }
}

TEST(MpfSdiDelivery, WrongSizePayloadsAreNotStoredAndWarnOncePerInput) {
  CfgLogCapture log;
  Sdi sdi(8000, [](mpf_sdi_params_t &p) { p.normalize_input = FALSE; });
  // The second round shows that the warning is limited per input and not for the life of the
  // detector.
  for (int input = 0; input < 2; input++) {
    log.Clear();
    sdi.Init();
    sdi.Silence(4);
    // Smaller than the 160 bytes expected at 8000 Hz; the next one is larger. Both go through the
    // same refusal.
    sdi.WrongSize(100);
    sdi.WrongSize(1000);  // larger than a slot
    sdi.Silence(4);
    // The 4 + 4 good frames fill exactly one chunk, with consecutive tags across the gap left by
    // the refused ones.
    EXPECT_EQ(sdi.Delivered(), sdi.Expected(0, 0, 8)) << input;
    EXPECT_EQ(CountContaining(log, "Unexpected Audio Frame Size"), 1u) << input;
  }
}

// The ring is the largest any input needed so far, reused by every input after it.
TEST(MpfSdiDelivery, RingIsReusedAcrossInputs) {
  Sdi sdi(8000, [](mpf_sdi_params_t &p) { p.normalize_input = FALSE; });
  auto ring_of_next_input = [&sdi]() {
    // Init clears the recorded events, so the address returned belongs to this input alone.
    sdi.Init();
    sdi.Silence(8);  // the first chunk starts at slot 0
    auto speech = sdi.Of(Kind::Speech);
    EXPECT_EQ(speech.size(), 1u);
    return speech.empty() ? nullptr : speech[0].data;
  };
  const void *first = ring_of_next_input();
  // The same address fifty times over means that starting an input does not allocate a new ring
  // each time.
  for (int i = 0; i < 50; i++) EXPECT_EQ(ring_of_next_input(), first);

  mpf_sdi_params_t big;
  mpf_sdi_params_init(&big);
  big.normalize_input = FALSE;
  big.speech_output_period = 2000;  // 200 slots
  mpf_sdi_params_set(sdi.det(), &big);
  sdi.Init();
  // Exactly one chunk of 2000 ms, and still well short of the 1000 frames at which the no-input
  // timer would end the input.
  sdi.Silence(200);
  ASSERT_EQ(sdi.Of(Kind::Speech).size(), 1u);
  const void *grown = sdi.Of(Kind::Speech)[0].data;
  EXPECT_NE(grown, first);

  big.speech_output_period = 80;
  mpf_sdi_params_set(sdi.det(), &big);
  // Going back to a short period keeps the larger ring; it does not shrink or move.
  for (int i = 0; i < 5; i++) EXPECT_EQ(ring_of_next_input(), grown);
}

// Frames the VAD could not classify are stored but not released; once the backlog is larger
// than the ring, the overwritten frames are skipped instead of handing out newer audio twice.
TEST(MpfSdiDelivery, OverwrittenFramesAreSkippedNotRepeated) {
  Sdi sdi(8000, [](mpf_sdi_params_t &p) { p.normalize_input = FALSE; });
  sdi.Init();
  // Twenty stored frames in a ring of 8 slots overwrite the oldest ones before anything has been
  // released.
  sdi.Audio(kVadError, 20);
  sdi.Silence(40);
  const auto delivered = sdi.Delivered();
  ASSERT_FALSE(delivered.empty());
  ASSERT_EQ(delivered.size() % sdi.frame_samples(), 0u);
  std::vector<int16_t> tags;
  for (size_t i = 0; i < delivered.size(); i += sdi.frame_samples()) {
    const int16_t tag = delivered[i];
    // All samples in a delivered frame must share one tag; a mixture would mean the slot was
    // overwritten while it was in use.
    EXPECT_TRUE(std::all_of(delivered.begin() + static_cast<long>(i),
                            delivered.begin() + static_cast<long>(i + sdi.frame_samples()),
                            [tag](int16_t v) { return v == tag; }));
    tags.push_back(tag);
  }
  // Strictly in order, no frame twice, and every frame from the first one kept onwards.
  for (size_t i = 1; i < tags.size(); i++) EXPECT_EQ(tags[i], tags[i - 1] + 1) << i;
  EXPECT_EQ(tags.back(), Sdi::Tag(55));  // frames 0..59 stored, chunks of 8 end at 56
  for (const auto &e : sdi.Of(Kind::Speech)) EXPECT_FALSE(e.samples.empty());
}

// A record set directly (not through the loader) may hold an output period below one frame.
TEST(MpfSdiDelivery, OutputPeriodBelowOneFrameStillDelivers) {
  for (const int normalize : {1, 0}) {
    Sdi sdi;
    mpf_sdi_params_t p;
    mpf_sdi_params_init(&p);
    // Zero would make chunks of no frames at all. The detector treats it as one frame, which the
    // size check on a middle chunk confirms.
    p.speech_output_period = 0;
    p.normalize_input = normalize;
    mpf_sdi_params_set(sdi.det(), &p);
    sdi.Init();
    sdi.Voice(50);
    sdi.Silence(150);
    ASSERT_EQ(sdi.Endings().size(), 1u) << normalize;
    const auto speech = sdi.Of(Kind::Speech);
    EXPECT_EQ(speech[speech.size() / 2].samples.size(), sdi.frame_samples()) << normalize;
    const uint64_t end = 50 + 100;
    // The first silent frame has index 50 and completion comes 100 frames later. Normalizing stops
    // before the completing frame and delivers 150; without it that frame goes out as well, making
    // 151.
    EXPECT_EQ(sdi.Delivered(), sdi.Expected(normalize ? 5 : 0, 0, normalize ? end : end + 1)) << normalize;
  }
}

// A DTMF-only input reports its own statistics, not those of the speech before it.
TEST(MpfSdiStop, StatisticsBelongToTheStoppedInputOnly) {
  Sdi sdi;
  sdi.Init();
  sdi.Voice(60);
  mpf_sdi_stop(sdi.det());
  // A stop is only a request; the next processed frame reports it, so one more frame is needed
  // here.
  sdi.Silence(1);
  ASSERT_EQ(sdi.Endings().size(), 1u);
  EXPECT_GT(sdi.Endings()[0].stats.size, 0u);
  sdi.Init(MPF_SDI_MODE_DTMF);
  sdi.Digit(1);
  mpf_sdi_stop(sdi.det());
  sdi.Silence(1);
  ASSERT_EQ(sdi.Endings().size(), 1u);
  EXPECT_EQ(sdi.Endings()[0].kind, Kind::Stop);
  // The speech input before left non-zero counters, so zero here shows that they are cleared
  // although this input never handles speech.
  EXPECT_EQ(sdi.Endings()[0].stats.size, 0u);
  EXPECT_EQ(sdi.Endings()[0].stats.duration, 0u);
}

// The same channel may be asked for 8 kHz and then 16 kHz: the slots double in size.
TEST(MpfSdiDelivery, RingGrowsWithTheSamplingRate) {
  Sdi sdi(8000);
  // Alternates the rate so the ring is used with larger slots, then with smaller ones again, then
  // with the larger ones once more.
  for (int rate : {8000, 16000, 8000, 16000}) {
    // Has to come before Init, which passes the new rate to the detector.
    sdi.set_rate(rate);
    sdi.Init();
    sdi.Voice(400);  // more than the 335 slots
    sdi.Silence(150);
    ASSERT_EQ(sdi.Endings().size(), 1u) << rate;
    // 400 voice frames and 100 frames of silence make 500 stored frames, after 5 inserted ones
    // because no silence came first.
    EXPECT_EQ(sdi.Delivered(), sdi.Expected(5, 0, 500)) << rate;
  }
}

// A client may send any timeout; the ring is bounded and the stream still flows.
TEST(MpfSdiDelivery, HugeTimeoutsDoNotSizeTheRingWithoutLimit) {
  CfgLogCapture log;
  Sdi sdi;
  // The largest possible value also tests the arithmetic, since adding any other period to it
  // would wrap around to a small number.
  mpf_sdi_speech_complete_timeout_set(sdi.det(), UINT64_MAX);
  mpf_sdi_speech_incomplete_timeout_set(sdi.det(), UINT64_MAX / 2);
  sdi.Init();
  // 12000 slots of 10 ms are two minutes of audio, the upper bound for the ring whatever the
  // timeouts ask for.
  EXPECT_EQ(CountContaining(log, "Speech Buffer Limited to 12000 of"), 1u);
  sdi.Voice(100);
  sdi.Silence(300);
  // 300 quiet frames are nowhere near the configured timeouts, so the input stays open although
  // the ring was cut down.
  EXPECT_TRUE(sdi.Endings().empty());
  const auto delivered = sdi.Delivered();
  EXPECT_EQ(delivered, sdi.Expected(5, 0, delivered.size() / sdi.frame_samples() - 5));
  // 405 frames exist including the 5 inserted ones; the margin allows for audio not yet released
  // while the input is still running.
  EXPECT_GE(delivered.size(), 380 * sdi.frame_samples());
  mpf_sdi_stop(sdi.det());
  sdi.Silence(1);
  ASSERT_EQ(sdi.Endings().size(), 1u);
  EXPECT_EQ(sdi.Endings()[0].kind, Kind::Stop);
}

// ------------------------------------------------------------------------------------------------
// Timers

TEST(MpfSdiTimers, NoInputOnThe1000thFrameAndAfterStartInputTimers) {
  {
    Sdi sdi;
    sdi.Init(kBoth, true);
    // The 10000 ms timeout is 1000 frames, counting the first one, so frame 999 must still be
    // quiet.
    sdi.Silence(999);
    EXPECT_TRUE(sdi.Endings().empty());
    // A frame without audio moves the timer on like any other.
    sdi.NoAudio(1);
    ASSERT_EQ(sdi.Endings().size(), 1u);
    EXPECT_EQ(sdi.Endings()[0].kind, Kind::NoInput);
    EXPECT_EQ(sdi.Endings()[0].frame, 1000);
    sdi.Silence(2000);  // idle now
    EXPECT_EQ(sdi.events().size(), 1u);
  }
  {
    CfgLogCapture log;
    Sdi sdi;
    // The timer is held back, so twice its length passes without a no-input event.
    sdi.Init(kBoth, false);
    sdi.Silence(2000);
    EXPECT_TRUE(sdi.Endings().empty());
    mpf_sdi_start_timers(sdi.det());
    mpf_sdi_start_timers(sdi.det());  // already running: not restarted
    EXPECT_EQ(CountContaining(log, "Start No-Input Timer [10000 ms] <sdi-test>"), 1u);
    sdi.Silence(1000);
    ASSERT_EQ(sdi.Endings().size(), 1u);
    EXPECT_EQ(sdi.Endings()[0].kind, Kind::NoInput);
    // Counted from the moment the timers were started: 2000 + 1000. The second start call must not
    // have pushed this back.
    EXPECT_EQ(sdi.Endings()[0].frame, 3000);
  }
  {
    Sdi sdi;
    // A timeout of zero does not switch the timer off; it expires on the first frame.
    mpf_sdi_noinput_timeout_set(sdi.det(), 0);
    sdi.Init(kBoth, true);
    sdi.Silence(1);
    ASSERT_EQ(sdi.Endings().size(), 1u);
    EXPECT_EQ(sdi.Endings()[0].frame, 1);
  }
}

TEST(MpfSdiTimers, InputTimerCompletesEndlessSpeechAsTimedOut) {
  struct Case {
    int rate;
    uint64_t input_timeout;
    int frame;  // counting the first voice frame as the first
  };
  // The timer counts from the first voice frame and not from the confirmation. At 300 ms it would
  // be due on frame 30, but the input can end only once the speech is confirmed, so the last case
  // ends on frame 31.
  const Case cases[] = {{8000, 20000, 2000}, {16000, 20000, 2000}, {8000, 1000, 100}, {8000, 300, 31}};
  for (const auto &c : cases) {
    Sdi sdi(c.rate);
    mpf_sdi_input_timeout_set(sdi.det(), c.input_timeout);
    sdi.Init();
    sdi.Silence(10);
    sdi.Voice(3000);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u) << c.input_timeout;
    const Event &e = endings[0];
    EXPECT_EQ(e.kind, Kind::Speech);
    EXPECT_EQ(e.frame, 10 + c.frame) << c.input_timeout;
    EXPECT_EQ(e.stats.cause, MPF_SDI_COMPLETION_CAUSE_TIMEDOUT);
    // Everything stored from 5 frames before the speech, up to the last frame.
    const uint64_t end = 10 + static_cast<uint64_t>(c.frame);
    EXPECT_EQ(sdi.Delivered(), sdi.Expected(0, 5, end)) << c.input_timeout;
    // For the 300 ms case end is 41 and delivery starts at frame 5, so 36 frames are reported as
    // 360 ms. Unlike a normal completion, the frame that ends the input is included.
    EXPECT_EQ(e.stats.duration, (end - 5) * 10);
    EXPECT_EQ(e.stats.size, (end - 5) * sdi.frame_bytes());
  }
}

// ------------------------------------------------------------------------------------------------
// DTMF

// DTMF event ids: 0-9 digits, 10 '*', 11 '#'; 16 is no digit at all (the host gives NUL).
TEST(MpfSdiDtmf, CompletesByTermCharLengthsAndDigitTimers) {
  struct Case {
    const char *what;
    // Zero means that no terminating digit is configured.
    char term;
    uint64_t length, min_length, max_length;
    std::vector<int> ids;  // each a start/continuation/end triple, 3 frames
    int gap;               // silent frames between digits
    std::string digits;
    bool match;
    int frame;         // of the completion
    std::string seen;  // on_dtmf_digit, in order
  };
  // A digit counts from its start marker: the third one starts on frame 7 and the fourth on frame
  // 10, where the input ends at once. Timers run from an end marker and count that frame: 6 + 299
  // = 305 for the term timer, 6 + 499 = 505 and 3 + 499 = 502 for the inter-digit timer.
  const Case cases[] = {
      {"term char", '#', 0, 0, 0, {1, 2, 11}, 0, "12", true, 7, "12#"},
      {"term char below the minimum", '#', 0, 3, 0, {1, 2, 11}, 0, "12", false, 7, "12#"},
      {"term char at the minimum", '#', 0, 2, 0, {1, 2, 11}, 0, "12", true, 7, "12#"},
      {"term char with the wrong exact length", '#', 3, 0, 0, {1, 2, 11}, 0, "12", false, 7, "12#"},
      {"exact length", 0, 4, 0, 0, {1, 2, 3, 4, 5}, 0, "1234", true, 10, "1234"},
      {"maximum length", 0, 0, 0, 4, {1, 2, 3, 4, 5}, 0, "1234", true, 10, "1234"},
      {"no term char: a NUL digit terminates", 0, 0, 0, 0, {1, 16}, 0, "1", true, 4, std::string("1\0", 2)},
      // End of the 2nd digit on frame 6: the term timer (3000 ms) runs 300 frames counting that one.
      {"minimum length then the term timer", 0, 0, 2, 0, {1, 2}, 0, "12", true, 305, "12"},
      {"below the minimum the inter-digit timer", 0, 0, 3, 0, {1, 2}, 0, "12", false, 505, "12"},
      // End of the only digit on frame 3: inter-digit timer, 500 frames.
      {"inter-digit timer", 0, 0, 0, 0, {7}, 0, "7", true, 502, "7"},
      {"inter-digit timer below the minimum", 0, 0, 3, 0, {7}, 0, "7", false, 502, "7"},
      // Each next digit's start stops the timer: the last digit ends on frame 3 + 2 * (3 + 400).
      {"digits 4 s apart", 0, 0, 0, 0, {1, 2, 3}, 400, "123", true, 809 + 499, "123"},
  };
  for (const auto &c : cases) {
    Sdi sdi;
    mpf_sdi_dtmf_term_timeout_set(sdi.det(), 3000);  // tells the term timer from the inter-digit one
    mpf_sdi_dtmf_term_char_set(sdi.det(), c.term);
    mpf_sdi_dtmf_length_set(sdi.det(), c.length, c.min_length, c.max_length);
    sdi.Init();
    for (int id : c.ids) {
      // Stops sending digits once the input has ended, so the fifth digit of the length cases is
      // not sent. The last frames of the ending digit still reach the idle detector and must do
      // nothing.
      if (!sdi.Endings().empty()) break;
      sdi.Digit(id);
      sdi.Silence(c.gap);
    }
    // More than either digit timer needs, so the cases that end by timer have time to finish.
    sdi.Silence(1000);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u) << c.what;
    const Event &e = endings[0];
    ASSERT_EQ(e.kind, Kind::DtmfInput) << c.what;
    // The terminating character is reported through on_dtmf_digit but is not part of the collected
    // digits: "12#" is seen and "12" delivered.
    EXPECT_EQ(e.digits, c.digits) << c.what;
    EXPECT_EQ(e.count, c.digits.size()) << c.what;
    EXPECT_EQ(e.match, c.match) << c.what;
    EXPECT_EQ(e.state, MPF_SDI_STATE_COMPLETE);
    EXPECT_EQ(e.stats.cause, MPF_SDI_COMPLETION_CAUSE_SUCCESS) << c.what;
    // Size and duration describe audio, so a DTMF input reports zero even for a success.
    EXPECT_EQ(e.stats.duration, 0u);
    EXPECT_EQ(e.stats.size, 0u);
    EXPECT_EQ(e.frame, c.frame) << c.what;
    std::string seen;
    // push_back keeps a NUL digit, which appending a C string would lose.
    for (const auto &d : sdi.Of(Kind::DtmfDigit)) seen.push_back(d.digit);
    EXPECT_EQ(seen, c.seen) << c.what;
    auto starts = sdi.Of(Kind::StartOfInput);
    ASSERT_EQ(starts.size(), 1u) << c.what;
    EXPECT_EQ(starts[0].mode, MPF_SDI_MODE_DTMF);
    // The input is announced on the first digit's start marker, without waiting for its end.
    EXPECT_EQ(starts[0].frame, 1);
    EXPECT_TRUE(sdi.Of(Kind::Speech).empty()) << c.what;
  }
}

TEST(MpfSdiDtmf, ThirdDigitStopsTheTermTimerAndARepeatedEndRestartsIt) {
  Sdi sdi;
  // Sets a minimum of 2 and neither an exact nor a maximum length, so the term timer takes over
  // from the second digit on.
  mpf_sdi_dtmf_length_set(sdi.det(), 0, 2, 0);
  sdi.Init();
  sdi.Digit(1);
  sdi.Digit(2);                                  // term timer from frame 6
  sdi.Silence(400);                              // frame 406
  sdi.EventFrame(MPF_MARKER_START_OF_EVENT, 3);  // 407: both timers stop
  // Longer than the 500 frames of either timer; no ending here shows that a digit still being held
  // down has no timer running.
  sdi.Silence(600);
  EXPECT_TRUE(sdi.Endings().empty());
  sdi.EventFrame(MPF_MARKER_END_OF_EVENT, 3);  // 1008: term timer again
  // Below 500 frames, so the timer is still running when the end marker is repeated. Without a
  // restart it would expire on frame 1008 + 499 = 1507.
  sdi.Silence(300);
  sdi.EventFrame(MPF_MARKER_END_OF_EVENT, 3);  // 1309: restarted
  sdi.Silence(600);
  auto endings = sdi.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].digits, "123");
  EXPECT_EQ(endings[0].frame, 1309 + 499);
}

TEST(MpfSdiDtmf, InputTimerEndsUnfinishedDigitsAsTimedOut) {
  struct Case {
    uint64_t length;
    bool match;
  };
  // With no length set, one digit matches; with an exact length of 3 it does not, although both
  // inputs end by the same timer.
  for (const Case c : {Case{0, true}, Case{3, false}}) {
    Sdi sdi;
    mpf_sdi_input_timeout_set(sdi.det(), 1000);
    // Far longer than the input timer, so the inter-digit timer cannot be what ends the input.
    mpf_sdi_dtmf_interdigit_timeout_set(sdi.det(), 100000);
    mpf_sdi_dtmf_length_set(sdi.det(), c.length, 0, 0);
    sdi.Init();
    sdi.Silence(20);
    sdi.Digit(5);
    sdi.Silence(200);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::DtmfInput);
    // The digit starts on frame 21 and starts the input; 1000 ms are 100 frames counting that one,
    // so the end falls on frame 120.
    EXPECT_EQ(endings[0].frame, 21 + 99);
    EXPECT_EQ(endings[0].stats.cause, MPF_SDI_COMPLETION_CAUSE_TIMEDOUT);
    EXPECT_EQ(endings[0].digits, "5");
    EXPECT_EQ(endings[0].match, c.match);
  }
}

TEST(MpfSdiDtmf, FirstEventEndsSpeechDetectionEvenInProbation) {
  Sdi sdi;
  sdi.Init();
  // Below the 31 frames needed for a confirmation, so speech is suspected but not yet announced.
  sdi.Voice(20);  // probation toward IN-PROGRESS
  sdi.Digit(9);
  // Enough voice to confirm speech many times over. None of it may count after the digit, nor stop
  // the digit timer.
  sdi.Voice(600);
  auto starts = sdi.Of(Kind::StartOfInput);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].mode, MPF_SDI_MODE_DTMF);
  EXPECT_TRUE(sdi.Of(Kind::Speech).empty());
  auto endings = sdi.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].kind, Kind::DtmfInput);
  // The digit takes frames 21 to 23, and the inter-digit timer of 500 frames counts from its end
  // marker.
  EXPECT_EQ(endings[0].frame, 23 + 499);
}

TEST(MpfSdiDtmf, ConfirmedSpeechIgnoresEvents) {
  Sdi sdi;
  sdi.Init();
  // Nine frames past the confirmation, so the input is settled as speech before the digit arrives.
  sdi.Voice(40);
  sdi.Digit(9);
  sdi.Silence(200);
  EXPECT_TRUE(sdi.Of(Kind::DtmfDigit).empty());
  auto endings = sdi.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].kind, Kind::Speech);
}

TEST(MpfSdiDtmf, EventsAreIgnoredWhenTheConfigurationAllowsOnlySpeech) {
  Sdi sdi(
      8000, [](mpf_sdi_params_t &p) { p.mode = MPF_SDI_MODE_SPEECH; }, true, false);
  ASSERT_NE(sdi.det(), nullptr);
  // Init asks for both modes, but the configured mode wins, which is also why the detector could
  // be created without on_dtmf_input.
  sdi.Init(kBoth);
  for (int i = 0; i < 10; i++) sdi.Digit(1);
  // Fills up to frame 1000 after the 30 event frames. Had a digit started the input, the no-input
  // timer would no longer fire there.
  sdi.Silence(1000 - sdi.frame());
  EXPECT_TRUE(sdi.Of(Kind::DtmfDigit).empty());
  auto endings = sdi.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].kind, Kind::NoInput);
  EXPECT_EQ(endings[0].frame, 1000);
}

// ------------------------------------------------------------------------------------------------
// Outside calls

TEST(MpfSdiStop, NextFrameReportsTheStopAndNothingFollows) {
  {
    Sdi sdi;
    sdi.Init();
    sdi.Voice(50);
    // Samples times two gives bytes, the unit used by the statistics.
    const uint64_t delivered = sdi.Delivered().size() * 2;
    mpf_sdi_stop(sdi.det());
    // This frame reports the stop and is not stored, so the figures below still speak of 50
    // frames.
    sdi.Voice(1);
    sdi.Silence(300);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::Stop);
    EXPECT_EQ(endings[0].frame, 51);
    EXPECT_EQ(endings[0].stats.cause, MPF_SDI_COMPLETION_CAUSE_STOPPED);
    // Size covers what was delivered, while duration covers what was stored. They differ here
    // because the last, incomplete chunk is not sent after a stop.
    EXPECT_EQ(endings[0].stats.size, delivered);
    EXPECT_EQ(endings[0].stats.duration, (50 + 5) * 10u);  // stored frames + inserted silence
    EXPECT_EQ(sdi.Delivered().size() * 2, delivered);
  }
  {
    Sdi sdi;  // idle: never initialised
    mpf_sdi_stop(sdi.det());
    sdi.Voice(10);
    EXPECT_TRUE(sdi.events().empty());
  }
  {
    // After the input ended, a stop has nothing to stop.
    Sdi sdi;
    mpf_sdi_noinput_timeout_set(sdi.det(), 100);
    sdi.Init();
    // 100 ms are 10 frames, so the input ends on the last of these and the stop below reaches an
    // idle detector.
    sdi.Silence(10);
    mpf_sdi_stop(sdi.det());
    sdi.Silence(10);
    ASSERT_EQ(sdi.Endings().size(), 1u);
    EXPECT_EQ(sdi.Endings()[0].kind, Kind::NoInput);
  }
}

TEST(MpfSdiStop, ANewInputAfterAStoppedDtmfInputHasNoDigitTimers) {
  Sdi sdi;
  sdi.Init();
  sdi.Digit(1);  // inter-digit timer runs
  mpf_sdi_stop(sdi.det());
  sdi.Silence(1);
  ASSERT_EQ(sdi.Endings().size(), 1u);
  EXPECT_EQ(sdi.Endings()[0].kind, Kind::Stop);
  // A digit that starts and never ends: only the input timer could end it now.
  sdi.Init(kBoth, false);
  sdi.EventFrame(MPF_MARKER_START_OF_EVENT, 4);
  // Longer than the 500 frames a leftover inter-digit timer would need, and shorter than the 2000
  // frames of the input timer.
  sdi.Silence(1500);
  EXPECT_EQ(sdi.Of(Kind::StartOfInput).size(), 1u);
  EXPECT_EQ(sdi.Of(Kind::DtmfDigit).size(), 1u);
  EXPECT_TRUE(sdi.Endings().empty());
}

// A new input starts clean: a stop no frame has seen yet, or the previous input's result flag, is gone.
TEST(MpfSdiStop, ANewInputForgetsThePreviousInputsStopAndResultFlag) {
  {
    Sdi sdi;
    mpf_sdi_noinput_timeout_set(sdi.det(), 100);
    sdi.Init();
    sdi.Silence(5);
    mpf_sdi_stop(sdi.det());
    // No frame was processed after the stop, so the request is still pending when the new input
    // begins and Init has to discard it.
    sdi.Init();
    sdi.Silence(20);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::NoInput);
  }
  {
    Sdi sdi;
    mpf_sdi_noinput_timeout_set(sdi.det(), 100);
    sdi.Init(kBoth, true, true);
    sdi.Silence(5);
    mpf_sdi_result_flag_set(sdi.det());
    mpf_sdi_stop(sdi.det());
    sdi.Silence(1);
    ASSERT_EQ(sdi.Endings().size(), 1u);
    EXPECT_EQ(sdi.Endings()[0].kind, Kind::Stop);
    // The next input's result flag counts again: the input has started, so no no-input comes.
    sdi.Init(kBoth, true, true);
    sdi.Silence(5);
    // If the flag were still remembered as set, this call would do nothing and the no-input timer
    // would fire on frame 10. The 50 quiet frames that follow show that it took effect.
    mpf_sdi_result_flag_set(sdi.det());
    sdi.Silence(50);
    EXPECT_TRUE(sdi.Endings().empty());
  }
}

TEST(MpfSdiStartOfInput, ExternalModeWaitsForTheOutsideFlag) {
  {
    // Confirmation neither announces the input nor stops the no-input timer.
    CfgLogCapture log;
    Sdi sdi;
    mpf_sdi_speech_start_mode_set(sdi.det(), MPF_SDI_START_OF_INPUT_EXTERNAL);
    sdi.Init();
    EXPECT_EQ(CountContaining(log, "start-of-input=external <sdi-test>"), 1u);
    // More than enough voice for a confirmation, and 200 frames past the no-input timeout, which
    // keeps running because nobody outside has announced the input.
    sdi.Voice(1200);
    EXPECT_TRUE(sdi.Of(Kind::StartOfInput).empty());
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::NoInput);
    EXPECT_EQ(endings[0].frame, 1000);
  }
  {
    // The input timer cannot end the input before the speech flag; then it counts from the flag.
    CfgLogCapture log;
    Sdi sdi;
    mpf_sdi_speech_start_mode_set(sdi.det(), MPF_SDI_START_OF_INPUT_EXTERNAL);
    mpf_sdi_input_timeout_set(sdi.det(), 500);
    mpf_sdi_noinput_timeout_set(sdi.det(), 100000);
    sdi.Init();
    // Twenty times the 500 ms input timeout, without an ending while the flag is missing.
    sdi.Voice(1000);
    EXPECT_TRUE(sdi.Endings().empty());
    mpf_sdi_speech_flag_set(sdi.det());
    mpf_sdi_speech_flag_set(sdi.det());  // once only
    EXPECT_EQ(CountContaining(log, "Set Speech Input Flag <sdi-test>"), 1u);
    sdi.Voice(100);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::Speech);
    EXPECT_EQ(endings[0].stats.cause, MPF_SDI_COMPLETION_CAUSE_TIMEDOUT);
    // The flag came after frame 1000, and 500 ms are the 50 frames following it.
    EXPECT_EQ(endings[0].frame, 1050);
  }
  {
    // Internal mode ignores the speech flag.
    Sdi sdi;
    sdi.Init();
    // If internal mode accepted this, the digit that follows would find the input already started;
    // instead it is announced as usual, once and as DTMF.
    mpf_sdi_speech_flag_set(sdi.det());
    sdi.Digit(3);
    auto starts = sdi.Of(Kind::StartOfInput);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].mode, MPF_SDI_MODE_DTMF);
  }
  {
    // Speech that completes on the frame the no-input timer expires ends the input once.
    Sdi sdi;
    mpf_sdi_speech_start_mode_set(sdi.det(), MPF_SDI_START_OF_INPUT_EXTERNAL);
    // 1420 ms is frame 142, chosen to fall on the same frame as the speech completion: silence
    // starts on 42 and lasts 100 frames more. The speech must win, and no second ending may
    // follow.
    mpf_sdi_noinput_timeout_set(sdi.det(), 1420);
    sdi.Init();
    sdi.Voice(41);
    sdi.Silence(200);  // first silent frame 42, completion on 142
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::Speech);
    EXPECT_EQ(endings[0].frame, 142);
  }
}

// Interim results may keep arriving after the input ended: an idle detector stays idle.
TEST(MpfSdiOutsideCalls, LateFlagsLeaveAnIdleDetectorIdle) {
  struct Case {
    const char *what;
    std::function<void(Sdi &)> end_input;
  };
  const Case cases[] = {
      {"after no-input", [](Sdi &sdi) { sdi.Silence(1000); }},
      {"after a stop",
       [](Sdi &sdi) {
         mpf_sdi_stop(sdi.det());
         sdi.Silence(1);
       }},
      {"after DTMF",
       [](Sdi &sdi) {
         mpf_sdi_dtmf_length_set(sdi.det(), 1, 0, 0);
         sdi.Digit(4);
       }},
  };
  for (const auto &c : cases) {
    Sdi sdi;
    mpf_sdi_speech_start_mode_set(sdi.det(), MPF_SDI_START_OF_INPUT_EXTERNAL);
    // External start and interim results are both on, so each of the two late flags would act if
    // an input were still running.
    sdi.Init(kBoth, true, true);
    c.end_input(sdi);
    ASSERT_EQ(sdi.Endings().size(), 1u) << c.what;
    const size_t before = sdi.events().size();
    mpf_sdi_result_flag_set(sdi.det());
    mpf_sdi_speech_flag_set(sdi.det());
    // More frames than the default no-input and input timers need, so a detector woken up by a
    // flag would have time to show it.
    sdi.Voice(3000);
    EXPECT_EQ(sdi.events().size(), before) << c.what;
  }
}

TEST(MpfSdiOutsideCalls, ResultFlagStartsTheInputWithoutCallback) {
  // Interim results on: the result flag makes the input count as started (no no-input any more)
  // and narrows detection to speech.
  Sdi sdi;
  // Raised so that the input timer, which runs once the input counts as started, cannot end it
  // during the long silence.
  mpf_sdi_input_timeout_set(sdi.det(), 100000);
  sdi.Init(kBoth, true, true);
  sdi.Silence(500);
  mpf_sdi_result_flag_set(sdi.det());
  sdi.Digit(1);
  sdi.Silence(1000);
  // 1503 frames have passed. The no-input timer would have fired on frame 1000 and the digit would
  // have been reported, had the flag not stopped the one and ruled out the other.
  EXPECT_TRUE(sdi.events().empty());
  sdi.Voice(60);  // frames 1504-1563: confirmed on 1534, announced since the input has started
  auto starts = sdi.Of(Kind::StartOfInput);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].frame, 1534);
  // Confirmation sets the incomplete timeout again (interim results are on): 3000 ms of silence.
  sdi.Silence(400);
  auto endings = sdi.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].kind, Kind::Speech);
  EXPECT_EQ(endings[0].frame, 1564 + 300);
}

// The channel may react inside a callback: calls back into the detector neither block nor deadlock.
TEST(MpfSdiOutsideCalls, CallbacksMayCallBackIntoTheDetector) {
  Sdi sdi;
  sdi.on_event = [&sdi](const Event &e) {
    // Reacts to one kind of event only, so the calls below are made once, from inside the
    // confirmation callback.
    if (e.kind != Kind::StartOfInput) return;
    mpf_sdi_start_timers(sdi.det());
    mpf_sdi_result_flag_set(sdi.det());
    mpf_sdi_speech_flag_set(sdi.det());
    // Requested on frame 31 while that frame is still being processed, so it takes effect on the
    // following frame and not inside this callback.
    mpf_sdi_stop(sdi.det());
  };
  sdi.Init();
  sdi.Voice(40);
  auto endings = sdi.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].kind, Kind::Stop);
  EXPECT_EQ(endings[0].frame, 32);  // the frame after the confirmation
}

// ------------------------------------------------------------------------------------------------
// Errors of the voice decision

TEST(MpfSdiVad, ClassificationErrorsAreReportedAndTimersGoOn) {
  CfgLogCapture log;
  Sdi sdi;
  sdi.Init();
  sdi.Audio(kVadError, 999);
  EXPECT_TRUE(sdi.events().empty());
  // Each failed frame writes its own line; unlike the frame size warning, this one is not limited
  // to one per input.
  EXPECT_EQ(CountContaining(log, "VAD Error <sdi-test>"), 999u);
  // The timer counts frames, not classifications, so the thousandth unclassified frame still
  // brings the no-input event.
  sdi.Audio(kVadError, 1);
  ASSERT_EQ(sdi.Endings().size(), 1u);
  EXPECT_EQ(sdi.Endings()[0].kind, Kind::NoInput);
  EXPECT_EQ(sdi.Endings()[0].frame, 1000);

  // A rate the real VAD does not take: every frame unclassified, DTMF still works.
  CfgLogCapture log2;
  // The third argument keeps the real VAD in place. A frame at this rate has 11025 / 50 = 220
  // bytes.
  Sdi odd(11025, {}, false);
  odd.Init();
  odd.Audio(kVoice, 50);
  odd.Digit(2);
  // Exceeds the 500 frames of the inter-digit timer, which has to run on although none of these
  // frames can be classified.
  odd.Audio(kVoice, 600);
  EXPECT_GE(CountContaining(log2, "VAD Error <sdi-test>"), 50u);
  auto endings = odd.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].kind, Kind::DtmfInput);
  EXPECT_EQ(endings[0].digits, "2");
}

// ------------------------------------------------------------------------------------------------
// Real speech through the real VAD

std::vector<int> VadDecisions(const std::vector<int16_t> &pcm, int rate) {
  // A separate VAD instance with mode 2, the detector's default. It keeps state from frame to
  // frame, so the audio must go through it from the start and in order to give the same answers.
  VadInst *vad = WebRtcVad_Create();
  EXPECT_EQ(WebRtcVad_Init(vad), 0);
  EXPECT_EQ(WebRtcVad_set_mode(vad, 2), 0);
  const size_t n = static_cast<size_t>(rate / 100);
  std::vector<int> out;
  // Anything but a positive answer becomes 0, so an error would count as silence here. Samples
  // that do not fill a last frame are left out.
  for (size_t i = 0; i + n <= pcm.size(); i += n) out.push_back(WebRtcVad_Process(vad, rate, &pcm[i], n) > 0);
  WebRtcVad_Free(vad);
  return out;
}

std::vector<int16_t> Frames(const std::vector<int16_t> &pcm, size_t first, size_t end, int rate) {
  const size_t n = static_cast<size_t>(rate / 100);
  return std::vector<int16_t>(pcm.begin() + static_cast<long>(first * n),
                              pcm.begin() + static_cast<long>(end * n));
}

class MpfSdiRealSpeech : public ::testing::TestWithParam<int> {};

// Works out the expected frames from the VAD's own answers and the timeouts, then compares them
// with the detector, so the test does not depend on the exact sound of the synthesised speech.
TEST_P(MpfSdiRealSpeech, ConfirmedAndCompletedWhereTheVadSaysAndDeliveredVerbatim) {
  const int rate = GetParam();
  std::string error;
  orv_test::SpeechAudioOptions options;
  options.leading_silence_ms = 1000;
  options.trailing_silence_ms = 1500;
  const auto pcm = orv_test::SpeechAudio("Please transfer five hundred dollars to my savings account.", rate,
                                         options, &error);
  ASSERT_FALSE(pcm.empty()) << error;
  const size_t n = static_cast<size_t>(rate / 100);
  const size_t frames = pcm.size() / n;
  ASSERT_GT(frames, 300u);

  // Where the parameters (31 voice frames; 101 silent frames) put the start and the end.
  const auto voice = VadDecisions(pcm, rate);
  size_t confirm = 0, run = 0;
  // Stops at the first run of 31 voice frames. A non-voice answer sets the run back to zero, as it
  // does in the detector.
  for (size_t i = 0; i < frames && !confirm; i++) {
    run = voice[i] ? run + 1 : 0;
    if (run == 31) confirm = i;
  }
  ASSERT_GT(confirm, 100u) << "the leading second is digital silence";
  // confirm is the index of the 31st voice frame, so the first one lies 30 before it.
  const size_t input_start = confirm - 30;
  size_t complete = 0, first_silent = 0;
  run = 0;
  for (size_t i = confirm + 1; i < frames && !complete; i++) {
    if (voice[i]) {
      run = 0;
      continue;
    }
    // The post-increment makes this true for the first frame of each quiet run, so first_silent
    // always belongs to the run being counted.
    if (run++ == 0) first_silent = i;
    // The first silent frame counts as 0 ms, so 1000 ms are reached on the 101st.
    if (run == 101) complete = i;
  }
  ASSERT_NE(complete, 0u);
  // Makes sure enough audio follows the first silent frame for the 100 further frames needed to
  // complete the input.
  ASSERT_LT(first_silent, frames - 140) << "the speech ends before the trailing silence";

  Sdi sdi(rate, {}, false);
  sdi.Init();
  for (size_t i = 0; i < frames; i++) {
    std::vector<int16_t> frame(pcm.begin() + static_cast<long>(i * n),
                               pcm.begin() + static_cast<long>((i + 1) * n));
    sdi.Process(MEDIA_FRAME_TYPE_AUDIO, MPF_MARKER_NONE, 0, frame.data(), n * 2);
  }
  auto starts = sdi.Of(Kind::StartOfInput);
  ASSERT_EQ(starts.size(), 1u);
  // Indexes start at 0 and frame numbers at 1, hence the added one.
  EXPECT_EQ(starts[0].frame, static_cast<int>(confirm + 1));
  auto endings = sdi.Endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].kind, Kind::Speech);
  EXPECT_EQ(endings[0].frame, static_cast<int>(complete + 1));
  EXPECT_EQ(endings[0].stats.cause, MPF_SDI_COMPLETION_CAUSE_SUCCESS);

  // 50 ms before the first voice frame, up to 1000 ms after the first silent one.
  const size_t end = first_silent + 100;
  EXPECT_EQ(sdi.Delivered(), Frames(pcm, input_start - 5, end, rate));
  EXPECT_EQ(endings[0].stats.duration, (end - (input_start - 5)) * 10);
  EXPECT_EQ(endings[0].stats.size, (end - (input_start - 5)) * n * 2);
}

TEST_P(MpfSdiRealSpeech, SilenceGivesNoInputAndADigitBeatsTheSpeech) {
  const int rate = GetParam();
  const size_t n = static_cast<size_t>(rate / 100);
  {
    Sdi sdi(rate, {}, false);
    sdi.Init();
    std::vector<int16_t> zeros(n, 0);
    // 100 frames more than the no-input timer needs, to see that nothing follows it.
    for (int i = 0; i < 1100; i++)
      sdi.Process(MEDIA_FRAME_TYPE_AUDIO, MPF_MARKER_NONE, 0, zeros.data(), n * 2);
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::NoInput);
    EXPECT_EQ(endings[0].frame, 1000);
  }
  {
    std::string error;
    orv_test::SpeechAudioOptions options;
    options.leading_silence_ms = 200;
    const auto pcm = orv_test::SpeechAudio("one two three four five six", rate, options, &error);
    ASSERT_FALSE(pcm.empty()) << error;
    Sdi sdi(rate, {}, false);
    mpf_sdi_dtmf_term_char_set(sdi.det(), '#');
    sdi.Init();
    for (size_t i = 0; (i + 1) * n <= pcm.size(); i++) {
      std::vector<int16_t> frame(pcm.begin() + static_cast<long>(i * n),
                                 pcm.begin() + static_cast<long>((i + 1) * n));
      // Digit 5 then '#', riding on the audio frames of the leading silence.
      int type = MEDIA_FRAME_TYPE_AUDIO, marker = MPF_MARKER_NONE, id = 0;
      // The two digits ride on indexes 5 and 10, inside the 20 frames of leading silence and so
      // ahead of any speech. There is no end marker; the start marker of '#' alone ends the input,
      // on frame 11.
      if (i == 5 || i == 10) {
        // The type is a set of bits, so one frame can carry audio and an event at once.
        type |= MEDIA_FRAME_TYPE_EVENT;
        marker = MPF_MARKER_START_OF_EVENT;
        id = i == 5 ? 5 : 11;
      }
      sdi.Process(type, marker, id, frame.data(), n * 2);
    }
    auto endings = sdi.Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].kind, Kind::DtmfInput);
    EXPECT_EQ(endings[0].digits, "5");
    EXPECT_EQ(endings[0].frame, 11);
    EXPECT_TRUE(sdi.Of(Kind::Speech).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, MpfSdiRealSpeech, ::testing::Values(8000, 16000));

// ------------------------------------------------------------------------------------------------
// The channel's thread against the media thread

struct RaceCounts {
  std::atomic<int> endings{0};
  std::atomic<int> stops{0};
  std::atomic<int> bad{0};
};

TEST(MpfSdiConcurrency, ChannelCallsRaceFrameProcessing) {
  std::string error;
  const auto pcm = orv_test::SpeechAudio("Seven eight nine, call me back tomorrow.", 8000, {}, &error);
  ASSERT_FALSE(pcm.empty()) << error;

  apr_initialize();
  apr_pool_t *pool;
  apr_pool_create(&pool, nullptr);
  // Static so that lambdas without captures can reach it; one that captured would not convert to a
  // C callback pointer. The counters are set to zero by hand because a repeated run finds the old
  // values.
  static RaceCounts counts;
  counts.endings = 0;
  counts.stops = 0;
  counts.bad = 0;
  mpf_sdi_event_handlers_t h;
  mpf_sdi_event_handlers_init(&h);
  h.on_noinput = [](mpf_sdi_detector_t *) -> apt_bool_t {
    counts.endings++;
    return TRUE;
  };
  h.on_stop = [](mpf_sdi_detector_t *, const mpf_sdi_stats_t *s) -> apt_bool_t {
    counts.endings++;
    counts.stops++;
    // A stop must carry statistics with the cause STOPPED, even when it races with other endings.
    if (!s || s->cause != MPF_SDI_COMPLETION_CAUSE_STOPPED) counts.bad++;
    return TRUE;
  };
  h.on_start_of_input = [](mpf_sdi_detector_t *, mpf_sdi_mode_e) -> apt_bool_t { return TRUE; };
  h.on_speech_input = [](mpf_sdi_detector_t *, const void *data, uint64_t size, mpf_sdi_state_e state,
                         const mpf_sdi_stats_t *s) -> apt_bool_t {
    // Chunks must be whole 160-byte frames, data may be null only for an empty chunk, and
    // statistics must come exactly with the COMPLETE state.
    if (size % 160 != 0 || (size && !data) || (s != nullptr) != (state == MPF_SDI_STATE_COMPLETE))
      counts.bad++;
    if (state == MPF_SDI_STATE_COMPLETE) counts.endings++;
    return TRUE;
  };
  h.on_dtmf_input = [](mpf_sdi_detector_t *, const char *digits, apr_size_t count, apt_bool_t,
                       mpf_sdi_state_e, const mpf_sdi_stats_t *) -> apt_bool_t {
    // The count and the terminated string must agree even if an init lands between two digits.
    if (std::strlen(digits) != count) counts.bad++;
    counts.endings++;
    return TRUE;
  };
  int obj = 0;
  mpf_sdi_params_t params;
  mpf_sdi_params_init(&params);
  // 15 frames, short enough for inputs to end by themselves during the few frames each one gets.
  params.noinput_timeout = 150;
  params.speech_complete_timeout = 200;
  mpf_sdi_detector_t *d = mpf_sdi_detector_create("race", &h, &obj, &params, pool);
  ASSERT_NE(d, nullptr);

  const int kInputs = 300;
  std::atomic<int> processed{0};
  std::atomic<bool> done{false};
  int inits = 0, stops = 0;
  // The one thread that processes frames. It runs without pause, so the calls of the other thread
  // land at arbitrary points within a frame.
  std::thread media([&] {
    const size_t n = 80;
    size_t i = 0;
    int frame_no = 0;
    while (!done) {
      std::vector<int16_t> frame(n);
      // The index wraps at the end of the recording, so the speech repeats for as long as the test
      // needs it.
      for (size_t k = 0; k < n; k++) frame[k] = pcm[(i + k) % pcm.size()];
      i = (i + n) % pcm.size();
      mpf_frame_t f;
      std::memset(&f, 0, sizeof(f));
      f.type = MEDIA_FRAME_TYPE_AUDIO;
      // Every 37th frame also carries an event for digit 3: a start on odd numbers such as 37, an
      // end on even ones such as 74.
      if (++frame_no % 37 == 0) {
        f.type |= MEDIA_FRAME_TYPE_EVENT;
        f.marker = frame_no % 2 ? MPF_MARKER_START_OF_EVENT : MPF_MARKER_END_OF_EVENT;
        f.event_frame.event_id = 3;
      }
      f.codec_frame.buffer = frame.data();
      f.codec_frame.size = n * 2;
      mpf_sdi_process(d, &f);
      processed++;
    }
  });
  // The remainders vary start mode, timeout, maximum length, VAD mode, input mode and interim
  // results independently, so the 300 inputs meet many different combinations.
  for (int input = 0; input < kInputs; input++) {
    mpf_sdi_speech_start_mode_set(
        d, input % 5 == 0 ? MPF_SDI_START_OF_INPUT_EXTERNAL : MPF_SDI_START_OF_INPUT_INTERNAL);
    // Runs from 100 to 160 ms, so the detector's geometry may change while the media thread keeps
    // going.
    mpf_sdi_speech_complete_timeout_set(d, static_cast<uint64_t>(100 + 10 * (input % 7)));
    mpf_sdi_dtmf_length_set(d, 0, 0, static_cast<uint64_t>(input % 3));
    mpf_sdi_vad_mode_set(d, input % 4);
    // Called while frames are being processed and often before the previous input has ended; this
    // replacement is the main race under test.
    mpf_sdi_init(d, static_cast<mpf_sdi_mode_e>(1 + input % 3), 8000, input % 2, input % 4 == 1);
    inits++;
    // The wait below lets 5 to 15 more frames through, so the flags and the stop arrive at
    // different stages of an input.
    const int start = processed;
    while (processed < start + 5 + input % 11) std::this_thread::yield();
    mpf_sdi_start_timers(d);
    mpf_sdi_result_flag_set(d);
    mpf_sdi_speech_flag_set(d);
    if (input % 3 == 0) {
      mpf_sdi_stop(d);
      stops++;
    }
    // Lets three more frames through, so that a requested stop is seen before the next Init, which
    // would drop it.
    const int later = processed;
    while (processed < later + 3) std::this_thread::yield();
  }
  // The media thread must have ended before the detector is destroyed, since it uses the pointer
  // until it leaves its loop.
  done = true;
  media.join();
  mpf_sdi_destroy(d);
  apr_pool_destroy(pool);
  apr_terminate();

  EXPECT_EQ(counts.bad.load(), 0);
  // Every input ends at most once; with these short timers most of them do end.
  EXPECT_LE(counts.endings.load(), inits);
  EXPECT_GT(counts.endings.load(), kInputs / 3);
  // A stop may find its input already ended and is then not reported, so there can be fewer
  // reports than requests but never more.
  EXPECT_LE(counts.stops.load(), stops);
}

}  // namespace
