#include "hosts/render/Dither.h"

#include <cmath>

namespace render {

TpdfDither::TpdfDither(int bits, std::uint64_t seed)
    : bits_(bits),
      scale_(std::ldexp(1.0, bits - 1)),
      low_(-std::ldexp(1.0, bits - 1)),
      high_(std::ldexp(1.0, bits - 1) - 1.0),
      state_(seed ? seed : 1) {}

double TpdfDither::uniform() {
  // xorshift64*: small, fast and the same on every machine.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  const std::uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
  return static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0) - 0.5;
}

std::int32_t TpdfDither::quantize(float sample) {
  // The sum of two independent uniform values is triangular on [-1, 1) LSB.
  const double dither = uniform() + uniform();
  double value = std::floor(static_cast<double>(sample) * scale_ + dither + 0.5);
  if (std::isnan(value)) value = 0.0;
  if (value < low_) {
    value = low_;
    ++clipped_;
  } else if (value > high_) {
    value = high_;
    ++clipped_;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace render
