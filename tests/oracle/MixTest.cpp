// Dry and wet together: with as many inputs as outputs every output is
// wet x (its convolution) + dry x (its own input), against the reference.
#include <gtest/gtest.h>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

// Renders signals through the engine with separate dry and wet gains and checks each output
// against a mix computed in double precision. Every row of the case table becomes one test, which
// draws repeatable noise and responses, runs the engine over them slice by slice, and builds the
// expected signal from the same data. Output o is paired with input o, so a row's routing must
// have at least as many inputs as outputs.
struct MixCase {
  unsigned slice;
  bool threaded;
  Routing routing;
  float dry, wet;
  const char* name;
};

class MixTest : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixTest, OutputIsWetConvolutionPlusDryInput) {
  const MixCase& c = GetParam();
  const unsigned irLen = smallSpanForSlice(c.slice) + 2 * largeSizeForSlice(c.slice) + 99;
  const CaseSignals s = makeSignals(c.slice, irLen, c.routing, 31);
  EngineRun run(c.routing, c.slice, c.threaded, s.irs);
  run.convolveAll(s.inputs, c.slice, c.dry, c.wet);

  const ReferenceChannels wet = referenceOutputs(c.routing, s.inputs, s.irs);
  for (std::size_t o = 0; o < wet.size(); ++o) {
    std::vector<double> want(s.length, 0.0);
    // The full convolution can outlast the padded input by irLen - 1 samples, in which case this
    // lengthens want; the comparison still stops at s.length.
    Reference::accumulate(want, wet[o], c.wet);
    // Widening the gain first keeps the product in double, so the reference carries no float
    // rounding of its own.
    for (std::size_t j = 0; j < s.length; ++j) want[j] += double(c.dry) * s.inputs[o][j];
    const Reference::Comparison cmp = Reference::compare(run.outputs()[o].data(), want, 0, s.length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << "output " << o << ": " << cmp.describe();
  }
}

const MixCase kMixCases[] = {
    {64, false, Routing::Mono, 0.5f, 1.0f, "Slice64_Mono_HalfDryFullWet"},
    {64, true, Routing::SplitStereo, 0.25f, 0.6f, "Slice64_Threaded_SplitStereo_QuarterDry"},
    {512, true, Routing::TrueStereo, 0.7f, 0.3f, "Slice512_Threaded_TrueStereo_MostlyDry"},
    {512, false, Routing::MonoIROnStereo, 0.0f, 0.5f, "Slice512_MonoIROnStereo_HalfWetOnly"},
    {2048, false, Routing::SplitStereo, 1.0f, 0.0f, "Slice2048_SplitStereo_DryOnly"},
    {1156, true, Routing::Mono, 0.1f, 2.0f, "Slice1156_Threaded_Mono_WetGainAboveOne"},
};

// GoogleTest needs these suffixes to be unique and made of letters, digits and underscores, which
// binds the name of any new row.
INSTANTIATE_TEST_SUITE_P(Gains, MixTest, ::testing::ValuesIn(kMixCases),
                         [](const ::testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Oracle
