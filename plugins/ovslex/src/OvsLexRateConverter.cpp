#include "OvsLexRateConverter.h"

#include <speex/speex_resampler.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define OVS_HALF_RATE_WIDE 1
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace LEX {
namespace APIV2 {

#if defined(__SSE__)
// From the resampler's direct path for a 2:1 ratio: one filter for every output, each output the sum,
// over four lanes, of products of taps and the input window starting two samples after the previous
// one's; the lanes then add as (0 + 2) + (1 + 3) and the sum is rounded to 16 bits. The floating-point
// operations are the same, one by one, so the results are too (the unit test compares them).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
class HalfRateFilter {
 public:
  static constexpr int kTaps = 160;  // the resampler's filter at quality 5 for 2:1

  // The taps of a fresh resampler of this pair, read from its answer to a unit impulse; null when its
  // filter is not the one this code follows.
  static std::unique_ptr<HalfRateFilter> Make(uint32_t from, uint32_t to) {
    if (from != 2 * to) return nullptr;
    std::unique_ptr<HalfRateFilter> filter(new HalfRateFilter());
    for (int at : {kTaps - 1, kTaps}) {  // the even taps, then the odd ones
      int err = 0;
      SpeexResamplerState *probe = speex_resampler_init(1, from, to, 5, &err);
      if (!probe || err != RESAMPLER_ERR_SUCCESS || speex_resampler_get_input_latency(probe) != kTaps / 2) {
        if (probe) speex_resampler_destroy(probe);
        return nullptr;
      }
      speex_resampler_skip_zeros(probe);
      std::vector<float> in(4 * kTaps, 0.0f), out(4 * kTaps, 0.0f);
      in[static_cast<size_t>(at)] = 1.0f;
      spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size()),
                   out_len = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_float(probe, 0, in.data(), &in_len, out.data(), &out_len);
      speex_resampler_destroy(probe);
      for (spx_uint32_t j = 0; j < out_len; ++j) {
        const int k = at - 2 * static_cast<int>(j) + kTaps / 2 - 1;
        if (k >= 0 && k < kTaps) filter->taps_[static_cast<size_t>(k)] = out[j];
      }
    }
    // Each group of four taps twice over, for the wide path's two outputs per register.
    for (int i = 0; i < kTaps; i += 4) {
      for (int k = 0; k < 4; ++k) {
        filter->wide_taps_[2 * i + k] = filter->taps_[i + k];
        filter->wide_taps_[2 * i + 4 + k] = filter->taps_[i + k];
      }
    }
    filter->Reset(true);
    return filter;
  }

  // The eight-wide registers hold two outputs, four lanes each, with the same sums lane by lane; used
  // when the processor has them, unless the caller asks for the four-wide path alone.
  void UseWide(bool wide) {
#if defined(OVS_HALF_RATE_WIDE)
    wide_ = wide && __builtin_cpu_supports("avx");
#else
    wide_ = false;
#endif
  }
  bool IsWide() const {
    return wide_;
  }

  // Fresh (the resampler after skipping its zeros) or reset (after a reset of its memory, which keeps
  // the whole filter's delay).
  void Reset(bool fresh) {
    filled_ = fresh ? kTaps / 2 - 1 : kTaps - 1;
    if (window_.size() < filled_) window_.resize(filled_);
    std::fill(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(filled_), 0.0f);
  }

  // Every output whose window the input completes, as the resampler hands them out; returns the count.
  size_t Process(const int16_t *in, size_t n, int16_t *out) {
    // The buffer only grows (to the largest input seen); the samples in use are the first |filled_|.
    if (window_.size() < filled_ + n) window_.resize(filled_ + n);
    float *fill = window_.data() + filled_;
    for (size_t i = 0; i < n; ++i) fill[i] = in[i];
    filled_ += n;
    if (filled_ < static_cast<size_t>(kTaps)) return 0;
    const size_t count = (filled_ - kTaps) / 2 + 1;
    const float *c = taps_;
    const float *x = window_.data();
    size_t j = 0;
#if defined(OVS_HALF_RATE_WIDE)
    if (wide_) j = ProcessWide(x, count, out);
#endif
    for (; j + 8 <= count; j += 8) {
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      for (int i = 0; i < kTaps; i += 8) {
        const __m128 c0 = _mm_loadu_ps(c + i), c1 = _mm_loadu_ps(c + i + 4);
        const float *q = x + 2 * j + i;
        a0 = _mm_add_ps(a0, _mm_mul_ps(c0, _mm_loadu_ps(q)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(c0, _mm_loadu_ps(q + 2)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(c0, _mm_loadu_ps(q + 4)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(c0, _mm_loadu_ps(q + 6)));
        a4 = _mm_add_ps(a4, _mm_mul_ps(c0, _mm_loadu_ps(q + 8)));
        a5 = _mm_add_ps(a5, _mm_mul_ps(c0, _mm_loadu_ps(q + 10)));
        a6 = _mm_add_ps(a6, _mm_mul_ps(c0, _mm_loadu_ps(q + 12)));
        a7 = _mm_add_ps(a7, _mm_mul_ps(c0, _mm_loadu_ps(q + 14)));
        a0 = _mm_add_ps(a0, _mm_mul_ps(c1, _mm_loadu_ps(q + 4)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(c1, _mm_loadu_ps(q + 6)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(c1, _mm_loadu_ps(q + 8)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(c1, _mm_loadu_ps(q + 10)));
        a4 = _mm_add_ps(a4, _mm_mul_ps(c1, _mm_loadu_ps(q + 12)));
        a5 = _mm_add_ps(a5, _mm_mul_ps(c1, _mm_loadu_ps(q + 14)));
        a6 = _mm_add_ps(a6, _mm_mul_ps(c1, _mm_loadu_ps(q + 16)));
        a7 = _mm_add_ps(a7, _mm_mul_ps(c1, _mm_loadu_ps(q + 18)));
      }
      out[j] = Round(a0);
      out[j + 1] = Round(a1);
      out[j + 2] = Round(a2);
      out[j + 3] = Round(a3);
      out[j + 4] = Round(a4);
      out[j + 5] = Round(a5);
      out[j + 6] = Round(a6);
      out[j + 7] = Round(a7);
    }
    for (; j < count; ++j) {
      __m128 a = _mm_setzero_ps();
      for (int i = 0; i < kTaps; i += 8) {
        const float *q = x + 2 * j + i;
        a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(c + i), _mm_loadu_ps(q)));
        a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(c + i + 4), _mm_loadu_ps(q + 4)));
      }
      out[j] = Round(a);
    }
    filled_ -= 2 * count;
    std::memmove(window_.data(), window_.data() + 2 * count, filled_ * sizeof(float));
    return count;
  }

 private:
  HalfRateFilter() = default;

#if defined(OVS_HALF_RATE_WIDE)
  // Sixteen outputs at a time while they last; returns how many were written. Outputs j and j + 2 share
  // a register: their windows, four samples apart, are one eight-float load, and both take the same
  // four taps. Each lane adds the same products in the same order as the four-wide path. Written out
  // like that path, so that the sums stay in registers.
  __attribute__((target("avx"))) size_t ProcessWide(const float *x, size_t count, int16_t *out) const {
    size_t j = 0;
    for (; j + 16 <= count; j += 16) {
      // Register k holds outputs j + o and j + o + 2 for o = 0, 1, 4, 5, 8, 9, 12, 13; the window of
      // output j + o starts 2 * o samples after output j's.
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      for (int i = 0; i < kTaps; i += 8) {
        const __m256 c0 = _mm256_load_ps(wide_taps_ + 2 * i), c1 = _mm256_load_ps(wide_taps_ + 2 * i + 8);
        const float *q = x + 2 * j + i;
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(c0, _mm256_loadu_ps(q)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(c0, _mm256_loadu_ps(q + 2)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(c0, _mm256_loadu_ps(q + 8)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(c0, _mm256_loadu_ps(q + 10)));
        a4 = _mm256_add_ps(a4, _mm256_mul_ps(c0, _mm256_loadu_ps(q + 16)));
        a5 = _mm256_add_ps(a5, _mm256_mul_ps(c0, _mm256_loadu_ps(q + 18)));
        a6 = _mm256_add_ps(a6, _mm256_mul_ps(c0, _mm256_loadu_ps(q + 24)));
        a7 = _mm256_add_ps(a7, _mm256_mul_ps(c0, _mm256_loadu_ps(q + 26)));
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 4)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 6)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 12)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 14)));
        a4 = _mm256_add_ps(a4, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 20)));
        a5 = _mm256_add_ps(a5, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 22)));
        a6 = _mm256_add_ps(a6, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 28)));
        a7 = _mm256_add_ps(a7, _mm256_mul_ps(c1, _mm256_loadu_ps(q + 30)));
      }
      const __m256 sums[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
      static constexpr size_t kFirst[8] = {0, 1, 4, 5, 8, 9, 12, 13};
      for (int k = 0; k < 8; ++k) {
        out[j + kFirst[k]] = Round(_mm256_castps256_ps128(sums[k]));
        out[j + kFirst[k] + 2] = Round(_mm256_extractf128_ps(sums[k], 1));
      }
    }
    return j;
  }
