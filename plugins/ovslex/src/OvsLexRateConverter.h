/*
 * The conversion of the caller's audio to the rate Lex is sent (16 kHz callers to 8 kHz, and any other
 * pair through the speexdsp resampler). Audio, not Lex: the conversation owns one and feeds it on the
 * engine worker.
 */
#ifndef OVSLEX_RATE_CONVERTER_H
#define OVSLEX_RATE_CONVERTER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace LEX {
namespace APIV2 {

class HalfRateFilter;

/**
 * Converts 16-bit mono audio between two rates; one per conversation, used on the worker only. Halving
 * (16 kHz to Lex's 8 kHz) runs the resampler's own filter eight outputs at a time, each summed in the
 * resampler's order, so the samples are the resampler's to the bit at a fraction of its time.
 */
class AudioRateConverter {
 public:
  AudioRateConverter();
  AudioRateConverter(const AudioRateConverter &) = delete;
  AudioRateConverter &operator=(const AudioRateConverter &) = delete;
  ~AudioRateConverter();

  /**
   * Prepares |from| -> |to| (same rates: a copy). False when the converter cannot be made. Halving uses
   * eight-wide registers where the processor has them, unless |allow_wide| is false; both give the same
   * samples.
   */
  bool Configure(uint32_t from, uint32_t to, bool allow_wide = true);
  /** Converts |size| bytes; the result stays valid until the next call. */
  const std::vector<uint8_t> &Convert(const uint8_t *data, size_t size);
  bool IsPassThrough() const { return from_ == to_; }
  /** Halving with the resampler's taps here rather than by the resampler. */
  bool IsHalving() const { return half_ != nullptr; }
  /** Halving with eight-wide registers. */
  bool IsWide() const;
  uint32_t GetInputRate() const { return from_; }
  uint32_t GetOutputRate() const { return to_; }

 private:
  void Release();

  void *state_ = nullptr;                 // the resampler's state
  std::unique_ptr<HalfRateFilter> half_;  // halving with the resampler's taps; none: the resampler runs
  uint32_t from_ = 0;
  uint32_t to_ = 0;
  std::vector<uint8_t> out_;
  std::vector<int16_t> in_;  // only for input that is not 16-bit aligned
};

}  // namespace APIV2
}  // namespace LEX

#endif  // OVSLEX_RATE_CONVERTER_H
