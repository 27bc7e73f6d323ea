// A block-pattern change in the middle of a response's tail: the spectra
// accumulated and the requests still waiting for input land where they
// belong, so that the output stays equal to the direct convolution across
// the change (the filter re-partitioned at the same moment).
#include <gtest/gtest.h>

#include "EngineTestSupport.h"

using namespace Convolver;
using namespace enginetest;

namespace {

struct Change {
  unsigned from, to;
  bool threaded;
};
void PrintTo(const Change& c, std::ostream* os) {
  *os << c.from << " to " << c.to << (c.threaded ? ", threaded" : "");
}

class StatePatternChange : public ::testing::TestWithParam<Change> {};

TEST_P(StatePatternChange, KeepsEveryProductInPlace) {
  const Change c = GetParam();
  LogCapture quiet;
  auto before = patternFor(c.from), after = patternFor(c.to);
  Kernel kernel(before);
  const unsigned irLength = 3 * largeSizeFor(c.from) + 8 * c.from + 91;
  std::vector<float> h = decayingIR(irLength, 3);
  Filter filter(kernel, before, h.data(), irLength, "f");
  // Change after a frame count that leaves a large request half filled.
  const std::size_t changeAt = 13 * c.from;
  const std::size_t length = changeAt + irLength + 4 * largeSizeFor(c.to);
  std::vector<float> x = noise(length, 8), y;
  {
    State state(kernel, before);
    std::size_t position = 0;
    unsigned frame = c.from;
    while (position < length) {
      if (position == changeAt) {
        kernel.setBlockPattern(after);
        state.setBlockPattern(after);
        filter.setBlockPattern(kernel, after);
        frame = c.to;
      }
      boost::shared_ptr<TimeBlock> block(new TimeBlock(frame));
      for (unsigned i = 0; i < frame && position + i < length; ++i) block->samples[i] = x[position + i];
      state.push(block);
      kernel.schedule_convolution(filter, state);
      kernel.process_convolutions(state, c.threaded);
      auto out = state.pop(frame);
      y.insert(y.end(), out->samples.begin(), out->samples.end());
      position += frame;
    }
  }
  y.resize(length);
  EXPECT_LE(relativeError(y, direct(x, h, length)), 1e-5) << c.from << " -> " << c.to;
}

INSTANTIATE_TEST_SUITE_P(Engine, StatePatternChange,
                         ::testing::Values(Change{64, 32, false}, Change{64, 100, false}, Change{100, 600, false},
                                           Change{600, 1100, false}, Change{1100, 2048, false},
                                           Change{2048, 64, false}, Change{64, 32, true}, Change{100, 600, true},
                                           Change{1100, 64, true}),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           return std::to_string(info.param.from) + "_to_" + std::to_string(info.param.to) +
                                  (info.param.threaded ? "_threaded" : "");
                         });

}  // namespace
