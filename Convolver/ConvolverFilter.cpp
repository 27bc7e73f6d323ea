/*
 * Partitions the caller's samples through Signal, then copies them, so later pattern changes no
 * longer need that buffer.
 */
#include "Convolver/ConvolverFilter.h"

#include <algorithm>
#include <utility>

namespace Convolver {

Filter::Filter(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern, const float* samples, unsigned length,
               std::string name)
    : Signal(kernel, pattern, samples, length), name(std::move(name)), length(length), samples(new float[length]) {
  std::copy(samples, samples + length, this->samples);
}

Filter::~Filter() { delete[] samples; }

void Filter::setBlockPattern(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern) {
  // The stored samples never carry modify_Scale's factor, so IR::setBlockPattern applies it again
  // afterwards.
  initialize(kernel, pattern, samples, length);
}

}  // namespace Convolver
