// A set-up swapped in before block k is exact, wherever k falls in the
// large-partition cycle: the input before block k goes through the old
// filters only (their tails ring out in full) and the input from block k on
// through the new filters only, so the output is
//   conv(x[< k], old) + conv(x[>= k], new)
// from the first sample to the last. The filters have several large
// partitions, so both the partitions already in flight at the swap and those
// that the new filters must pick up in the middle of a cycle are exercised.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

using Convolver::Filter;

unsigned ratioForSlice(unsigned n) { return largeSizeForSlice(n) / n; }

// x with its samples from `at` on (keepFrom = false) or before `at` (true) set to zero.
Channels cut(const Channels& x, std::size_t at, bool keepFrom) {
  Channels out = x;
  for (auto& channel : out)
    for (std::size_t i = 0; i < channel.size(); ++i)
      if ((i < at) == keepFrom) channel[i] = 0.0f;
  return out;
}

void addInto(ReferenceChannels& target, const ReferenceChannels& source) {
  if (target.size() < source.size()) target.resize(source.size());
  for (std::size_t c = 0; c < source.size(); ++c) Reference::accumulate(target[c], source[c]);
}

std::size_t wholeSlices(std::size_t samples, unsigned n) { return (samples + n - 1) / n * n; }

void expectMatches(Channels& outputs, const ReferenceChannels& reference, std::size_t length,
                   const std::string& what) {
  ASSERT_EQ(outputs.size(), reference.size()) << what;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    const Reference::Comparison cmp = Reference::compare(outputs[o].data(), reference[o], 0, length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << what << ", output " << o << ": " << cmp.describe();
  }
}

// ---- A whole routing replaced at every phase of the cycle ----

struct PhaseCase {
  unsigned slice;
  Routing routing;
  bool threaded;
  unsigned phase;  // of the block the new set-up is installed at
  // The old response is a single sample (no large partitions), so no large
  // request holds the cycle's first frames when the new one is installed.
  bool impulseBefore = false;
};

void PrintTo(const PhaseCase& c, std::ostream* os) {
  *os << "slice " << c.slice << ", " << routingName(c.routing) << ", phase " << c.phase
      << (c.impulseBefore ? ", impulse before" : "") << (c.threaded ? ", threaded" : "");
}

std::string phaseCaseName(const ::testing::TestParamInfo<PhaseCase>& info) {
  const PhaseCase& c = info.param;
  return "Slice" + std::to_string(c.slice) + "_" + routingName(c.routing) + "_Phase" + std::to_string(c.phase) +
         (c.impulseBefore ? "_ImpulseBefore" : "") + (c.threaded ? "_Threaded" : "_SingleThread");
}

std::vector<PhaseCase> phaseCases() {
  std::vector<PhaseCase> cases;
  // R = 8, 8, 4 and 2.
  for (unsigned slice : {64u, 256u, 513u, 1156u})
    for (Routing routing : {Routing::Mono, Routing::TrueStereo})
      for (bool threaded : {false, true})
        for (unsigned phase = 0; phase < ratioForSlice(slice); ++phase)
          cases.push_back(PhaseCase{slice, routing, threaded, phase});
  for (unsigned slice : {256u, 513u})
    for (bool threaded : {false, true})
      for (unsigned phase = 0; phase < ratioForSlice(slice); ++phase)
        cases.push_back(PhaseCase{slice, Routing::Mono, threaded, phase, true});
  return cases;
}

class SwapAtAnyPhaseTest : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(SwapAtAnyPhaseTest, InputBeforeTheSwapMeetsTheOldFiltersAndInputFromItTheNewOnes) {
  const PhaseCase c = GetParam();
  const unsigned n = c.slice;
  const unsigned large = largeSizeForSlice(n);
  // One whole cycle first, so that the old filters' large partitions are in
  // flight when the swap comes.
  const std::size_t swapBlock = ratioForSlice(n) + c.phase;
  const std::size_t swapAt = swapBlock * n;
  const unsigned oldLen = c.impulseBefore ? 1 : smallSpanForSlice(n) + 2 * large + 37;
  const unsigned newLen = smallSpanForSlice(n) + 3 * large + 17;
  const std::size_t length = wholeSlices(swapAt + newLen + 2 * large + 3 * n, n);

