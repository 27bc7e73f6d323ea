// Routing set-ups, swapping and dry/wet mixing of the Convolver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "EngineTestSupport.h"

using namespace enginetest;
using Convolver::Filter;

namespace {

// Checks how the Convolver turns a list of filters into a routing, takes a waiting set-up into use
// and mixes dry and wet signals. setupMonoIn and setupStereoIn leave their result in newSetup,
// which swapInNewSetup makes the current one; the audio tests get there just by calling convolve.
// The routing table reads newSetup directly and processes no audio. Except in the copy test the
// filters are unit impulses, so wet samples are the input or a sum of inputs and can be predicted
// without a reference convolution.
typedef Convolver::Convolver Engine;

// The filters share the engine's kernel and block pattern, so their partitions match the engine
// that runs them. Their samples are identical, and only the object and its name tell them apart.
std::vector<boost::shared_ptr<Filter>> unitFilters(Engine& engine, unsigned count) {
  std::vector<boost::shared_ptr<Filter>> filters;
  const float unit[5] = {1, 0, 0, 0, 0};
  for (unsigned i = 0; i < count; ++i)
    filters.push_back(
        boost::make_shared<Filter>(engine.kernel, engine.blockPattern, unit, 5, "f[" + std::to_string(i) + "]"));
  return filters;
}

// (source, filter index, channel) of the waiting set-up.
std::vector<std::vector<unsigned>> entriesOf(Engine& engine, std::vector<boost::shared_ptr<Filter>>& filters) {
  // Filters are looked up by pointer. One that is not in the list gets the index filters.size(),
  // which no row of the table expects. newSetup must be set, so the caller asserts that first.
  std::vector<std::vector<unsigned>> entries;
  for (auto& entry : engine.newSetup->ops) {
    unsigned index = 0;
    while (index < filters.size() && filters[index] != boost::get<1>(entry)) ++index;
    entries.push_back({boost::get<0>(entry), index, boost::get<2>(entry)});
  }
  return entries;
}

// numOutputs and mayChange go into the call, and the two After fields are what it must write back.
// width matters only to stereo rows. Entries are compared in order, so a row also fixes the
// sequence of the routing.
struct SetupRow {
  const char* what;
  bool stereo;
  unsigned numFilters;
  unsigned numOutputs;
  bool mayChange;
  float width;
  unsigned outputsAfter;
  bool mayChangeAfter;
  std::vector<std::vector<unsigned>> entries;
  std::size_t mixes;
};
void PrintTo(const SetupRow& row, std::ostream* os) { *os << row.what; }

class SetupTable : public ::testing::TestWithParam<SetupRow> {};

TEST_P(SetupTable, BuildsTheRoutingOfTheTable) {
  const SetupRow& row = GetParam();
  LogCapture quiet;
  Engine engine(patternFor(64), false);
  auto filters = unitFilters(engine, row.numFilters);
  // Local copies, because the set-up call changes both: with three filters, one output and
  // permission to change, numOutputs comes back as 3.
  bool mayChange = row.mayChange;
  unsigned numOutputs = row.numOutputs;
  if (row.stereo)
    engine.setupStereoIn(filters, mayChange, numOutputs, row.width);
  else
    engine.setupMonoIn(filters, mayChange, numOutputs, nullptr);
  ASSERT_TRUE(engine.newSetup);
  EXPECT_EQ(numOutputs, row.outputsAfter);
  EXPECT_EQ(mayChange, row.mayChangeAfter);
  EXPECT_EQ(engine.newSetup->numChannels, row.outputsAfter);
  EXPECT_EQ(entriesOf(engine, filters), row.entries);
  EXPECT_EQ(engine.newSetup->inputMixes.size(), row.mixes);
}

typedef std::vector<std::vector<unsigned>> E;
// With four filters, source 0 feeds filters 0 and 1 and source 1 feeds 2 and 3, each pair going to
// channels 0 and 1. Three filters do not split into sides, so source 0 alone feeds them. Without
// permission to change, surplus filters are dropped: four filters on one output leave one entry.
// The last three rows straddle the width limit; the float nearest 0.001 is slightly above it,
// about 0.00100000005, and still counts as stereo.
INSTANTIATE_TEST_SUITE_P(
    Engine, SetupTable,
    ::testing::Values(
        SetupRow{"mono, 4 filters, 1 output", false, 4, 1, false, 1, 1, false, E{{0, 0, 0}}, 1},
        SetupRow{"mono, F = n", false, 2, 2, true, 1, 2, false, E{{0, 0, 0}, {0, 1, 1}}, 1},
        SetupRow{"mono, may change", false, 3, 1, true, 1, 3, true, E{{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}, 1},
        SetupRow{"stereo, mono IR", true, 1, 2, false, 1, 2, false, E{{0, 0, 0}, {1, 0, 1}}, 2},
        SetupRow{"stereo, stereo IR", true, 2, 2, false, 1, 2, false, E{{0, 0, 0}, {1, 1, 1}}, 2},
        SetupRow{"stereo, quad IR", true, 4, 2, false, 1, 2, false, E{{0, 0, 0}, {0, 1, 1}, {1, 2, 0}, {1, 3, 1}}, 2},
        SetupRow{"stereo, three filters", true, 3, 2, false, 1, 2, false, E{{0, 0, 0}, {0, 1, 1}}, 1},
        SetupRow{"stereo, 1 output may change", true, 2, 1, true, 1, 2, true, E{{0, 0, 0}, {1, 1, 1}}, 2},
        SetupRow{"stereo, 1 output may not change", true, 2, 1, false, 1, 1, false, E{{0, 0, 0}}, 1},
        SetupRow{"stereo, 1 output may change, 3 filters", true, 3, 1, true, 1, 3, true,
                 E{{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}, 1},
        SetupRow{"width 0.0009 is mono", true, 2, 2, false, 0.0009f, 2, false, E{{0, 0, 0}, {0, 1, 1}}, 1},
        SetupRow{"width 0.0011 is stereo", true, 2, 2, false, 0.0011f, 2, false, E{{0, 0, 0}, {1, 1, 1}}, 2},
        SetupRow{"the float nearest 0.001 is stereo", true, 2, 2, false, 0.001f, 2, false,
                 E{{0, 0, 0}, {1, 1, 1}}, 2}),
    [](const ::testing::TestParamInfo<SetupRow>& info) { return "row" + std::to_string(info.index); });

// Full width yields a single pair for the first channel, with the value 0. Zero width yields both
// channels at sqrt(0.5), about 0.707, compared exactly. The mix for (1, 0) lists channel 1 first,
// so the order follows the arguments.
TEST(StereoMixer, WidthsGiveTheirGains) {
  auto one = Engine::stereoMixer(0, 1, 1.0f);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], std::make_pair(0u, 0.0f));
  auto zero = Engine::stereoMixer(0, 1, 0.0f);
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[0].second, std::sqrt(0.5f));
  EXPECT_EQ(zero[1].second, static_cast<float>(std::sqrt(0.5)));
  auto mid = Engine::stereoMixer(1, 0, 0.0011f);
  ASSERT_EQ(mid.size(), 2u);
  EXPECT_EQ(mid[0].first, 1u);
  EXPECT_EQ(mid[1].first, 0u);
}

