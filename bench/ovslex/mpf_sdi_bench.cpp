// The media thread's budget: mpf_sdi_process per 10 ms frame during speech, beside a bare
// WebRtcVad_Process loop over the same audio, in one run. Each reports allocs_per_frame, the heap
// allocations made inside the timed loop (the detector must make none after mpf_sdi_init).
#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../tests/support/SpeechAudio.h"
#include "OvsLexStubV2.h"
#include "mpf_sdi_detector.h"
#include "orvaneserver/apt_log.h"
#include "webrtc_vad.h"

extern "C" {

// Counting wrappers over glibc's allocator: every malloc family call in the process passes here.
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's own names for its allocator
void *__libc_malloc(size_t size);
// glibc's headers do not declare these entry points, so they are declared by hand. The wrappers
// below forward to them because calling malloc from inside malloc would recurse without end.
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
// NOLINTEND(bugprone-reserved-identifier)
}

namespace {
// Both atomics are constant-initialized, so the wrappers can read them even when malloc runs
// before the static constructors. Relaxed order is enough, since neither value guards other data.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" void *malloc(size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// A realloc counts as one allocation even when the block grows in place or shrinks.
extern "C" void *realloc(void *ptr, size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
// Frees are not counted, but the function is replaced as well so that allocation and release stay
// paired on the same allocator.
extern "C" void free(void *ptr) {
  __libc_free(ptr);
}

namespace {

// Speech frames of one utterance, without the silence around it.
struct Speech {
  int rate = 0;
  size_t samples_per_frame = 0;
  std::vector<std::vector<int16_t>> frames;
};

// Builds the frames on the first call for a rate and returns the same static object afterwards, so
// references and sample pointers stay valid for the rest of the process. 8000 uses slot 0 and
// every other rate slot 1, so only one rate besides 8000 can be used. On failure the frames stay
// empty: callers test for that, and the next call tries again.
const Speech &SpeechAt(int rate) {
  static Speech cache[2];
  Speech &s = cache[rate == 8000 ? 0 : 1];
  if (s.frames.empty()) {
    std::string error;
    const auto pcm = orv_test::SpeechAudio(
        "Please transfer five hundred dollars from checking to my savings account.", rate, {}, &error);
    if (pcm.empty()) {
      std::fprintf(stderr, "speech audio: %s\n", error.c_str());
      return s;
    }
    s.rate = rate;
    // 10 ms of samples: 80 at 8000 Hz, 160 at 16000 Hz.
    s.samples_per_frame = static_cast<size_t>(rate / 100);
    // Only whole frames are kept. With 1000 samples at 16000 Hz this gives 6 frames of 160 and
    // drops the last 40 samples.
    for (size_t i = 0; (i + 1) * s.samples_per_frame <= pcm.size(); i++) {
      s.frames.emplace_back(pcm.begin() + static_cast<long>(i * s.samples_per_frame),
                            pcm.begin() + static_cast<long>((i + 1) * s.samples_per_frame));
    }
  }
  return s;
}

// The counter must see a plain malloc, or allocs_per_frame would be 0 for the wrong reason.
bool AllocationCounterWorks() {
  g_allocations = 0;
  g_counting = true;
  void *p = std::malloc(64);
  // Keeps the pointer observable, or the compiler could remove the malloc and free pair and the
  // check would fail.
  benchmark::DoNotOptimize(p);
  g_counting = false;
  std::free(p);
  // Leaves the count at 1 on success, so a caller has to reset it before its own measurement.
  return g_allocations.load() == 1;
}

// The library may call a benchmark function several times in one process, so a logger that already
// exists is kept.
void QuietLog() {
  // The host's logger at INFO: the detector's DEBUG lines are filtered, as in production.
  if (!apt_log_instance_get()) apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_INFO, nullptr);
}

// The baseline: the detector's frames through the bare VAD, with creation and setup kept outside
// the counted section.
void BM_WebRtcVadProcess(benchmark::State &state) {
  const Speech &speech = SpeechAt(static_cast<int>(state.range(0)));
  if (speech.frames.empty()) {
    state.SkipWithError("no speech audio");
    return;
  }
  VadInst *vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  WebRtcVad_set_mode(vad, 2);
  size_t i = 0;
  int voiced = 0;
  g_allocations = 0;
  g_counting = true;
  for (auto _ : state) {
    const auto &frame = speech.frames[i];
    // The result is 1 for voice and 0 for none. Summing it, and passing the sum to DoNotOptimize
    // later, keeps the calls from being dropped as unused.
    voiced += WebRtcVad_Process(vad, speech.rate, frame.data(), speech.samples_per_frame);
    if (++i == speech.frames.size()) i = 0;
  }
  // Counting stops before the results are stored, because adding an entry to state.counters
  // allocates.
  g_counting = false;
  benchmark::DoNotOptimize(voiced);
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(g_allocations.load()) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  WebRtcVad_Free(vad);
}

// What the detector's callbacks record. A nonzero endings means that the input did not stay open,
// and the benchmarks then reject the run.
struct Sink {
  uint64_t bytes = 0;
  uint64_t endings = 0;
};

apt_bool_t OnNoInput(mpf_sdi_detector_t *d) {
  static_cast<Sink *>(mpf_sdi_obj_get(d))->endings++;
  return TRUE;
}
apt_bool_t OnStop(mpf_sdi_detector_t *d, const mpf_sdi_stats_t *) {
  static_cast<Sink *>(mpf_sdi_obj_get(d))->endings++;
  return TRUE;
}
// Start of input is expected here and is not an ending, so nothing is counted.
apt_bool_t OnStart(mpf_sdi_detector_t *, mpf_sdi_mode_e) {
  return TRUE;
}
apt_bool_t OnSpeech(mpf_sdi_detector_t *d, const void *data, uint64_t size, mpf_sdi_state_e state,
                    const mpf_sdi_stats_t *) {
  Sink *sink = static_cast<Sink *>(mpf_sdi_obj_get(d));
  benchmark::DoNotOptimize(data);
  sink->bytes += size;
  // Data delivered in any other state only adds to bytes; the input is still open then.
  if (state == MPF_SDI_STATE_COMPLETE) sink->endings++;
  return TRUE;
}
apt_bool_t OnDtmf(mpf_sdi_detector_t *d, const char *, apr_size_t, apt_bool_t, mpf_sdi_state_e,
                  const mpf_sdi_stats_t *) {
  static_cast<Sink *>(mpf_sdi_obj_get(d))->endings++;
  return TRUE;
}

// A detector held in one endless speech input: no timer ends it, pauses do not complete it.
class SpeechDetector {
 public:
  // Sets up the detector and feeds it the whole utterance once. The frames borrow the samples of
  // the given Speech instead of copying them, so it must outlive this object; the static cache in
  // SpeechAt ensures that.
  explicit SpeechDetector(const Speech &speech) {
    QuietLog();
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    mpf_sdi_event_handlers_t handlers;
    mpf_sdi_event_handlers_init(&handlers);
    handlers.on_noinput = OnNoInput;
    handlers.on_stop = OnStop;
    handlers.on_start_of_input = OnStart;
    handlers.on_speech_input = OnSpeech;
    handlers.on_dtmf_input = OnDtmf;
    d_ = mpf_sdi_detector_create("bench", &handlers, &sink_, nullptr, pool_);
    // The pauses within the utterance, and the seam where the last frame is followed by the first
    // again, must stay shorter than this timeout, or the input would complete in mid-run.
    mpf_sdi_speech_complete_timeout_set(d_, 30000);
    mpf_sdi_input_timeout_set(d_, UINT64_MAX);
    mpf_sdi_init(d_, MPF_SDI_MODE_SPEECH, static_cast<apr_uint16_t>(speech.rate), FALSE, FALSE);
    frames_.resize(speech.frames.size());
    for (size_t i = 0; i < frames_.size(); i++) {
      std::memset(&frames_[i], 0, sizeof(mpf_frame_t));
      frames_[i].type = MEDIA_FRAME_TYPE_AUDIO;
      frames_[i].codec_frame.buffer = const_cast<int16_t *>(speech.frames[i].data());
      // The size is in bytes, two per sample: 160 samples make 320.
      frames_[i].codec_frame.size = speech.samples_per_frame * 2;
    }
    // Past the start-of-speech probation before anything is measured.
    for (const auto &f : frames_) mpf_sdi_process(d_, &f);
  }
  // The detector was created from the pool, so it goes first. apr_terminate balances the
  // constructor's apr_initialize.
  ~SpeechDetector() {
    mpf_sdi_destroy(d_);
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  // A copy would destroy the same detector and pool twice, and the detector would still point to
  // the first object's sink_.
  SpeechDetector(const SpeechDetector &) = delete;
  SpeechDetector &operator=(const SpeechDetector &) = delete;

  // The index is not checked; callers wrap it at the number of speech frames.
  void Process(size_t i) { mpf_sdi_process(d_, &frames_[i]); }
  uint64_t endings() const { return sink_.endings; }

 private:
  apr_pool_t *pool_ = nullptr;
  mpf_sdi_detector_t *d_ = nullptr;
  Sink sink_;
  std::vector<mpf_frame_t> frames_;
};

void BM_MpfSdiProcess(benchmark::State &state) {
  const Speech &speech = SpeechAt(static_cast<int>(state.range(0)));
  if (speech.frames.empty()) {
    state.SkipWithError("no speech audio");
    return;
  }
  if (!AllocationCounterWorks()) {
    state.SkipWithError("allocation counter not in effect");
    return;
  }
  // Construction allocates, so it comes before the counter is reset and switched on.
  SpeechDetector detector(speech);
  size_t i = 0;
  g_allocations = 0;
  g_counting = true;
  for (auto _ : state) {
    detector.Process(i);
    if (++i == speech.frames.size()) i = 0;
  }
  g_counting = false;
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(g_allocations.load()) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  // Once the input has ended, the timings no longer describe a detector at work on speech, so the
  // run is reported as an error.
  if (detector.endings() != 0) state.SkipWithError("the input ended during the run");
}

// Both loops in alternating blocks of the same frames, so that a change of load on the machine
// hits both alike; reports the ratio the media thread's budget is judged by.
void BM_MpfSdiOverVad(benchmark::State &state) {
  const Speech &speech = SpeechAt(static_cast<int>(state.range(0)));
  if (speech.frames.empty()) {
    state.SkipWithError("no speech audio");
    return;
  }
  SpeechDetector detector(speech);
  VadInst *vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  WebRtcVad_set_mode(vad, 2);
  // 50 frames are 500 ms of audio per side. Reading the clock around a block, not around each
  // frame, spreads its cost over 50 calls.
  const size_t block = 50;
  size_t i = 0;
  int voiced = 0;
  std::chrono::nanoseconds sdi_time{0}, vad_time{0};
  for (auto _ : state) {
    // Both loops start from the same index, so they see the same frames. With 120 frames and first
    // at 100, each takes 100 to 119 and then 0 to 29, and the next iteration starts at 30.
    const size_t first = i;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < block; k++) detector.Process((first + k) % speech.frames.size());
    auto t1 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < block; k++) {
      const auto &frame = speech.frames[(first + k) % speech.frames.size()];
      voiced += WebRtcVad_Process(vad, speech.rate, frame.data(), speech.samples_per_frame);
    }
    auto t2 = std::chrono::steady_clock::now();
    sdi_time += t1 - t0;
    vad_time += t2 - t1;
    i = (first + block) % speech.frames.size();
  }
  benchmark::DoNotOptimize(voiced);
  // One iteration covers a block on each side, so 1000 iterations are 50000 frames for each. The
  // library's own time per iteration includes both loops; the separate costs are in the counters.
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.counters["sdi_ns_per_frame"] = benchmark::Counter(static_cast<double>(sdi_time.count()) / frames);
  state.counters["vad_ns_per_frame"] = benchmark::Counter(static_cast<double>(vad_time.count()) / frames);
  state.counters["ratio"] =
      benchmark::Counter(static_cast<double>(sdi_time.count()) / static_cast<double>(vad_time.count()));
  WebRtcVad_Free(vad);
  if (detector.endings() != 0) state.SkipWithError("the input ended during the run");
}

// The 16 kHz -> 8 kHz conversion a conversation applies to a 16 kHz call's audio on the worker, beside the
// detector's cost for the same frames, in alternating blocks like the loop above.
void BM_ResamplerOverSdi(benchmark::State &state) {
  const Speech &speech = SpeechAt(16000);
  if (speech.frames.empty()) {
    state.SkipWithError("no speech audio");
    return;
  }
  SpeechDetector detector(speech);
  LEX::APIV2::AudioRateConverter converter;
  // Configured once before the loop, so setup is not part of the measured time.
  if (!converter.Configure(16000, 8000)) {
    state.SkipWithError("no resampler");
    return;
  }
  const size_t block = 50;
  size_t i = 0;
  size_t produced = 0;
  std::chrono::nanoseconds sdi_time{0}, resample_time{0};
  for (auto _ : state) {
    const size_t first = i;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < block; k++) detector.Process((first + k) % speech.frames.size());
    auto t1 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < block; k++) {
      const auto &frame = speech.frames[(first + k) % speech.frames.size()];
      produced += converter.Convert(reinterpret_cast<const uint8_t *>(frame.data()), frame.size() * 2).size();
    }
    auto t2 = std::chrono::steady_clock::now();
    sdi_time += t1 - t0;
    resample_time += t2 - t1;
    i = (first + block) % speech.frames.size();
  }
  benchmark::DoNotOptimize(produced);
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.counters["sdi_ns_per_frame"] = benchmark::Counter(static_cast<double>(sdi_time.count()) / frames);
  state.counters["resample_ns_per_frame"] =
      benchmark::Counter(static_cast<double>(resample_time.count()) / frames);
  // Here the detector is the divisor, unlike in the loop above: 0.5 means that the conversion
  // costs half as much as detection.
  state.counters["ratio"] =
      benchmark::Counter(static_cast<double>(resample_time.count()) / static_cast<double>(sdi_time.count()));
  if (detector.endings() != 0) state.SkipWithError("the input ended during the run");
}