  Channels inputs, oldIrs, newIrs;
  for (unsigned i = 0; i < inputCount(c.routing); ++i) inputs.push_back(Reference::noise(900 + i, length));
  for (unsigned f = 0; f < filterCount(c.routing); ++f) {
    oldIrs.push_back(Reference::decayingNoiseIR(910 + f, oldLen));
    newIrs.push_back(Reference::decayingNoiseIR(920 + f, newLen));
  }

  EngineRun run(c.routing, n, c.threaded, oldIrs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  for (std::size_t begin = 0; begin < length; begin += n) {
    if (begin == swapAt) run.route(c.routing, newIrs);
    run.convolveSlice(inputs, begin, n);
  }

  ReferenceChannels reference = referenceOutputs(c.routing, cut(inputs, swapAt, false), oldIrs);
  addInto(reference, referenceOutputs(c.routing, cut(inputs, swapAt, true), newIrs));
  expectMatches(run.outputs(), reference, length, "swap at block " + std::to_string(swapBlock));
}

INSTANTIATE_TEST_SUITE_P(Cycles, SwapAtAnyPhaseTest, ::testing::ValuesIn(phaseCases()), phaseCaseName);

// ---- The same filters queued again: nothing changes ----

struct SliceCase {
  unsigned slice;
  bool threaded;
};

void PrintTo(const SliceCase& c, std::ostream* os) {
  *os << "slice " << c.slice << (c.threaded ? ", threaded" : "");
}

std::string sliceCaseName(const ::testing::TestParamInfo<SliceCase>& info) {
  return "Slice" + std::to_string(info.param.slice) + (info.param.threaded ? "_Threaded" : "_SingleThread");
}

class SameFiltersSwapTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SameFiltersSwapTest, ASetupOfTheSameFiltersInstalledAtEveryPhaseLeavesTheOutputAlone) {
  const unsigned n = GetParam().slice;
  const unsigned large = largeSizeForSlice(n);
  const unsigned R = ratioForSlice(n);
  const unsigned irLen = smallSpanForSlice(n) + 3 * large + 5;
  const std::size_t length = wholeSlices(irLen + 4 * R * n + 2 * large, n);
  Channels inputs = {Reference::noise(930, length), Reference::noise(931, length)};
  Channels irs;
  for (unsigned f = 0; f < 4; ++f) irs.push_back(Reference::decayingNoiseIR(940 + f, irLen));

