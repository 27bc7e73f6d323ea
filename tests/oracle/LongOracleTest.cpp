// The long case: a 10 s stereo IR at 48 kHz over 60 s of stereo input, slices
// of 512 with the worker threads, against one whole-signal double-precision
// FFT convolution per channel. It takes a few seconds, so it has a test of
// its own (label "long").
#include <gtest/gtest.h>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

TEST(LongOracle, TenSecondStereoIRThroughSixtySecondsThreaded) {
  const unsigned slice = 512;
  const std::size_t rate = 48000;
  const std::size_t irLen = 10 * rate;
  const std::size_t inputLen = 60 * rate;
  // The tail rings out after the input ends.
  const std::size_t length = (inputLen + irLen + largeSizeForSlice(slice) + slice - 1) / slice * slice;

  Channels inputs = {Reference::noise(601, inputLen), Reference::noise(602, inputLen)};
  for (auto& in : inputs) in.resize(length, 0.0f);
  const Channels irs = {Reference::decayingNoiseIR(603, irLen, 60.0), Reference::decayingNoiseIR(604, irLen, 60.0)};

  EngineRun run(Routing::SplitStereo, slice, true, irs);
  run.convolveAll(inputs, slice);

  for (unsigned c = 0; c < 2; ++c) {
    const std::vector<double> reference = Reference::fftConvolution(inputs[c].data(), inputs[c].size(), irs[c].data(),
                                                                    irs[c].size());
    const Reference::Comparison cmp = Reference::compare(run.outputs()[c].data(), reference, 0, length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << "output " << c << ": " << cmp.describe();
  }
}

}  // namespace
}  // namespace Oracle
