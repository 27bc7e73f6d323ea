// Responses long enough for several partition sizes: the pattern that goes on
// from the two-size one with growing sizes is exact at every slice size and
// response length, threaded (each size on its own worker) and not, through a
// set-up swapped in at any frame of the largest size's cycle and through a
// change of pattern. Small frame sizes keep the responses short while every
// size takes part.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

using Convolver::BlockPattern;
using Convolver::MultiSizeBlockPattern;

struct PatternShape {
  unsigned frame;
  unsigned ratio;
  std::vector<unsigned> later;  // sizes after frame * ratio
};

boost::shared_ptr<BlockPattern> make(const PatternShape& s) {
  return boost::shared_ptr<BlockPattern>(new MultiSizeBlockPattern(s.frame, s.ratio, s.later));
}

// Where the largest size starts, in samples.
unsigned largestStart(const PatternShape& s) { return 2 * s.later.back(); }

const PatternShape kShapes[] = {
    {16, 2, {128, 512, 2048}},  // four sizes above the frame
    {32, 8, {2048, 8192}},      // the effect's growth for a tiny frame
    {24, 4, {384, 1536}},       // a frame size that is no power of two
    {100, 8, {6400}},           // one later size
};

struct Case {
  unsigned shape;
  unsigned irLength;
  Routing routing;
  bool threaded;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "frame " << kShapes[c.shape].frame << ", IR " << c.irLength << ", " << routingName(c.routing)
      << (c.threaded ? ", threaded" : "");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return "Frame" + std::to_string(kShapes[c.shape].frame) + "_IR" + std::to_string(c.irLength) + "_" +
         routingName(c.routing) + (c.threaded ? "_Threaded" : "_SingleThread");
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (unsigned shape = 0; shape < sizeof kShapes / sizeof kShapes[0]; ++shape) {
    const PatternShape& s = kShapes[shape];
    const unsigned start = largestStart(s);
    // Inside the second size, just into the largest one, and several
    // partitions of the largest one and an odd tail.
    for (unsigned length : {s.frame * s.ratio * 3 + 5, start + 1, start + 3 * s.later.back() + 37})
      for (bool threaded : {false, true})
        for (Routing routing : {Routing::Mono, Routing::TrueStereo})
          all.push_back(Case{shape, length, routing, threaded});
  }
  return all;
}

void expectMatches(Channels& outputs, const ReferenceChannels& reference, std::size_t length,
                   const std::string& what) {
  ASSERT_EQ(outputs.size(), reference.size()) << what;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    const Reference::Comparison cmp = Reference::compare(outputs[o].data(), reference[o], 0, length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << what << ", output " << o << ": " << cmp.describe();
  }
}

Channels noiseInputs(Routing routing, std::size_t length, unsigned seed) {
  Channels inputs;
  for (unsigned i = 0; i < inputCount(routing); ++i) inputs.push_back(Reference::noise(seed + i, length));
  return inputs;
}

Channels responses(Routing routing, unsigned length, unsigned seed) {
  Channels irs;
  for (unsigned f = 0; f < filterCount(routing); ++f) irs.push_back(Reference::decayingNoiseIR(seed + f, length));
  return irs;
}

std::size_t wholeFrames(std::size_t samples, unsigned n) { return (samples + n - 1) / n * n; }

class MultiSizeOracleTest : public ::testing::TestWithParam<Case> {};

TEST_P(MultiSizeOracleTest, OutputEqualsDoublePrecisionConvolution) {
  const Case c = GetParam();
  const PatternShape& shape = kShapes[c.shape];
  // Noise over two cycles of the largest size, then the whole tail.
  const std::size_t length = wholeFrames(2 * largestStart(shape) + c.irLength + 2 * shape.later.back(), shape.frame);
  Channels inputs = noiseInputs(c.routing, length, 300 + c.shape);
  for (auto& channel : inputs) std::fill(channel.begin() + static_cast<std::ptrdiff_t>(length - c.irLength - shape.frame), channel.end(), 0.0f);
  const Channels irs = responses(c.routing, c.irLength, 310 + c.shape);

  EngineRun run(c.routing, make(shape), c.threaded, irs);
  run.convolveAll(inputs, shape.frame);
  expectMatches(run.outputs(), referenceOutputs(c.routing, inputs, irs), length, "whole run");
}