  EngineRun run(Routing::TrueStereo, n, GetParam().threaded, irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  std::size_t block = 0;
  for (std::size_t begin = 0; begin < length; begin += n, ++block) {
    // A fresh set-up of the same filter objects before every block of the
    // second and third cycle: every phase sees a swap.
    if (block >= R && block < 3 * R) {
      bool mayChange = false;
      unsigned outputs = 2;
      run.convolver().setupStereoIn(run.filters(), mayChange, outputs, 1.0f);
    }
    run.convolveSlice(inputs, begin, n);
  }
  expectMatches(run.outputs(), referenceOutputs(Routing::TrueStereo, inputs, irs), length, "same filters");
}

INSTANTIATE_TEST_SUITE_P(Slices, SameFiltersSwapTest,
                         ::testing::Values(SliceCase{64, false}, SliceCase{256, true}, SliceCase{513, false},
                                           SliceCase{513, true}, SliceCase{1156, true}),
                         sliceCaseName);

// ---- One channel carrying a filter that stays, one that goes and one that comes ----

class SharedChannelSwapTest : public ::testing::TestWithParam<PhaseCase> {};

std::vector<PhaseCase> sharedChannelCases() {
  std::vector<PhaseCase> cases;
  for (unsigned slice : {256u, 513u})
    for (bool threaded : {false, true})
      for (unsigned phase = 0; phase < ratioForSlice(slice); ++phase)
        cases.push_back(PhaseCase{slice, Routing::Mono, threaded, phase});
  return cases;
}

TEST_P(SharedChannelSwapTest, TheFilterThatStaysIsUntouchedWhileTheOthersSwapExactly) {
  const PhaseCase c = GetParam();
  const unsigned n = c.slice;
  const unsigned large = largeSizeForSlice(n);
  const std::size_t swapAt = (ratioForSlice(n) + c.phase) * n;
  const unsigned len = smallSpanForSlice(n) + 2 * large + 11;
  const std::size_t length = wholeSlices(swapAt + len + 2 * large + 3 * n, n);
  const Channels inputs = {Reference::noise(950, length)};
  const Channels h = {Reference::decayingNoiseIR(951, len), Reference::decayingNoiseIR(952, len + 300),
                      Reference::decayingNoiseIR(953, len - 200)};

  EngineRun run(Routing::Mono, n, c.threaded, {h[0]});
  Convolver::Convolver& engine = run.convolver();
  std::vector<boost::shared_ptr<Filter>> filters;
  for (std::size_t i = 0; i < h.size(); ++i)
    filters.push_back(boost::shared_ptr<Filter>(new Filter(engine.kernel, engine.blockPattern, h[i].data(),
                                                           static_cast<unsigned>(h[i].size()), "shared")));
  Convolver::Convolver::InputMixes mixes = {Convolver::Convolver::stereoMixer(0, 4294967295u, 1.0f)};
  // Both entries feed input 0 into channel 0: one channel state for the two.
  auto queue = [&](unsigned second) {
    Convolver::Convolver::RoutingEntries entries = {Convolver::Convolver::RoutingEntry(0, filters[0], 0),
                                                    Convolver::Convolver::RoutingEntry(0, filters[second], 0)};
    engine.queueNewSetup(mixes, 1, entries);
  };
  queue(1);  // replaces the set-up the harness queued, before the first block

  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  for (std::size_t begin = 0; begin < length; begin += n) {
    if (begin == swapAt) queue(2);
    run.convolveSlice(inputs, begin, n);
  }

  std::vector<double> expected = Reference::convolution(inputs[0], h[0]);
  Reference::accumulate(expected, Reference::convolution(cut(inputs, swapAt, false)[0], h[1]));
  Reference::accumulate(expected, Reference::convolution(cut(inputs, swapAt, true)[0], h[2]));
  expectMatches(run.outputs(), ReferenceChannels{expected}, length, "swap at sample " + std::to_string(swapAt));
}

INSTANTIATE_TEST_SUITE_P(Cycles, SharedChannelSwapTest, ::testing::ValuesIn(sharedChannelCases()), phaseCaseName);

// ---- Routings that add and drop channel states ----

// Each set-up takes the input of its own stretch of blocks; a set-up whose
// routing has fewer channel states than the one before still lets the tails
// of the dropped ones ring out.
class RoutingChangeSwapTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(RoutingChangeSwapTest, EveryStretchOfInputMeetsTheFiltersRoutedForIt) {
  const unsigned n = GetParam().slice;
  const unsigned large = largeSizeForSlice(n);
  const unsigned R = ratioForSlice(n);
  struct Step {
    Routing routing;
    std::size_t blocks;  // before the next swap
  };
  // Stretches of odd lengths, so that the swaps fall at different phases.
  const Step steps[] = {{Routing::TrueStereo, 2 * R + 1},     {Routing::SplitStereo, R + 2},
                        {Routing::MonoIROnStereo, R + R / 2}, {Routing::TrueStereo, R + 1},
                        {Routing::ThreeFilterFallback, 2 * R + 3}, {Routing::SplitStereo, 0}};
  const unsigned irLen = smallSpanForSlice(n) + 2 * large + 29;
  std::vector<std::size_t> starts;
  std::size_t block = 0;
  for (const Step& step : steps) {
    starts.push_back(block * n);
    block += step.blocks;
  }
  const std::size_t length = wholeSlices(starts.back() + irLen + 2 * large + 3 * n, n);
  const Channels inputs = {Reference::noise(960, length), Reference::noise(961, length)};
  std::vector<Channels> irs;
  for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    Channels set;
    for (unsigned f = 0; f < filterCount(steps[i].routing); ++f)
      set.push_back(Reference::decayingNoiseIR(970 + 10 * i + f, irLen + 50 * i));
    irs.push_back(set);
  }

