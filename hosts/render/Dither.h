// Quantises float samples to 16 or 24 bits with triangular (TPDF) dither of
// one least significant bit peak to peak on each side, so that the
// quantisation error is signal-independent noise instead of distortion.
// The noise source has a fixed seed: the same render gives the same file.
#pragma once

#include <cstdint>

namespace render {

class TpdfDither {
 public:
  explicit TpdfDither(int bits, std::uint64_t seed = 0x9E3779B97F4A7C15ull);

  // The sample as a signed integer of `bits` bits (full scale 1.0 maps to
  // 2^(bits-1)), clamped to the integer range.
  std::int32_t quantize(float sample);

  std::uint64_t clippedSamples() const { return clipped_; }
  int bits() const { return bits_; }

 private:
  double uniform();  // in [-0.5, 0.5)

  int bits_;
  double scale_;
  double low_, high_;
  std::uint64_t state_;
  std::uint64_t clipped_ = 0;
};

}  // namespace render