INSTANTIATE_TEST_SUITE_P(Patterns, MultiSizeOracleTest, ::testing::ValuesIn(cases()), caseName);

// ---- Many instances in one process ----

// A host's session: live (threaded) instances with spread cycles, made one
// after another and rendered in turn on one thread. Each channel state
// starts at its own place in the large-partition cycle, so their large work
// falls due in different frames, and every output is still its reference.
// Engines without spreading keep every state at frame 0: two renders give
// the same bits.
class MultiSizeInstancesTest : public ::testing::TestWithParam<bool> {};

// With their workers' own threads, and on a pool of two threads shared by
// all (fewer threads than workers, so that they queue and the render thread
// helps).
TEST_P(MultiSizeInstancesTest, LiveInstancesTakeDistinctPhasesAndEachMatchesItsReference) {
  std::unique_ptr<Convolver::WorkerPool> pool(GetParam() ? new Convolver::WorkerPool(2) : nullptr);
  const PatternShape& shape = kShapes[0];
  const unsigned n = shape.frame;
  const unsigned cycle = shape.later.back() / n;
  const unsigned irLen = largestStart(shape) + 2 * shape.later.back() + 37;
  const std::size_t length = wholeFrames(3 * shape.later.back() + irLen, n);
  struct Instance {
    Routing routing;
    Channels inputs, irs;
    std::unique_ptr<EngineRun> run;
  };
  std::vector<Instance> instances(6);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    Instance& instance = instances[i];
    instance.routing = i % 2 ? Routing::TrueStereo : Routing::SplitStereo;
    instance.inputs = noiseInputs(instance.routing, length, 600 + 2 * unsigned(i));
    for (auto& channel : instance.inputs)
      std::fill(channel.begin() + static_cast<std::ptrdiff_t>(length - irLen - n), channel.end(), 0.0f);
    instance.irs = responses(instance.routing, irLen, 620 + 4 * unsigned(i));
    instance.run.reset(new EngineRun(instance.routing, make(shape), true, instance.irs, pool.get(), true));
    for (auto& out : instance.run->outputs()) out.assign(length, 0.0f);
  }
  for (std::size_t begin = 0; begin < length; begin += n)
    for (Instance& instance : instances) instance.run->convolveSlice(instance.inputs, begin, n);

  std::vector<unsigned> phases;
  for (Instance& instance : instances)
    for (const auto& state : instance.run->convolver().states) phases.push_back(state->phase);
  ASSERT_LE(phases.size(), cycle);
  std::vector<unsigned> sorted = phases;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
      << "two channel states of the session are at the same phase of the cycle";
  for (std::size_t i = 0; i < instances.size(); ++i)
    expectMatches(instances[i].run->outputs(), referenceOutputs(instances[i].routing, instances[i].inputs, instances[i].irs),
                  length, "instance " + std::to_string(i));

  // Not spread: the same input and response twice give the same samples.
  const Instance& first = instances[0];
  Channels plain[2];
  for (Channels& outputs : plain) {
    EngineRun run(first.routing, make(shape), true, first.irs, pool.get());
    run.convolveAll(first.inputs, n);
    outputs = run.outputs();
  }
  EXPECT_TRUE(plain[0] == plain[1]) << "two renders without spreading differ";

  // Spread, once the session is gone: a new instance takes the places the
  // first one had, and with them its bits (a session reopened sounds as it
  // did).
  const Instance kept{first.routing, first.inputs, first.irs, nullptr};
  const Channels firstOutputs = first.run->outputs();
  std::vector<unsigned> firstPhases;
  for (const auto& state : first.run->convolver().states) firstPhases.push_back(state->phase);
  instances.clear();
  EngineRun again(kept.routing, make(shape), true, kept.irs, pool.get(), true);
  again.convolveAll(kept.inputs, n);
  std::vector<unsigned> againPhases;
  for (const auto& state : again.convolver().states) againPhases.push_back(state->phase);
  EXPECT_EQ(firstPhases, againPhases);
  EXPECT_TRUE(again.outputs() == firstOutputs) << "a spread instance made in place of the first differs from it";
}

INSTANTIATE_TEST_SUITE_P(Workers, MultiSizeInstancesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SharedPool" : "OwnThreads");
                         });

// ---- A set-up swapped in at any frame of the largest size's cycle ----

struct SwapCase {
  unsigned phase;  // frame of the largest cycle the new set-up comes in at
  bool threaded;
};

