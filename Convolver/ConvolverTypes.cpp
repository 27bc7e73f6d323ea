#include "Convolver/ConvolverTypes.h"

#include <algorithm>
#include <cstdio>

#include "Convolver/ConvolverFFT.h"

namespace Convolver {

void TimeBlock::accumulate(const float* first, const float* last) {
  std::size_t n = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(last - first));
  float* out = samples.data();
  for (std::size_t i = 0; i < n; ++i) out[i] += first[i];
}

void TimeBlock::accumulate(TimeBlock& other) {
  std::size_t n = std::min(samples.size(), other.samples.size());
  for (std::size_t i = 0; i < n; ++i) samples[i] += other.samples[i];
}

void TimeBlock::scale(float factor) {
  for (float& s : samples) s *= factor;
}

void FreqBlock::scale(float factor) {
  for (Complex& c : bins) {
    c.r *= factor;
    c.i *= factor;
  }
}

unsigned BlockPattern::sizeForFreqBlock(unsigned index) { return FFT::getFreqDomainSize(sizeForTimeBlock(index)); }

std::string BlockPattern::toString() {
  std::string text = "BlockPattern(";
  for (unsigned i = 0; i < 9; ++i) {
    text += std::to_string(sizeForTimeBlock(i));
    text += ", ";
  }
  text += "...)";
  return text;
}

}  // namespace Convolver
