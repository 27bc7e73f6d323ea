/*
 * Cuts samples into zero-padded partitions and keeps their spectra, plus the first partition's raw
 * samples; later scaling changes both alike so they stay consistent.
 */
#include "Convolver/ConvolverSignal.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Convolver/ConvolverFFT.h"
#include "Convolver/ConvolverKernel.h"

namespace Convolver {

Signal::Signal(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern, const float* samples,
               unsigned length) {
  initialize(kernel, pattern, samples, length);
}

void Signal::initialize(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern, const float* samples,
                        unsigned length) {
  blockPattern = pattern;
  spectrumScale = 1.0f;
  newBlocks.clear();
  timeSize = 0;
  // With length 0 the pattern is never asked, and both lists stay empty.
  const unsigned head = length ? std::min(length, pattern->sizeForTimeBlock(0)) : 0;
  headTaps.assign(samples, samples + head);
  unsigned offset = 0;
  unsigned index = 0;
  while (offset < length) {
    const unsigned b = pattern->sizeForTimeBlock(index);
    // Counts whole partitions, so it can exceed length: 1000 samples in blocks of 256 give 1024,
    // the last holding 232.
    timeSize += b;
    if (index == 0) newBlocks.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(length) / b)));
    const unsigned n = std::min(length - offset, b);
    float* padded = Kernel::zeroPad(samples + offset, n, 2 * b);
    newBlocks.push_back(kernel.getFFT(2 * b)->fftr(padded, 2 * b));
    delete[] padded;
    offset += b;
    ++index;
  }
  blocks = newBlocks;
}

void Signal::print(float) { throw std::string("Not Implemented"); }

void Signal::modify_Scale(float factor) {
  // newBlocks points to these same spectra, so scaling it as well would apply the factor twice.
  for (auto& block : blocks) block->scale(factor);
  spectrumScale *= factor;
  for (float& tap : headTaps) tap *= factor;
}

}  // namespace Convolver