std::string swapName(const ::testing::TestParamInfo<SwapCase>& info) {
  return "Phase" + std::to_string(info.param.phase) + (info.param.threaded ? "_Threaded" : "_SingleThread");
}

class MultiSizeSwapTest : public ::testing::TestWithParam<SwapCase> {};

Channels cut(const Channels& x, std::size_t at, bool keepFrom) {
  Channels out = x;
  for (auto& channel : out)
    for (std::size_t i = 0; i < channel.size(); ++i)
      if ((i < at) == keepFrom) channel[i] = 0.0f;
  return out;
}

TEST_P(MultiSizeSwapTest, InputBeforeTheSwapMeetsTheOldFiltersAndInputFromItTheNewOnes) {
  const SwapCase c = GetParam();
  const PatternShape& shape = kShapes[0];
  const unsigned n = shape.frame;
  const unsigned cycle = shape.later.back() / n;
  const Routing routing = Routing::TrueStereo;
  // A whole cycle of the largest size first, so that every size is in flight.
  const std::size_t swapAt = (cycle + c.phase) * std::size_t(n);
  const unsigned oldLen = largestStart(shape) + 2 * shape.later.back() + 37;
  const unsigned newLen = largestStart(shape) + shape.later.back() + 17;
  const std::size_t length = wholeFrames(swapAt + oldLen + 2 * shape.later.back(), n);
  const Channels inputs = noiseInputs(routing, length, 400);
  const Channels oldIrs = responses(routing, oldLen, 410), newIrs = responses(routing, newLen, 420);

  EngineRun run(routing, make(shape), c.threaded, oldIrs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  for (std::size_t begin = 0; begin < length; begin += n) {
    if (begin == swapAt) run.route(routing, newIrs);
    run.convolveSlice(inputs, begin, n);
  }
  ReferenceChannels reference = referenceOutputs(routing, cut(inputs, swapAt, false), oldIrs);
  const ReferenceChannels after = referenceOutputs(routing, cut(inputs, swapAt, true), newIrs);
  for (std::size_t o = 0; o < reference.size(); ++o) Reference::accumulate(reference[o], after[o]);
  expectMatches(run.outputs(), reference, length, "swap at frame " + std::to_string(swapAt / n));
}

std::vector<SwapCase> swapCases() {
  // Phases where each size starts a cycle, and the frames just before and
  // after, and some in between.
  std::vector<SwapCase> all;
  for (unsigned phase : {0u, 1u, 2u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u})
    for (bool threaded : {false, true}) all.push_back(SwapCase{phase, threaded});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Cycle, MultiSizeSwapTest, ::testing::ValuesIn(swapCases()), swapName);

// ---- A change of pattern with every size's work in flight ----

class MultiSizePatternChangeTest : public ::testing::TestWithParam<bool> {};

TEST_P(MultiSizePatternChangeTest, EveryProductLandsWhereItBelongsAcrossTheChange) {
  const bool threaded = GetParam();
  const PatternShape before = kShapes[0];
  const PatternShape after{32, 4, {512, 2048}};
  const Routing routing = Routing::SplitStereo;
  const unsigned irLen = 3 * before.later.back() + 2 * before.later.back() + 11;
  // Inside a cycle of the first pattern's three largest sizes, at a frame
  // boundary of both patterns.
  const std::size_t changeAt = 2880;
  const std::size_t length = wholeFrames(changeAt + irLen + 3 * after.later.back(), 32);
  const Channels inputs = noiseInputs(routing, length, 500);
  const Channels irs = responses(routing, irLen, 510);

  EngineRun run(routing, make(before), threaded, irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  std::size_t begin = 0;
  for (; begin < changeAt; begin += before.frame) run.convolveSlice(inputs, begin, before.frame);
  boost::shared_ptr<BlockPattern> next = make(after);
  run.convolver().setBlockPattern(next);
  for (auto& filter : run.filters()) filter->setBlockPattern(run.convolver().kernel, next);
  for (; begin < length; begin += after.frame) run.convolveSlice(inputs, begin, after.frame);
  expectMatches(run.outputs(), referenceOutputs(routing, inputs, irs), length, "pattern change");
}

INSTANTIATE_TEST_SUITE_P(Threads, MultiSizePatternChangeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Threaded" : "SingleThread");
                         });

}  // namespace
}  // namespace Oracle