  EngineRun run(steps[0].routing, n, GetParam().threaded, irs[0]);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  std::size_t step = 0;
  for (std::size_t begin = 0; begin < length; begin += n) {
    if (step + 1 < starts.size() && begin == starts[step + 1]) {
      ++step;
      run.route(steps[step].routing, irs[step]);
    }
    run.convolveSlice(inputs, begin, n);
  }

  ReferenceChannels reference;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    Channels stretch = cut(inputs, starts[i], true);
    if (i + 1 < starts.size()) stretch = cut(stretch, starts[i + 1], false);
    addInto(reference, referenceOutputs(steps[i].routing, stretch, irs[i]));
  }
  expectMatches(run.outputs(), reference, length, "routing changes");
}

INSTANTIATE_TEST_SUITE_P(Slices, RoutingChangeSwapTest,
                         ::testing::Values(SliceCase{64, false}, SliceCase{256, true}, SliceCase{513, false},
                                           SliceCase{513, true}, SliceCase{1156, true}),
                         sliceCaseName);

// ---- Several swaps in one cycle, and swaps next to a pattern change ----

// A run is a list of events at sample positions: a set-up of one of the
// filter sets is queued (installed by the next block), or the slice size
// changes (the engine re-patterned and every filter set re-partitioned, as
// the effect does). Each stretch of input between two set-ups meets the
// filters of the first of them only; a pattern change changes nothing.
struct SwapEvent {
  std::size_t at;   // sample; a block boundary of the slice size in force
  int set;          // filter set to route, or -1
  unsigned slice;   // new slice size when set is -1
};

struct SwapPlanCase {
  const char* name;
  Routing routings[3];  // of filter sets 0, 1, 2
  unsigned slice;       // at the start; set 0 is routed before the first block
  std::vector<SwapEvent> events;
  bool threaded;
};

void PrintTo(const SwapPlanCase& c, std::ostream* os) { *os << c.name << (c.threaded ? ", threaded" : ""); }

std::vector<SwapPlanCase> swapPlanCases() {
  const Routing mono[3] = {Routing::Mono, Routing::Mono, Routing::Mono};
  std::vector<SwapPlanCase> plans = {
      // Slices of 64: a cycle of 8 blocks, the second one from sample 512.
      {"FilterLeavesAndComesBackInOneCycle", {mono[0], mono[1], mono[2]}, 64, {{704, 1, 0}, {896, 0, 0}}, false},
      {"ThreeSwapsInOneCycle",
       {Routing::TrueStereo, Routing::SplitStereo, Routing::TrueStereo},
       64,
       {{640, 1, 0}, {704, 2, 0}, {832, 0, 0}},
       false},
      {"PatternChangeRightAfterASwap",
       {Routing::TrueStereo, Routing::SplitStereo, Routing::TrueStereo},
       64,
       {{704, 1, 0}, {768, -1, 256}},
       false},
      {"SwapInTheFirstBlockAfterAPatternChange",
       {Routing::TrueStereo, Routing::SplitStereo, Routing::TrueStereo},
       64,
       {{768, -1, 256}, {768, 1, 0}, {1536, 2, 0}},
       false},
      {"SwapWhileDroppedLanesRingOutThenPatternChange",
       {Routing::TrueStereo, Routing::SplitStereo, Routing::TrueStereo},
       64,
       {{704, 1, 0}, {832, 2, 0}, {1024, -1, 100}, {1324, 0, 0}},
       false},
      {"PatternChangeInsideACycleThenSwapsInTheNewCycle", {mono[0], mono[1], mono[2]}, 256,
       {{2816, -1, 64}, {3008, 1, 0}, {3200, 2, 0}, {3264, 1, 0}},
       false},
  };
  std::vector<SwapPlanCase> cases;
  for (bool threaded : {false, true})
    for (SwapPlanCase plan : plans) {
      plan.threaded = threaded;
      cases.push_back(plan);
    }
  return cases;
}

class SwapPlanTest : public ::testing::TestWithParam<SwapPlanCase> {};

