// The host changes its slice size in the middle of a run (512, 256, 100, 412,
// back to 512): the engine is re-patterned and its filters re-partitioned
// between two slices, the output stays finite throughout, and once the IR
// length plus one large partition of the new pattern has passed it equals the
// reference again.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

struct PatternChangeCase {
  Routing routing;
  bool threaded;
};

class PatternChangeTest : public ::testing::TestWithParam<PatternChangeCase> {
 protected:
  struct Segment {
    unsigned slice;
    std::size_t begin, settled, end;
  };

  // Small partitions of every pattern and several large ones of each.
  static constexpr unsigned kIrLength = 15013;

  // Renders the whole run once; segment i has slices[i] and, for a count of
  // 0, lasts until it has settled and three large partitions more.
  void render(const std::vector<std::pair<unsigned, unsigned>>& plan) {
    std::size_t position = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const unsigned n = plan[i].first;
      const std::size_t settle = i == 0 ? 0 : kIrLength + largeSizeForSlice(n);
      const std::size_t span = plan[i].second ? std::size_t(plan[i].second) * n : settle + 3 * largeSizeForSlice(n) + 7 * n;
      const std::size_t end = position + (span + n - 1) / n * n;
      segments.push_back(Segment{n, position, std::min(position + settle, end), end});
      position = end;
    }
    length = position;

    for (unsigned c = 0; c < inputCount(GetParam().routing); ++c) inputs.push_back(Reference::noise(300 + c, length));
    for (unsigned f = 0; f < filterCount(GetParam().routing); ++f)
      irs.push_back(Reference::decayingNoiseIR(400 + f, kIrLength));

    EngineRun run(GetParam().routing, plan[0].first, GetParam().threaded, irs);
    for (auto& out : run.outputs()) out.assign(length, 0.0f);
    for (std::size_t s = 0; s < segments.size(); ++s) {
      if (s > 0) run.changeSliceSize(segments[s].slice);
      for (std::size_t begin = segments[s].begin; begin < segments[s].end; begin += segments[s].slice)
        run.convolveSlice(inputs, begin, segments[s].slice);
    }
    outputs = run.outputs();
    reference = referenceOutputs(GetParam().routing, inputs, irs);
  }

  // The host's sequence: 512, 256, 100, 412, back to 512, each long enough to settle.
  void renderHostSequence() { render({{512, 0}, {256, 0}, {100, 0}, {412, 0}, {512, 0}}); }

  std::vector<Segment> segments;
  std::size_t length = 0;
  Channels inputs, irs, outputs;
  ReferenceChannels reference;
};

TEST_P(PatternChangeTest, OutputSettlesOnTheReferenceAfterEveryChange) {
  renderHostSequence();
  for (std::size_t o = 0; o < reference.size(); ++o) {
    SCOPED_TRACE("output " + std::to_string(o));
    EXPECT_EQ(firstNonFinite(outputs[o]), -1);
    for (const Segment& segment : segments) {
      const Reference::Comparison cmp =
          Reference::compare(outputs[o].data(), reference[o], segment.settled, segment.end, kTolerance);
      EXPECT_TRUE(cmp.ok()) << "slices of " << segment.slice << " from sample " << segment.begin
                            << ", compared from " << segment.settled << ": " << cmp.describe();
    }
  }
}

// The engine keeps what is in flight at a change (input frames, pending
// requests and accumulated spectra of the old size) and lets it land where it
// belongs, so nothing is lost or misplaced even while it settles: the output
// equals the reference across every change, not only after it.
TEST_P(PatternChangeTest, NothingIsLostOrMisplacedAcrossAChange) {
  renderHostSequence();
  for (std::size_t o = 0; o < reference.size(); ++o) {
    for (const Segment& segment : segments) {
      const Reference::Comparison cmp =
          Reference::compare(outputs[o].data(), reference[o], segment.begin, segment.settled, kTolerance);
      EXPECT_TRUE(cmp.ok()) << "output " << o << ", first " << segment.settled - segment.begin
                            << " samples after the change to slices of " << segment.slice << " at sample "
                            << segment.begin << ": " << cmp.describe();
    }
  }
}

// Changes in quick succession, a few slices apart, so that large requests of
// two or three earlier patterns are still in flight at once (a host that
// splits its render calls at parameter events does this). After the last
// change has settled the output equals the reference.
TEST_P(PatternChangeTest, RapidChangesSettleAfterTheLast) {
  render({{512, 11}, {256, 3}, {100, 5}, {412, 2}, {512, 1}, {100, 9}, {256, 17}, {412, 4}, {512, 0}});
  const Segment& last = segments.back();
  for (std::size_t o = 0; o < reference.size(); ++o) {
    EXPECT_EQ(firstNonFinite(outputs[o]), -1) << "output " << o;
    const Reference::Comparison cmp =
        Reference::compare(outputs[o].data(), reference[o], last.settled, last.end, kTolerance);
    EXPECT_TRUE(cmp.ok()) << "output " << o << ", compared from " << last.settled << ": " << cmp.describe();
    const Reference::Comparison whole = Reference::compare(outputs[o].data(), reference[o], 0, length, kTolerance);
    EXPECT_TRUE(whole.ok()) << "output " << o << ", whole run: " << whole.describe();
  }
}

// Changes between ratios 4, 2 and 8 and fixed patterns (which have no worker
// work at all), a few slices apart and then settled.
TEST_P(PatternChangeTest, ChangesAcrossPatternKindsSettle) {
  render({{1024, 13}, {2048, 3}, {1156, 5}, {64, 41}, {4096, 2}, {1000, 7}, {2047, 0}, {4096, 0}, {1024, 0}});
  for (std::size_t o = 0; o < reference.size(); ++o) {
    EXPECT_EQ(firstNonFinite(outputs[o]), -1) << "output " << o;
    for (std::size_t s = segments.size() - 3; s < segments.size(); ++s) {
      const Reference::Comparison cmp =
          Reference::compare(outputs[o].data(), reference[o], segments[s].settled, segments[s].end, kTolerance);
      EXPECT_TRUE(cmp.ok()) << "output " << o << ", slices of " << segments[s].slice << " compared from "
                            << segments[s].settled << ": " << cmp.describe();
    }
    const Reference::Comparison whole = Reference::compare(outputs[o].data(), reference[o], 0, length, kTolerance);
    EXPECT_TRUE(whole.ok()) << "output " << o << ", whole run: " << whole.describe();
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
