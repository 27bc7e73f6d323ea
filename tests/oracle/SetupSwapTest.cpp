// A new impulse response (and with it a new routing) is queued while audio
// runs, as the effect does when a file finishes loading. Whatever the
// cross-over sounds like, the old response's tail must ring out and the new
// one take over completely: once the longer of the two responses plus one
// large partition has passed after the swap, the output equals the reference
// of the new set-up alone. Routings change between swaps, so channel states
// are added, kept and dropped on the way.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

struct SwapCase {
  unsigned slice;
  bool threaded;
};

class SetupSwapTest : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SetupSwapTest, NewResponseTakesOverCompletelyAfterItsLength) {
  const unsigned n = GetParam().slice;
  const unsigned large = largeSizeForSlice(n);
  struct Step {
    Routing routing;
    unsigned irLen;
  };
  const Step steps[] = {{Routing::SplitStereo, 6000},         {Routing::TrueStereo, 9001},
                        {Routing::MonoIROnStereo, 3001},      {Routing::ThreeFilterFallback, 7000},
                        {Routing::SplitStereo, 5003}};
  const std::size_t numSteps = sizeof steps / sizeof steps[0];

  struct Segment {
    std::size_t begin, settled, end;
    Channels irs;
  };
  std::vector<Segment> segments;
  std::size_t position = 0;
  unsigned previousLen = 0;
  for (std::size_t i = 0; i < numSteps; ++i) {
    const std::size_t settle = i == 0 ? 0 : std::max(previousLen, steps[i].irLen) + large + n;
    const std::size_t span = settle + 2 * large + 3 * n + 2000;
    Segment segment;
    segment.begin = position;
    segment.settled = position + settle;
    segment.end = position + (span + n - 1) / n * n;
    for (unsigned f = 0; f < filterCount(steps[i].routing); ++f)
      segment.irs.push_back(Reference::decayingNoiseIR(500 + 10 * i + f, steps[i].irLen));
    position = segment.end;
    previousLen = steps[i].irLen;
    segments.push_back(std::move(segment));
  }
  const std::size_t length = position;
  const Channels inputs = {Reference::noise(801, length), Reference::noise(802, length)};

  EngineRun run(steps[0].routing, n, GetParam().threaded, segments[0].irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  for (std::size_t i = 0; i < numSteps; ++i) {
    if (i > 0) run.route(steps[i].routing, segments[i].irs);
    for (std::size_t begin = segments[i].begin; begin < segments[i].end; begin += n) run.convolveSlice(inputs, begin, n);
  }

  for (unsigned o = 0; o < 2; ++o) EXPECT_EQ(firstNonFinite(run.outputs()[o]), -1) << "output " << o;
  for (std::size_t i = 0; i < numSteps; ++i) {
    const ReferenceChannels reference = referenceOutputs(steps[i].routing, inputs, segments[i].irs);
    for (unsigned o = 0; o < 2; ++o) {
      const Reference::Comparison cmp = Reference::compare(run.outputs()[o].data(), reference[o],
                                                           segments[i].settled, segments[i].end, kTolerance);
      EXPECT_TRUE(cmp.ok()) << routingName(steps[i].routing) << " from sample " << segments[i].begin
                            << ", compared from " << segments[i].settled << ", output " << o << ": "
                            << cmp.describe();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, SetupSwapTest,
                         ::testing::Values(SwapCase{64, false}, SwapCase{64, true}, SwapCase{256, false},
                                           SwapCase{256, true}, SwapCase{1024, false}, SwapCase{1024, true},
                                           SwapCase{1156, true}, SwapCase{2048, false}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           return "Slice" + std::to_string(info.param.slice) +
                                  (info.param.threaded ? "_Threaded" : "_SingleThread");
                         });

}  // namespace
}  // namespace Oracle