TEST_P(SwapPlanTest, EveryStretchOfInputMeetsTheFiltersRoutedForIt) {
  const SwapPlanCase& c = GetParam();
  const unsigned irLen = 3000;
  const unsigned outputs = outputCount(c.routings[0]);
  const unsigned inputs = inputCount(c.routings[0]);

  unsigned lastSlice = c.slice;
  for (const SwapEvent& event : c.events)
    if (event.set < 0) lastSlice = event.slice;
  const std::size_t tail = irLen + 2 * 50 + 3 * largeSizeForSlice(lastSlice);
  const std::size_t length = c.events.back().at + wholeSlices(tail, lastSlice);
  Channels x;
  for (unsigned i = 0; i < inputs; ++i) x.push_back(Reference::noise(1000 + i, length));
  std::vector<Channels> irs(3);
  for (unsigned s = 0; s < 3; ++s)
    for (unsigned f = 0; f < filterCount(c.routings[s]); ++f)
      irs[s].push_back(Reference::decayingNoiseIR(1010 + 10 * s + f, irLen + 50 * s));

  EngineRun run(c.routings[0], c.slice, c.threaded, irs[0]);
  Convolver::Convolver& engine = run.convolver();
  // Filter objects of our own, so that a set routed again is the same filters.
  std::vector<std::vector<boost::shared_ptr<Filter>>> sets(3);
  for (unsigned s = 0; s < 3; ++s)
    for (std::size_t f = 0; f < irs[s].size(); ++f)
      sets[s].push_back(boost::shared_ptr<Filter>(new Filter(engine.kernel, engine.blockPattern, irs[s][f].data(),
                                                             static_cast<unsigned>(irs[s][f].size()), "plan")));
  auto route = [&](int s) {
    bool mayChange = false;
    unsigned numOutputs = outputs;
    if (c.routings[s] == Routing::Mono)
      engine.setupMonoIn(sets[s], mayChange, numOutputs, nullptr);
    else
      engine.setupStereoIn(sets[s], mayChange, numOutputs, 1.0f);
  };
  route(0);  // replaces the harness's set-up before the first block

  std::vector<std::pair<std::size_t, int>> stretches = {{0, 0}};
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  unsigned slice = c.slice;
  std::size_t next = 0;
  for (std::size_t begin = 0; begin < length; begin += slice) {
    for (; next < c.events.size() && c.events[next].at == begin; ++next) {
      const SwapEvent& event = c.events[next];
      if (event.set >= 0) {
        route(event.set);
        stretches.push_back({begin, event.set});
        continue;
      }
      slice = event.slice;
      boost::shared_ptr<Convolver::BlockPattern> pattern = patternForSlice(slice);
      engine.setBlockPattern(pattern);
      for (auto& set : sets)
        for (auto& filter : set) filter->setBlockPattern(engine.kernel, pattern);
    }
    ASSERT_LE(begin + slice, length);
    run.convolveSlice(x, begin, slice);
  }
  ASSERT_EQ(next, c.events.size()) << "an event off the block boundaries";

  ReferenceChannels reference;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    Channels stretch = cut(x, stretches[i].first, true);
    if (i + 1 < stretches.size()) stretch = cut(stretch, stretches[i + 1].first, false);
    addInto(reference, referenceOutputs(c.routings[stretches[i].second], stretch, irs[stretches[i].second]));
  }
  expectMatches(run.outputs(), reference, length, c.name);
}

INSTANTIATE_TEST_SUITE_P(Plans, SwapPlanTest, ::testing::ValuesIn(swapPlanCases()),
                         [](const ::testing::TestParamInfo<SwapPlanCase>& info) {
                           return std::string(info.param.name) + (info.param.threaded ? "_Threaded" : "_SingleThread");
                         });

// ---- One filter routed more than once on a channel ----

// Every routing entry counts: a filter entered twice on the same channel
// sounds twice, also when the number of its entries changes inside a cycle.
// A filter that stays keeps the channel state throughout.
struct EntryCountCase {
  const char* name;
  unsigned slice;
  std::vector<std::pair<std::size_t, unsigned>> counts;  // (block, entries of the filter from it on)
  bool threaded;
};

void PrintTo(const EntryCountCase& c, std::ostream* os) { *os << c.name << (c.threaded ? ", threaded" : ""); }

