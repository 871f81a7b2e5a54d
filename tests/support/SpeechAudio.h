// Real speech for tests and benchmarks: espeak-ng speaks a text, sox turns it into 16-bit mono
// linear PCM at the asked rate with the asked leading and trailing silence. Results are cached
// as raw files in the build folder (ORV_BINARY_DIR/speech-audio, or $ORV_SPEECH_AUDIO_CACHE when
// set), so a text is synthesised once per build tree; concurrent test processes are safe.
#ifndef ORV_TEST_SUPPORT_SPEECH_AUDIO_H
#define ORV_TEST_SUPPORT_SPEECH_AUDIO_H

#include <cstdint>
#include <string>
#include <vector>

namespace orv_test {

struct SpeechAudioOptions {
  int leading_silence_ms = 0;
  int trailing_silence_ms = 0;
  std::string voice = "en-us";
  int words_per_minute = 160;
};

// Samples of the spoken text at rate Hz (8000, 16000, ...). Empty on failure, with the reason in
// *error when given (espeak-ng or sox missing or failing, cache not writable).
std::vector<int16_t> SpeechAudio(const std::string &text, int rate, const SpeechAudioOptions &options = {},
                                 std::string *error = nullptr);

// The folder of the cache.
std::string SpeechAudioCacheDir();

// Writes samples as a 16-bit mono WAV file (for looking at or listening to a failure).
bool SpeechAudioWriteWav(const std::string &path, const std::vector<int16_t> &samples, int rate);

}  // namespace orv_test

#endif
