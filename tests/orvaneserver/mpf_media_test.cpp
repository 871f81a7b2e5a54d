/*
 * Tests DTMF event numbering, codec matching and two kinds of frame source, one reading a WAV file
 * and the other playing a script of silence, digits and tones. Drain is the common path: it pulls
 * a number of 10 ms frames from a source and joins their samples, so a test can compare the audio
 * as one run and inspect the markers frame by frame. Sources are stateful, so a second Drain goes
 * on where the first stopped. The WAV tests write their files to ORV_BINARY_DIR, and those that
 * call sox need it installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostTestUtil.h"
#include "orvaneserver/mpf_codec.h"
#include "orvaneserver/mpf_frame.h"
#include "orvaneserver/mpf_stream.h"
#include "orvaneserver/orv_media.h"

using orv_test::AprPool;

namespace {

TEST(MpfFrame, DtmfEventIds) {
  // The position of a character in this string is its event id, so '*' is 10, '#' is 11 and 'A' to
  // 'D' are 12 to 15.
  const std::string digits = "0123456789*#ABCD";
  for (apr_uint32_t id = 0; id < 16; id++) {
    EXPECT_EQ(mpf_event_id_to_dtmf_char(id), digits[id]) << id;
    EXPECT_EQ(mpf_dtmf_char_to_event_id(digits[id]), static_cast<int>(id));
  }
  for (apr_uint32_t id : {16u, 17u, 255u, 0xFFFFFFFFu}) EXPECT_EQ(mpf_event_id_to_dtmf_char(id), 0) << id;
  // A lower-case letter maps to the id of its upper-case form, while the opposite direction gives
  // upper case, as the loop above shows.
  EXPECT_EQ(mpf_dtmf_char_to_event_id('b'), 13);
  for (char c : {'E', 'x', ' ', '\0'}) EXPECT_EQ(mpf_dtmf_char_to_event_id(c), -1);
}

TEST(MpfCodec, CapabilitiesMatchTheNegotiatedCodec) {
  AprPool pool;
  mpf_stream_capabilities_t *caps = mpf_stream_capabilities_create(MPF_STREAM_DIRECTION_SINK, pool.get());
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(caps->direction, MPF_STREAM_DIRECTION_SINK);
  ASSERT_TRUE(mpf_codec_capabilities_add(&caps->codecs, 3, "LPCM"));
  ASSERT_EQ(caps->codecs.attrib_arr->nelts, 1);
  const mpf_codec_attribs_t &a = APR_ARRAY_IDX(caps->codecs.attrib_arr, 0, mpf_codec_attribs_t);
  EXPECT_EQ(a.bits_per_sample, 0);
  // The mask 3 passed in above is these two rate bits together, which is why 32000 and 11025 find
  // no match below.
  EXPECT_EQ(a.sample_rates, MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000);
  struct Case {
    const char *name;
    apr_uint16_t rate;
    bool match;
  } cases[] = {{"LPCM", 8000, true},
               {"lpcm", 16000, true},
               {"LPCM", 32000, false},
               {"LPCM", 11025, false},
               {"PCMU", 8000, false}};
  for (const auto &c : cases) {
    mpf_codec_descriptor_t *d = mpf_codec_lpcm_descriptor_create(c.rate, pool.get());
    // Renaming an otherwise valid LPCM descriptor lets the name decide: "lpcm" still matches, so
    // case is ignored, while "PCMU" at a supported rate does not.
    apt_string_assign(&d->name, c.name, pool.get());
    EXPECT_EQ(mpf_codec_capabilities_match(&caps->codecs, d) != 0, c.match) << c.name << " " << c.rate;
  }
  // 10 ms at 8000 Hz is 80 samples of 2 bytes, hence 160; twice the rate gives twice the size.
  EXPECT_EQ(mpf_codec_linear_frame_size_calculate(8000, 10), 160u);
  EXPECT_EQ(mpf_codec_linear_frame_size_calculate(16000, 10), 320u);
}

// Reads the given number of frames through one reused buffer and appends the samples of each. The
// frames copied to out still point at that local buffer, which is gone after the return, so
// callers may use their type, marker and event fields but not their audio.
std::vector<apr_int16_t> Drain(orv_frame_source_t *source, size_t frames, std::vector<mpf_frame_t> *out) {
  std::vector<apr_int16_t> samples;
  std::vector<char> buffer(source->frame_size);
  for (size_t i = 0; i < frames; i++) {
    mpf_frame_t frame = {};
    frame.codec_frame.buffer = buffer.data();
    EXPECT_TRUE(orv_frame_source_read(source, &frame));
    EXPECT_EQ(frame.codec_frame.size, source->frame_size);
    EXPECT_TRUE(frame.type & MEDIA_FRAME_TYPE_AUDIO);
    const auto *s = reinterpret_cast<const apr_int16_t *>(buffer.data());
    samples.insert(samples.end(), s, s + source->frame_size / 2);
    if (out) out->push_back(frame);
  }
  return samples;
}

// A WAV file written here byte by byte, so the reader is checked against a known layout
// (an extra chunk before "fmt ", an odd-sized chunk, a last frame shorter than 10 ms).
TEST(OrvMedia, WavSourceReadsSamplesExactly) {
  AprPool pool;
  // Three full frames of 160 samples and 37 more make 517, so the fourth frame is only partly
  // filled.
  std::vector<apr_int16_t> samples(16000 / 100 * 3 + 37);
  // The values run from -1000 to 2612, so a reader that mishandles the sign or the byte order
  // shows up.
  for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<apr_int16_t>(i * 7 - 1000);
  auto le16 = [](std::string &s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto le32 = [&](std::string &s, unsigned v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
  };
  std::string data;
  for (apr_int16_t v : samples) le16(data, static_cast<unsigned>(static_cast<apr_uint16_t>(v)));
  std::string body = "WAVE";
  body += "LIST";
  // The chunk size leaves out the pad byte: it says 3 although 4 bytes follow, and a reader that
  // skips just 3 misses "fmt ".
  le32(body, 3);
  body += "abc";
  body += '\0';  // pad byte of the odd-sized chunk
  body += "fmt ";
  le32(body, 16);
  le16(body, 1);
  le16(body, 1);
  // The byte rate on the next line is 16000 samples times 2 bytes, and the block size after it is
  // 2, so the header is consistent for 16-bit mono.
  le32(body, 16000);
  le32(body, 32000);
  le16(body, 2);
  le16(body, 16);
  body += "data";
  le32(body, static_cast<unsigned>(data.size()));
  body += data;
  std::string file = "RIFF";
  // The RIFF size counts what follows the size field, which includes the "WAVE" tag that body
  // starts with.
  le32(file, static_cast<unsigned>(body.size()));
  file += body;
  std::string path = std::string(ORV_BINARY_DIR) + "/orvaneserver_known.wav";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);

  orv_frame_source_t *source = orv_wav_source_create(path.c_str(), pool.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->sampling_rate, 16000);
  EXPECT_EQ(source->frame_size, 320u);
  std::vector<apr_int16_t> got = Drain(source, 4, nullptr);
  EXPECT_TRUE(source->done);
  std::vector<apr_int16_t> expected = samples;
  expected.resize(4 * 160, 0);  // the short last frame is padded with silence
  EXPECT_EQ(got, expected);
  // Then silence, forever.
  std::vector<apr_int16_t> after = Drain(source, 2, nullptr);
  EXPECT_EQ(after, std::vector<apr_int16_t>(320, 0));
  // Frames of silence past the end are counted too: 4 and then 2.
  EXPECT_EQ(source->frames_read, 6u);
}

TEST(OrvMedia, WavSourceTakesWhatSoxWrites) {
  AprPool pool;
  std::string path = std::string(ORV_BINARY_DIR) + "/orvaneserver_sox_tone.wav";
  std::string cmd =
      "sox -n -r 8000 -c 1 -b 16 -e signed-integer '" + path + "' synth 0.25 sine 440 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is installed by scripts/install-deps";
  orv_frame_source_t *source = orv_wav_source_create(path.c_str(), pool.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->sampling_rate, 8000);
  // 0.25 seconds is 25 frames of 10 ms, so the source has to be done exactly after the last one.
  std::vector<apr_int16_t> got = Drain(source, 25, nullptr);
  EXPECT_TRUE(source->done);
  int peak = 0;
  for (apr_int16_t v : got) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_GT(peak, 20000);  // sox's full-scale sine, not silence or garbage
}

TEST(OrvMedia, WavSourceRefusesOtherFormats) {
  AprPool pool;
  struct Case {
    const char *name;
    const char *sox_args;
  } cases[] = {{"stereo", "-r 8000 -c 2 -b 16 -e signed-integer"},
               {"8-bit", "-r 8000 -c 1 -b 8 -e unsigned-integer"},
               {"44.1 kHz", "-r 44100 -c 1 -b 16 -e signed-integer"},
               {"mu-law", "-r 8000 -c 1 -e mu-law"}};
  for (const auto &c : cases) {
    std::string path = std::string(ORV_BINARY_DIR) + "/orvaneserver_bad.wav";
    std::string cmd = std::string("sox -n ") + c.sox_args + " '" + path + "' synth 0.05 sine 440 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name;
    EXPECT_EQ(orv_wav_source_create(path.c_str(), pool.get()), nullptr) << c.name;
  }
  EXPECT_EQ(orv_wav_source_create("/nonexistent/x.wav", pool.get()), nullptr);
  std::string text = std::string(ORV_BINARY_DIR) + "/orvaneserver_not_a.wav";
  FILE *f = fopen(text.c_str(), "wb");
  fputs("RIFF\x10\0\0\0WAVEdata", f);
  fclose(f);
  EXPECT_EQ(orv_wav_source_create(text.c_str(), pool.get()), nullptr);
}

TEST(OrvMedia, ScriptedDtmfEventsHaveMarkersAndDurations) {
  AprPool pool;
  orv_frame_source_t *source =
      orv_script_source_create("silence:20 dtmf:4#:50 tone:440:30", 8000, pool.get());
  ASSERT_NE(source, nullptr);
  std::vector<mpf_frame_t> frames;
  std::vector<apr_int16_t> samples = Drain(source, 2 + 20 + 3 + 1, &frames);
  // 2 silence, then per digit 5 event frames + 5 gap frames, then 3 tone frames, then silence.
  std::string events;
  for (size_t i = 0; i < frames.size(); i++) {
    const mpf_frame_t &fr = frames[i];
    bool event = fr.type & MEDIA_FRAME_TYPE_EVENT;
    bool expect_event = (i >= 2 && i < 7) || (i >= 12 && i < 17);
    EXPECT_EQ(event, expect_event) << i;
    if (!event) {
      EXPECT_EQ(fr.marker, MPF_MARKER_NONE) << i;
      continue;
    }
    // k is the frame's place within its digit of 10 frames. Frame 14 gives k = 2, the third event
    // frame of '#', with no marker and a duration of 3 * 80 = 240.
    size_t k = (i - 2) % 10;
    EXPECT_EQ(fr.marker, k == 0   ? MPF_MARKER_START_OF_EVENT
                         : k == 4 ? MPF_MARKER_END_OF_EVENT
                                  : MPF_MARKER_NONE)
        << i;
    EXPECT_EQ(fr.event_frame.duration, (k + 1) * 80) << i;  // RTP units at 8 kHz
    EXPECT_EQ(fr.event_frame.edge, k == 4 ? 1 : 0) << i;
    if (k == 0) events += mpf_event_id_to_dtmf_char(fr.event_frame.event_id);
  }
  EXPECT_EQ(events, "4#");
  // Mean absolute amplitude of one frame, which at 8 kHz spans 80 samples.
  auto energy = [&](size_t frame) {
    double sum = 0;
    for (size_t j = frame * 80; j < (frame + 1) * 80; j++) sum += std::abs(samples[j]);
    return sum / 80;
  };
  EXPECT_EQ(energy(0), 0);
  EXPECT_EQ(energy(3), 0);  // event frames carry silence
  EXPECT_GT(energy(22), 5000);
  EXPECT_GT(energy(24), 5000);
  EXPECT_TRUE(source->done);
  EXPECT_EQ(energy(25), 0);
}

// One bad item refuses the whole script, even after a good one, as in "silence:10 bogus". Other
// rows have a missing or negative duration, 15 ms, which is no whole number of 10 ms frames, a
// 5000 Hz tone that 8 kHz sampling cannot carry, or 'E', which is no DTMF character.
TEST(OrvMedia, MalformedScriptsAreRefused) {
  AprPool pool;
  for (const char *script : {"silence", "silence:15", "silence:-10", "tone:440", "tone:5000:10", "tone:x:10",
                             "dtmf::100", "dtmf:12E:100", "beep:10", "silence:10 bogus"}) {
    EXPECT_EQ(orv_script_source_create(script, 8000, pool.get()), nullptr) << script;
  }
  EXPECT_EQ(orv_script_source_create("silence:10", 11025, pool.get()), nullptr);
  EXPECT_NE(orv_script_source_create("", 16000, pool.get()), nullptr);  // nothing: silence at once
}

}  // namespace