TEST(Convolver, OnlyTheNewestOfTwoQueuedSetupsIsInstalled) {
  LogCapture quiet;
  Engine engine(patternFor(64), false);
  auto filters = unitFilters(engine, 2);
  bool mayChange = false;
  unsigned outputs = 2;
  engine.setupStereoIn(filters, mayChange, outputs, 1.0f);
  auto first = engine.newSetup;
  std::vector<boost::shared_ptr<Filter>> one(filters.begin(), filters.begin() + 1);
  engine.setupStereoIn(one, mayChange, outputs, 1.0f);
  auto second = engine.newSetup;
  // Both set-ups were queued before any swap, so the second had replaced the first in newSetup.
  // This swap installs it, and the next one returns false because nothing is waiting.
  EXPECT_TRUE(engine.swapInNewSetup());
  EXPECT_EQ(engine.setup, second);
  EXPECT_NE(engine.setup, first);
  EXPECT_FALSE(engine.swapInNewSetup());
}

// Mixing rules with the unit impulse as filter, so that the wet block is the
// input itself.
struct MixRow {
  const char* what;
  unsigned inputs, outputs;
  float dry, wet;
};
void PrintTo(const MixRow& row, std::ostream* os) { *os << row.what; }

class DryWet : public ::testing::TestWithParam<MixRow> {};