#endif

  static int16_t Round(__m128 lanes) {
    lanes = _mm_add_ps(lanes, _mm_movehl_ps(lanes, lanes));
    lanes = _mm_add_ss(lanes, _mm_shuffle_ps(lanes, lanes, 0x55));
    const float y = _mm_cvtss_f32(lanes);
    if (y < -32767.5f) return -32768;
    if (y > 32766.5f) return 32767;
    return static_cast<int16_t>(std::floor(0.5 + y));
  }

  float taps_[kTaps] = {};
  alignas(32) float wide_taps_[2 * kTaps] = {};
  bool wide_ = false;
  std::vector<float> window_;  // the input from the next output's first sample on, |filled_| of it
  size_t filled_ = 0;
};
#if defined(__clang__)
#pragma STDC FP_CONTRACT DEFAULT
#else
#pragma GCC pop_options
#endif
#else
class HalfRateFilter {
 public:
  static std::unique_ptr<HalfRateFilter> Make(uint32_t, uint32_t) { return nullptr; }
  void UseWide(bool) {}
  bool IsWide() const { return false; }
  void Reset(bool) {}
  size_t Process(const int16_t *, size_t, int16_t *) { return 0; }
};
#endif

AudioRateConverter::AudioRateConverter() = default;

AudioRateConverter::~AudioRateConverter() {
  Release();
}