std::vector<EntryCountCase> entryCountCases() {
  // Slices of 64: a cycle of 8 blocks; block 11 is phase 3 of the second.
  const std::vector<EntryCountCase> plans = {
      {"TwiceFromTheStart", 64, {{0, 2}}, false},
      {"SecondEntryJoinsMidCycle", 64, {{0, 1}, {11, 2}}, false},
      {"TwoEntriesJoinMidCycle", 64, {{0, 0}, {11, 2}}, false},
      {"OneOfTwoEntriesLeavesMidCycle", 64, {{0, 2}, {11, 1}}, false},
      {"ThreeToOneAndBackInOneCycle", 64, {{0, 3}, {11, 1}, {14, 3}}, false},
      // Slices of 513: a cycle of 4 blocks; block 6 is phase 2 of the second.
      {"SecondEntryJoinsMidCycleOfFour", 513, {{0, 1}, {6, 2}}, false},
      {"BothLeaveAndOneComesBackInOneCycle", 64, {{0, 2}, {10, 0}, {13, 1}, {17, 2}}, false},
  };
  std::vector<EntryCountCase> cases;
  for (bool threaded : {false, true})
    for (EntryCountCase plan : plans) {
      plan.threaded = threaded;
      cases.push_back(plan);
    }
  return cases;
}

class EntryCountTest : public ::testing::TestWithParam<EntryCountCase> {};

TEST_P(EntryCountTest, EachEntryOfAFilterAddsItsConvolution) {
  const EntryCountCase& c = GetParam();
  const unsigned n = c.slice;
  const unsigned large = largeSizeForSlice(n);
  const unsigned len = smallSpanForSlice(n) + 2 * large + 23;
  const std::size_t length = wholeSlices(c.counts.back().first * n + len + 2 * large + 3 * n, n);
  const Channels inputs = {Reference::noise(1100, length)};
  const Channels h = {Reference::decayingNoiseIR(1101, len), Reference::decayingNoiseIR(1102, len + 77)};

  EngineRun run(Routing::Mono, n, c.threaded, {h[0]});
  Convolver::Convolver& engine = run.convolver();
  std::vector<boost::shared_ptr<Filter>> filters;
  for (std::size_t i = 0; i < h.size(); ++i)
    filters.push_back(boost::shared_ptr<Filter>(new Filter(engine.kernel, engine.blockPattern, h[i].data(),
                                                           static_cast<unsigned>(h[i].size()), "entry")));
  Convolver::Convolver::InputMixes mixes = {Convolver::Convolver::stereoMixer(0, 4294967295u, 1.0f)};
  auto queue = [&](unsigned entries) {
    Convolver::Convolver::RoutingEntries ops = {Convolver::Convolver::RoutingEntry(0, filters[0], 0)};
    for (unsigned e = 0; e < entries; ++e) ops.push_back(Convolver::Convolver::RoutingEntry(0, filters[1], 0));
    engine.queueNewSetup(mixes, 1, ops);
  };

  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  std::size_t next = 0;
  for (std::size_t block = 0; block * n < length; ++block) {
    if (next < c.counts.size() && c.counts[next].first == block) queue(c.counts[next++].second);
    run.convolveSlice(inputs, block * n, n);
  }

  std::vector<double> expected = Reference::convolution(inputs[0], h[0]);
  for (std::size_t i = 0; i < c.counts.size(); ++i) {
    Channels stretch = cut(inputs, c.counts[i].first * n, true);
    if (i + 1 < c.counts.size()) stretch = cut(stretch, c.counts[i + 1].first * n, false);
    if (c.counts[i].second)
      Reference::accumulate(expected, Reference::convolution(stretch[0], h[1]), c.counts[i].second);
  }
  expectMatches(run.outputs(), ReferenceChannels{expected}, length, c.name);
}

INSTANTIATE_TEST_SUITE_P(Plans, EntryCountTest, ::testing::ValuesIn(entryCountCases()),
                         [](const ::testing::TestParamInfo<EntryCountCase>& info) {
                           return std::string(info.param.name) + (info.param.threaded ? "_Threaded" : "_SingleThread");
                         });

}  // namespace
}  // namespace Oracle
