// The host changes its slice size in the middle of a run (512, 256, 100, 412,
// back to 512): the engine is re-patterned and its filters re-partitioned
// between two slices, the output stays finite throughout, and once the IR
// length plus one large partition of the new pattern has passed it equals the
// reference again.
#include <gtest/gtest.h>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

struct PatternChangeCase {
  Routing routing;
  bool threaded;
};

class PatternChangeTest : public ::testing::TestWithParam<PatternChangeCase> {};

TEST_P(PatternChangeTest, OutputSettlesOnTheReferenceAfterEveryChange) {
  const unsigned slices[] = {512, 256, 100, 412, 512};
  // Small partitions of every pattern and several large ones of each.
  const unsigned irLen = 15013;

  // Each segment: settling time, then at least three large partitions to compare.
  struct Segment {
    unsigned slice;
    std::size_t begin, settled, end;
  };
  std::vector<Segment> segments;
  std::size_t position = 0;
  for (unsigned i = 0; i < sizeof slices / sizeof slices[0]; ++i) {
    const unsigned n = slices[i];
    const std::size_t settle = i == 0 ? 0 : irLen + largeSizeForSlice(n);
    const std::size_t span = settle + 3 * largeSizeForSlice(n) + 7 * n;
    const std::size_t end = position + (span + n - 1) / n * n;
    segments.push_back(Segment{n, position, position + settle, end});
    position = end;
  }
  const std::size_t length = position;

  Channels inputs;
  for (unsigned c = 0; c < inputCount(GetParam().routing); ++c) inputs.push_back(Reference::noise(300 + c, length));
  Channels irs;
  for (unsigned f = 0; f < filterCount(GetParam().routing); ++f) irs.push_back(Reference::decayingNoiseIR(400 + f, irLen));

  EngineRun run(GetParam().routing, slices[0], GetParam().threaded, irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    if (s > 0) run.changeSliceSize(segments[s].slice);
    for (std::size_t begin = segments[s].begin; begin < segments[s].end; begin += segments[s].slice)
      run.convolveSlice(inputs, begin, segments[s].slice);
  }

  const ReferenceChannels reference = referenceOutputs(GetParam().routing, inputs, irs);
  for (std::size_t o = 0; o < reference.size(); ++o) {
    SCOPED_TRACE("output " + std::to_string(o));
    EXPECT_EQ(firstNonFinite(run.outputs()[o]), -1);
    for (const Segment& segment : segments) {
      const Reference::Comparison cmp =
          Reference::compare(run.outputs()[o].data(), reference[o], segment.settled, segment.end, kTolerance);
      EXPECT_TRUE(cmp.ok()) << "slices of " << segment.slice << " from sample " << segment.begin
                            << ", compared from " << segment.settled << ": " << cmp.describe();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routings, PatternChangeTest,
                         ::testing::Values(PatternChangeCase{Routing::Mono, false}, PatternChangeCase{Routing::Mono, true},
                                           PatternChangeCase{Routing::TrueStereo, false},
                                           PatternChangeCase{Routing::TrueStereo, true}),
                         [](const ::testing::TestParamInfo<PatternChangeCase>& info) {
                           return std::string(routingName(info.param.routing)) +
                                  (info.param.threaded ? "_Threaded" : "_SingleThread");
                         });

}  // namespace
}  // namespace Oracle
