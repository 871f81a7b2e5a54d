/*
 * Turns an audio file into 16-bit mono samples at the session's rate and plays them as a frame
 * source. Loading goes through floats: libsndfile decodes, the channels are averaged, soxr
 * resamples when the rates differ, and the result is rounded back to 16 bits. The source plays
 * from its own copy of the samples in the pool, and once these are used up it hands each read on
 * to a nested script source that makes the DTMF digits.
 */
#include "host_audio.h"

#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "orvaneserver/mpf_codec.h"

namespace ovslex_host {

namespace {

// Used both for the digit script and for the duration sum, so that the two agree.
constexpr int kDigitMs = 100;

// The suffix must be given in lower case, because only the text is lowered: "A.RAW" matches
// ".raw".
bool EndsWith(const std::string &text, const char *suffix) {
  size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

// Full scale 1.0 becomes 32768, one more than 16 bits hold, so the clamp brings it to 32767 before
// the cast.
int16_t ToSample(float v) {
  float scaled = std::nearbyint(v * 32768.0f);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Lives in pool memory, where no destructor runs, so it holds plain pointers.
struct ClipSource {
  const int16_t *samples;
  size_t count;
  size_t pos;
  orv_frame_source_t *digits;  // NULL without DTMF
};

// Gives one frame per call and fills up a short last one with zeros: at 80 samples a frame, a clip
// of 200 goes out as 80, 80, then 40 and 40 zeros. With clip and digits used up it returns FALSE
// and leaves the frame alone.
apt_bool_t ClipRead(orv_frame_source_t *source, mpf_frame_t *frame) {
  ClipSource *clip = static_cast<ClipSource *>(source->obj);
  if (clip->pos < clip->count) {
    size_t per_frame = source->frame_size / 2;
    size_t n = std::min(per_frame, clip->count - clip->pos);
    std::memcpy(frame->codec_frame.buffer, clip->samples + clip->pos, n * 2);
    if (n < per_frame)
      std::memset(static_cast<char *>(frame->codec_frame.buffer) + n * 2, 0, (per_frame - n) * 2);
    clip->pos += n;
    // Without digits the source is done with the very frame that holds the last sample; with
    // digits, done waits for the nested source.
    if (clip->pos >= clip->count && !clip->digits) source->done = TRUE;
    return TRUE;
  }
  if (clip->digits && !clip->digits->done) {
    orv_frame_source_read(clip->digits, frame);
    if (clip->digits->done) source->done = TRUE;
    return TRUE;
  }
  return FALSE;
}

// Only the nested source needs destroying; the record and the samples go with the pool.
void ClipDestroy(orv_frame_source_t *source) {
  ClipSource *clip = static_cast<ClipSource *>(source->obj);
  if (clip->digits) orv_frame_source_destroy(clip->digits);
}

const orv_frame_source_vtable_t kClipVtable = {ClipRead, ClipDestroy};

}  // namespace

bool AudioPathLooksRaw(const std::string &path) {
  return EndsWith(path, ".raw") || EndsWith(path, ".pcm") || EndsWith(path, ".sln") || EndsWith(path, ".s16");
}

bool AudioClipLoad(const std::string &path, int raw_rate, int rate, AudioClip *clip, std::string *error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot read audio file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "cannot read audio file " + path + ": it is a directory";
    return false;
  }
  if (raw_rate <= 0 && AudioPathLooksRaw(path)) {
    *error = "audio file " + path + " has no header: give its rate with --raw-rate HZ";
    return false;
  }
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  // A given rate overrides whatever header the file has: its bytes are then read as plain samples.
  if (raw_rate > 0) {
    info.samplerate = raw_rate;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
  }
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    *error = "unsupported audio file " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // The max keeps a negative count from turning into a huge size.
  std::vector<float> frames(static_cast<size_t>(std::max<sf_count_t>(info.frames, 0)) *
                            static_cast<size_t>(std::max(info.channels, 0)));
  sf_count_t got = frames.empty() ? 0 : sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  if (got <= 0) {
    *error = "no audio in " + path;
    return false;
  }
  // Sized by the frames really read, which can be fewer than the header promised.
  std::vector<float> mono(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; i++) {
    float sum = 0.0f;
    for (int c = 0; c < info.channels; c++) sum += frames[static_cast<size_t>(i * info.channels + c)];
    // The average keeps the range of one channel: 0.5 and 1.0 give 0.75.
    mono[static_cast<size_t>(i)] = sum / static_cast<float>(info.channels);
  }
  clip->rate = rate;
  clip->source_rate = info.samplerate;
  clip->source_channels = info.channels;
  // The clip is already changed here, so a failed conversion below leaves it with the new rates
  // and no samples.
  clip->samples.clear();
  if (info.samplerate == rate) {
    clip->samples.reserve(mono.size());
    for (float v : mono) clip->samples.push_back(ToSample(v));
    return true;
  }
  // Room for the rounded-up length and 16 spare: 1000 samples from 44100 to 8000 Hz get 182 + 16 =
  // 198. Only the samples soxr reports as done are kept.
  size_t out_len =
      static_cast<size_t>(std::ceil(static_cast<double>(mono.size()) * rate / info.samplerate)) + 16;
  std::vector<float> out(out_len);
  size_t done = 0;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t fault = soxr_oneshot(info.samplerate, rate, 1, mono.data(), mono.size(), nullptr, out.data(),
                                    out.size(), &done, nullptr, &quality, nullptr);
  if (fault) {
    *error = "cannot convert " + path + " from " + std::to_string(info.samplerate) + " Hz: " + fault;
    return false;
  }
  clip->samples.reserve(done);
  for (size_t i = 0; i < done; i++) clip->samples.push_back(ToSample(out[i]));
  return true;
}

orv_frame_source_t *AudioSourceCreate(const AudioClip &clip, int rate, const std::string &dtmf,
                                      apr_pool_t *pool) {
  orv_frame_source_t *digits = nullptr;
  if (!dtmf.empty()) {
    // Checked before the script is built, where the digits stand between colons.
    for (char c : dtmf) {
      if (mpf_dtmf_char_to_event_id(c) < 0) return nullptr;
    }
    std::string script = "dtmf:" + dtmf + ":" + std::to_string(kDigitMs);
    digits = orv_script_source_create(script.c_str(), static_cast<apr_uint16_t>(rate), pool);
    if (!digits) return nullptr;
  }
  // The zeroed record of an empty clip has count 0, so the first read goes straight to the digits.
  ClipSource *obj = static_cast<ClipSource *>(apr_pcalloc(pool, sizeof(ClipSource)));
  if (!clip.samples.empty()) {
    int16_t *copy = static_cast<int16_t *>(apr_palloc(pool, clip.samples.size() * 2));
    std::memcpy(copy, clip.samples.data(), clip.samples.size() * 2);
    obj->samples = copy;
    obj->count = clip.samples.size();
  }
  obj->digits = digits;
  orv_frame_source_t *source =
      static_cast<orv_frame_source_t *>(apr_pcalloc(pool, sizeof(orv_frame_source_t)));
  source->vtable = &kClipVtable;
  source->obj = obj;
  source->sampling_rate = static_cast<apr_uint16_t>(rate);
  source->frame_size = mpf_codec_linear_frame_size_calculate(static_cast<apr_uint16_t>(rate), 10);
  return source;
}

// Rounds a started millisecond up: 81 samples at 8000 Hz are 11 ms, and the digits "12" add 400
// ms, 411 in all. A rate of 0 or less counts the clip as nothing.
long AudioSourceDurationMs(const AudioClip &clip, int rate, const std::string &dtmf) {
  long ms = rate > 0 ? static_cast<long>((clip.samples.size() * 1000 + static_cast<size_t>(rate) - 1) /
                                         static_cast<size_t>(rate))
                     : 0;
  return ms + static_cast<long>(dtmf.size()) * 2 * kDigitMs;
}

}  // namespace ovslex_host