// Halving a conversation's 80 ms chunks of 16 kHz speech with eight-wide registers beside the four-wide
// path, in alternating blocks; both give the same samples.
void BM_HalvingWideOverFourWide(benchmark::State &state) {
  const Speech &speech = SpeechAt(16000);
  LEX::APIV2::AudioRateConverter wide, narrow;
  if (speech.frames.empty() || !wide.Configure(16000, 8000, true) || !narrow.Configure(16000, 8000, false)) {
    state.SkipWithError("no speech audio or no resampler");
    return;
  }
  // Configure can succeed without the eight-wide path even when it was asked for, and the loop
  // would then compare the four-wide path with itself.
  if (!wide.IsWide()) {
    state.SkipWithError("no eight-wide registers on this processor");
    return;
  }
  std::vector<int16_t> chunk;
  // 8 frames of 160 samples give 1280 samples, or 2560 bytes. The modulo repeats frames if the
  // utterance has fewer than 8.
  for (size_t k = 0; k < 8; k++) {
    const auto &frame = speech.frames[k % speech.frames.size()];
    chunk.insert(chunk.end(), frame.begin(), frame.end());
  }
  // Taken only after the chunk is complete, since a growing vector may move its samples.
  const auto *bytes = reinterpret_cast<const uint8_t *>(chunk.data());
  const size_t block = 25;
  size_t produced = 0;
  std::chrono::nanoseconds wide_time{0}, narrow_time{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Each side converts the same chunk 25 times per iteration, which is 2 s of audio.
    for (size_t k = 0; k < block; k++) produced += wide.Convert(bytes, chunk.size() * 2).size();
    auto t1 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < block; k++) produced += narrow.Convert(bytes, chunk.size() * 2).size();
    auto t2 = std::chrono::steady_clock::now();
    wide_time += t1 - t0;
    narrow_time += t2 - t1;
  }
  benchmark::DoNotOptimize(produced);
  const double chunks = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.counters["wide_ns_per_chunk"] = benchmark::Counter(static_cast<double>(wide_time.count()) / chunks);
  state.counters["four_wide_ns_per_chunk"] =
      benchmark::Counter(static_cast<double>(narrow_time.count()) / chunks);
  // Four-wide time over wide time: 600 ns against 400 ns gives 1.5, and a value above 1 means that
  // the wide path is faster.
  state.counters["speedup"] =
      benchmark::Counter(static_cast<double>(narrow_time.count()) / static_cast<double>(wide_time.count()));
}

// On a shared machine the fastest repetition is the steadiest figure to compare the two by.
double Fastest(const std::vector<double> &v) {
  // min_element returns the end iterator for an empty vector, which must not be dereferenced.
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Arg supplies the sample rate that the function reads with state.range(0). The "min" statistic is
// reported only when the benchmark runs with repetitions.
BENCHMARK(BM_WebRtcVadProcess)->Arg(8000)->Arg(16000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_MpfSdiProcess)->Arg(8000)->Arg(16000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_MpfSdiOverVad)->Arg(8000)->Arg(16000)->ComputeStatistics("min", Fastest);
// No Arg here or below: both functions fix their input at 16000 Hz.
BENCHMARK(BM_ResamplerOverSdi)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_HalvingWideOverFourWide)->ComputeStatistics("min", Fastest);

}  // namespace
