// Audio files of every kind the harness takes, converted to what a session carries.
#include "host_audio.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "orvaneserver/mpf_frame.h"

namespace {

using ovslex_host::AudioClip;
using ovslex_host::AudioClipLoad;

// Writes a tone of hz for ms at rate with channels (each channel the same) in format.
bool WriteTone(const std::string &path, int format, int rate, int channels, double hz, int ms) {
  // Returns false when the file can't be opened or fewer frames than asked for are written. The
  // tone's amplitude is half of full scale, which the peak check relies on.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  size_t frames = static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000;
  const auto width = static_cast<size_t>(channels);
  // Samples are interleaved: in stereo, frame i occupies data[2i] and data[2i + 1].
  std::vector<float> data(frames * width);
  for (size_t i = 0; i < frames; i++) {
    float v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * i / rate));
    for (size_t c = 0; c < width; c++) data[i * width + c] = v;
  }
  bool ok =
      sf_writef_float(file, data.data(), static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
  sf_close(file);
  return ok;
}

// Upward zero crossings per second: the tone's frequency.
double Frequency(const std::vector<int16_t> &s, int rate) {
  // A crossing is a negative sample followed by one that is zero or above, so each period counts
  // once: 440 crossings in 8000 samples at 8000 Hz give 440.
  int crossings = 0;
  for (size_t i = 1; i < s.size(); i++) crossings += s[i - 1] < 0 && s[i] >= 0;
  return crossings * static_cast<double>(rate) / static_cast<double>(s.size());
}

// Looks only at the middle half of the clip, so ringing at the edges from resampling or lossy
// coding doesn't count. The result is a fraction of full scale: 16384 gives 0.5.
double Peak(const std::vector<int16_t> &s) {
  int peak = 0;
  for (size_t i = s.size() / 4; i < s.size() * 3 / 4; i++)
    peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  return peak / 32768.0;
}

TEST(HostAudioTest, EveryFormatBecomesMonoAtTheSessionRate) {
  orv_test::TempDir dir;
  struct Case {
    const char *name;
    int format;
    int rate;
    int channels;
  };
  const Case cases[] = {
      {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1},
      {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2},
      {"c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2},
      {"d.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1},
      {"e.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 1},
  };
  for (const Case &c : cases) {
    for (int rate : {8000, 16000}) {
      std::string path = dir.Path(c.name);
      ASSERT_TRUE(WriteTone(path, c.format, c.rate, c.channels, 440.0, 1000)) << c.name;
      AudioClip clip;
      std::string error;
      // The raw rate is 0 here because these files state their rate in their own header.
      ASSERT_TRUE(AudioClipLoad(path, 0, rate, &clip, &error)) << c.name << ": " << error;
      EXPECT_EQ(clip.rate, rate);
      EXPECT_EQ(clip.source_rate, c.rate) << c.name;
      EXPECT_EQ(clip.source_channels, c.channels) << c.name;
      // The tone lasts one second, so the sample count should equal the rate, within 1%: 80
      // samples at 8000.
      EXPECT_NEAR(static_cast<double>(clip.samples.size()), rate, rate * 0.01) << c.name << " at " << rate;
      // Catches samples that are relabelled but not resampled: 44100 Hz data taken as 8000 Hz
      // would measure about 80 Hz.
      EXPECT_NEAR(Frequency(clip.samples, rate), 440.0, 5.0) << c.name << " at " << rate;
      // Both stereo channels carry the same tone, so averaging them keeps the peak at 0.5, whereas
      // adding them would double it.
      EXPECT_NEAR(Peak(clip.samples), 0.5, 0.03) << c.name << " at " << rate;
    }
  }
}

// One second at 16000 Hz must become about 8000 samples still at 1000 Hz. Had the file been read
// as 8000 Hz, it would give 16000 samples at 500 Hz.
TEST(HostAudioTest, RawFileIsReadAtTheGivenRate) {
  orv_test::TempDir dir;
  std::string raw;
  for (int i = 0; i < 16000; i++) {
    int16_t v = static_cast<int16_t>(16000.0 * std::sin(2.0 * M_PI * 1000.0 * i / 16000.0));
    // Low byte first: raw input is 16-bit little-endian.
    raw.push_back(static_cast<char>(v & 0xff));
    raw.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  dir.Write("tone.raw", raw);
  AudioClip clip;
  std::string error;
  ASSERT_TRUE(AudioClipLoad(dir.Path("tone.raw"), 16000, 8000, &clip, &error)) << error;
  EXPECT_NEAR(static_cast<double>(clip.samples.size()), 8000, 80);
  EXPECT_NEAR(Frequency(clip.samples, 8000), 1000.0, 10.0);
  // A raw file carries no rate of its own, so 0 is refused, and the error has to name the option
  // that supplies it.
  EXPECT_FALSE(AudioClipLoad(dir.Path("tone.raw"), 0, 8000, &clip, &error));
  EXPECT_NE(error.find("--raw-rate"), std::string::npos) << error;
}

TEST(HostAudioTest, SourcePlaysTheClipThenTheDigitsThenSilence) {
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  AudioClip clip;
  clip.rate = 8000;
  // At 8000 Hz a 10 ms frame is 80 samples, so these 680 samples fill eight frames and half of a
  // ninth.
  clip.samples.assign(85 * 8, 1000);  // 8.5 frames: the last one padded
  orv_frame_source_t *source = ovslex_host::AudioSourceCreate(clip, 8000, "1#", pool);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(ovslex_host::AudioSourceDurationMs(clip, 8000, "1#"), 85 + 400);
  std::vector<int16_t> buffer(80);
  std::string events;
  int audio_frames = 0, frames = 0;
  // The limit of 1000 frames ends the test if the source never reports that it is done.
  while (!source->done && frames < 1000) {
    mpf_frame_t frame{};
    frame.codec_frame.buffer = buffer.data();
    orv_frame_source_read(source, &frame);
    frames++;
    // The buffer is reused for every read, so a source that left it untouched after the clip would
    // push this count past 9.
    if (buffer[0] == 1000) audio_frames++;
    // An event spans several frames; counting only its start marker records each digit once.
    if ((frame.type & MEDIA_FRAME_TYPE_EVENT) && frame.marker == MPF_MARKER_START_OF_EVENT)
      events += mpf_event_id_to_dtmf_char(frame.event_frame.event_id);
    // The ninth frame holds 40 clip samples and then 40 zeros, so its first sample still counts as
    // audio while its last must be 0.
    if (frames == 9) {
      EXPECT_EQ(buffer[79], 0) << "the half frame is padded with silence";
    }
  }
  EXPECT_EQ(audio_frames, 9);
  EXPECT_EQ(events, "1#");
  EXPECT_EQ(frames, 9 + 2 * 20) << "each digit: 100 ms of event, 100 ms of silence";
  // A character that is not a DTMF digit makes creation fail as a whole, with no source returned.
  EXPECT_EQ(ovslex_host::AudioSourceCreate(clip, 8000, "1x", pool), nullptr);
  orv_frame_source_destroy(source);
  apr_pool_destroy(pool);
  apr_terminate();
}

}  // namespace