TEST_P(DryWet, MixesByTheRules) {
  const MixRow& row = GetParam();
  LogCapture quiet;
  Engine engine(patternFor(64), false);
  // Two in, two out uses one mono response, which the stereo set-up applies to each side
  // separately. The other rows feed input 0 to one filter per output.
  auto filters = unitFilters(engine, row.inputs == 2 && row.outputs == 2 ? 1 : row.outputs);
  bool mayChange = false;
  unsigned outputs = row.outputs;
  if (row.inputs == 2 && row.outputs == 2)
    engine.setupStereoIn(filters, mayChange, outputs, 1.0f);
  else
    engine.setupMonoIn(filters, mayChange, outputs, nullptr);
  std::vector<std::vector<float>> x;
  for (unsigned c = 0; c < row.inputs; ++c) x.push_back(noise(64 * 4, 10 + c));
  auto y = run(engine, x, row.outputs, 64, row.dry, row.wet);
  // The wet block: the unit impulse's measured spectra give the input to rounding.
  for (unsigned o = 0; o < row.outputs; ++o) {
    const std::vector<float>& source = x[row.inputs == row.outputs ? o : 0];
    const std::vector<float>& wetIn = x[(row.inputs == 2 && row.outputs == 2) ? o : 0];
    for (std::size_t k = 0; k < y[o].size(); ++k) {
      // The limits are compared as doubles: 1.001f is about 1.00100005, so it lies outside and is
      // multiplied, while 1.0005 is copied and the output equals the input. Negative zero equals
      // 0, so that row has no dry part, but its wet gain of 0.5 is still applied.
      const bool copied = row.dry == 0 && 0.999 < double(row.wet) && double(row.wet) < 1.001;
      float want = copied ? wetIn[k] : row.wet * wetIn[k];
      // A single input serves as dry signal for every output: dry 0.25 and wet 0.8 give 1.05 times
      // the input on both. Two inputs into one output match neither condition, so the dry gain of
      // 0.5 is ignored.
      if (row.dry != 0 && (row.inputs == row.outputs || row.inputs == 1)) want += row.dry * source[k];
      ASSERT_NEAR(y[o][k], want, 1e-6) << row.what << " output " << o << " sample " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, DryWet,
                         ::testing::Values(MixRow{"wet only", 1, 1, 0.0f, 1.0f},
                                           MixRow{"wet 1.0005 is copied", 1, 1, 0.0f, 1.0005f},
                                           MixRow{"wet 1.001 is multiplied", 1, 1, 0.0f, 1.001f},
                                           MixRow{"negative zero dry", 1, 1, -0.0f, 0.5f},
                                           MixRow{"dry 0.5 equal counts", 2, 2, 0.5f, 1.0f},
                                           MixRow{"dry from the one input", 1, 2, 0.25f, 0.8f},
                                           MixRow{"unmatched counts: wet alone", 2, 1, 0.5f, 1.0f}),
                         [](const ::testing::TestParamInfo<MixRow>& info) {
                           return "row" + std::to_string(info.index);
                         });

TEST(Convolver, TheCopyShortcutPassesTheWetBlockBitForBit) {
  LogCapture quiet;
  const unsigned frames = 64;
  auto pattern = patternFor(frames);
  std::vector<float> h = decayingIR(700, 3);
  std::vector<float> x = noise(frames * 20, 4);
  std::vector<std::vector<float>> results;
  // Each gain gets a new engine, so both runs start without history. The 700-sample response is
  // longer than the eight 64-sample blocks (512), so later, larger partitions take part too. A
  // real multiplication by 1.0005 would change the samples and fail the memcmp.
  for (float wet : {1.0f, 1.0005f}) {
    Engine engine(pattern, false);
    std::vector<boost::shared_ptr<Filter>> filters{
        boost::make_shared<Filter>(engine.kernel, pattern, h.data(), 700, "f")};
    bool mayChange = false;
    unsigned outputs = 1;
    engine.setupMonoIn(filters, mayChange, outputs, nullptr);
    results.push_back(run(engine, {x}, 1, frames, 0.0f, wet)[0]);
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}

TEST(Convolver, BeforeAnySetupTheWetSignalIsSilence) {
  LogCapture quiet;
  Engine engine(patternFor(64), true);
  std::vector<float> x = noise(64, 1);
  // The 9s show that convolve writes silence: a buffer it left alone would fail. The second call
  // shows that the dry signal passes even without a set-up.
  std::vector<float> a(64, 9.0f), b(64, 9.0f);
  std::vector<const float*> in{x.data()};
  std::vector<float*> out{a.data()};
  engine.convolve(in, out, 64, 0.0f, 1.0f);
  for (float s : a) ASSERT_EQ(s, 0.0f);
  out = {b.data()};
  engine.convolve(in, out, 64, 0.5f, 1.0f);
  for (unsigned k = 0; k < 64; ++k) ASSERT_EQ(b[k], 0.5f * x[k]);
}

TEST(Convolver, FewerInputsThanStatesGiveSilenceForTheMissingOnes) {
  LogCapture quiet;
  Engine engine(patternFor(64), false);
  auto filters = unitFilters(engine, 2);
  bool mayChange = false;
  unsigned outputs = 2;
  // Two filters give each source its own channel, so with only one input the second channel has
  // nothing to convolve and must be written as zeros over the 9s.
  engine.setupStereoIn(filters, mayChange, outputs, 1.0f);
  std::vector<float> x = noise(64, 2);
  std::vector<float> a(64), b(64, 9.0f);
  std::vector<const float*> in{x.data()};
  std::vector<float*> out{a.data(), b.data()};
  for (int i = 0; i < 3; ++i) engine.convolve(in, out, 64, 0.0f, 1.0f);
  for (float s : b) ASSERT_EQ(s, 0.0f);
  // More outputs than channels: the extra ones are silent too.
  std::vector<float> c(64, 9.0f);
  std::vector<const float*> in2{x.data(), x.data()};
  std::vector<float*> out3{a.data(), b.data(), c.data()};
  engine.convolve(in2, out3, 64, 0.0f, 1.0f);
  for (float s : c) ASSERT_EQ(s, 0.0f);
}

TEST(Convolver, InPlaceProcessingReadsEveryInputBeforeWritingOutputs) {
  LogCapture quiet;
  const unsigned frames = 64;
  Engine engine(patternFor(frames), false);
  auto filters = unitFilters(engine, 4);
  bool mayChange = false;
  unsigned outputs = 2;
  engine.setupStereoIn(filters, mayChange, outputs, 1.0f);  // true stereo of unit impulses
  std::vector<float> l = noise(frames, 1), r = noise(frames, 2);
  // The engine gets these copies as both input and output, while l and r keep the original signal
  // for the comparison. With four unit impulses each output is l + r. If the left result were
  // written before the right side had read its inputs, the right output would become l + 2r.
  std::vector<float> bl = l, br = r;
  std::vector<const float*> in{bl.data(), br.data()};
  std::vector<float*> out{bl.data(), br.data()};
  engine.convolve(in, out, frames, 0.0f, 1.0f);
  for (unsigned k = 0; k < frames; ++k) {
    ASSERT_NEAR(bl[k], l[k] + r[k], 1e-6);
    ASSERT_NEAR(br[k], l[k] + r[k], 1e-6);
  }
}

}  // namespace