bool AudioRateConverter::IsWide() const {
  return half_ && half_->IsWide();
}

void AudioRateConverter::Release() {
  if (state_) speex_resampler_destroy(static_cast<SpeexResamplerState *>(state_));
  state_ = nullptr;
  half_.reset();
}

bool AudioRateConverter::Configure(uint32_t from, uint32_t to, bool allow_wide) {
  if (from == from_ && to == to_ && (state_ || from == to)) {
    if (state_) speex_resampler_reset_mem(static_cast<SpeexResamplerState *>(state_));
    if (half_) {
      half_->Reset(false);
      half_->UseWide(allow_wide);
    }
    return true;
  }
  Release();
  from_ = from;
  to_ = to;
  if (from == 0 || to == 0) return false;
  if (from != to) {
    int err = 0;
    // Quality 5 is speexdsp's VoIP setting: telephone-band audio loses nothing audible at this cost.
    state_ = speex_resampler_init(1, from, to, 5, &err);
    if (!state_ || err != RESAMPLER_ERR_SUCCESS) {
      Release();
      return false;
    }
    speex_resampler_skip_zeros(static_cast<SpeexResamplerState *>(state_));
    half_ = HalfRateFilter::Make(from, to);
    if (half_) half_->UseWide(allow_wide);
  }
  // One second of output is far more than any chunk: no allocation once running.
  out_.reserve(static_cast<size_t>(to) * 2);
  return true;
}

const std::vector<uint8_t> &AudioRateConverter::Convert(const uint8_t *data, size_t size) {
  out_.clear();
  if (!state_) {
    out_.assign(data, data + size);
    return out_;
  }
  spx_uint32_t in_len = static_cast<spx_uint32_t>(size / 2);
  const size_t capacity = static_cast<size_t>(in_len) * to_ / from_ + 16;
  out_.resize(capacity * 2);  // within the reserved second of audio: no allocation
  const spx_int16_t *in = reinterpret_cast<const spx_int16_t *>(data);
  if (reinterpret_cast<uintptr_t>(data) % alignof(spx_int16_t) != 0) {
    in_.assign(in_len, 0);
    std::memcpy(in_.data(), data, static_cast<size_t>(in_len) * 2);
    in = in_.data();
  }
  if (half_) {
    out_.resize(half_->Process(in, in_len, reinterpret_cast<int16_t *>(out_.data())) * 2);
    return out_;
  }
  spx_uint32_t out_len = static_cast<spx_uint32_t>(capacity);
  speex_resampler_process_int(static_cast<SpeexResamplerState *>(state_), 0, in, &in_len,
                              reinterpret_cast<spx_int16_t *>(out_.data()), &out_len);
  out_.resize(static_cast<size_t>(out_len) * 2);
  return out_;
}

}  // namespace APIV2
}  // namespace LEX
