// Silence: once a lane's input has been zero long enough for everything it
// owes to ring out, its channel state rests (it is skipped and its wet output
// is zeros) until the first sample that is not zero. The output must stay
// the exact convolution through any number of such rests, with the restart
// at every phase of the largest partition's cycle and at odd samples inside
// a frame, on one lane while another one plays or rests, threaded or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

using Convolver::BlockPattern;

struct SilenceCase {
  std::string pattern;  // "TwoSize64", "TwoSize256" or "Effect1156"
  unsigned call;        // samples per convolve call (0: one frame)
  Routing routing;
  bool threaded;
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.pattern << ", calls of " << c.call << ", " << routingName(c.routing)
      << (c.threaded ? ", threaded" : "");
}

std::string silenceCaseName(const ::testing::TestParamInfo<SilenceCase>& info) {
  const SilenceCase& c = info.param;
  return c.pattern + "_Call" + std::to_string(c.call) + "_" + routingName(c.routing) +
         (c.threaded ? "_Threaded" : "_SingleThread");
}

struct PatternShape {
  boost::shared_ptr<BlockPattern> pattern;
  unsigned frame;    // F
  unsigned largest;  // largest partition, samples
  unsigned irLength;
};

PatternShape shape(const std::string& name) {
  if (name == "TwoSize64")
    return {boost::shared_ptr<BlockPattern>(new Convolver::TwoSizeBlockPattern(64, 512, 8)), 64, 512,
            8 * 64 + 3 * 512 + 17};
  if (name == "TwoSize256")
    return {boost::shared_ptr<BlockPattern>(new Convolver::TwoSizeBlockPattern(256, 1024, 4)), 256, 1024,
            4 * 256 + 2 * 1024 + 5};
  // The effect's pattern for 1156: 1156, 2312, then 18496 from 36992 on; the
  // response has two of the largest partitions.
  PatternShape s{patternForSlice(1156), 1156, 0, 0};
  s.largest = s.pattern->maximumBlockSize();
  s.irLength = 2 * s.largest + 2 * s.largest + 31;
  return s;
}

// Per input channel, bursts of noise, each after a silence longer than the
// response and its largest partition, the k-th starting at a frame whose
// place in the largest cycle is (k + shift) modulo the cycle, and at a sample
// offset inside that frame that changes from burst to burst.
struct Bursts {
  Channels inputs;
  std::size_t count = 0;  // bursts per channel
};

Bursts makeBursts(const PatternShape& s, unsigned channels) {
  const unsigned F = s.frame;
  const unsigned cycle = s.largest / F;
  const std::size_t gapFrames = (s.irLength + 3 * std::size_t(s.largest)) / F + cycle + 2;
  const std::size_t burstLength = 2 * F + 5;
  Bursts b;
  b.count = cycle;
  std::vector<std::vector<std::size_t>> starts(channels);
  std::size_t end = 0;
  for (unsigned c = 0; c < channels; ++c) {
    std::size_t frame = 0;
    for (std::size_t k = 0; k < b.count; ++k) {
      frame += gapFrames;
      const std::size_t target = (k + c * (cycle / 2 + 1)) % cycle;
      while (frame % cycle != target) ++frame;
      const std::size_t offset = (k * 37 + c * 11) % F;
      starts[c].push_back(frame * F + offset);
      frame += (offset + burstLength) / F + 1;
    }
    end = std::max(end, frame * F);
  }
  const std::size_t length = (end + s.irLength + 2 * std::size_t(s.largest) + F - 1) / F * F;
  for (unsigned c = 0; c < channels; ++c) {
    std::vector<float> x(length, 0.0f);
    for (std::size_t k = 0; k < starts[c].size(); ++k) {
      const std::vector<float> noise = Reference::noise(700 + 31 * c + k, burstLength);
      std::copy(noise.begin(), noise.end(), x.begin() + static_cast<std::ptrdiff_t>(starts[c][k]));
    }
    b.inputs.push_back(x);
  }
  return b;
}

class SilenceTest : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilenceTest, RestsInSilenceAndRestartsExactlyAtTheFirstSample) {
  const SilenceCase c = GetParam();
  const PatternShape s = shape(c.pattern);
  const Bursts bursts = makeBursts(s, inputCount(c.routing));
  const std::size_t length = bursts.inputs[0].size();
  Channels irs;
  for (unsigned f = 0; f < filterCount(c.routing); ++f) irs.push_back(Reference::decayingNoiseIR(760 + f, s.irLength));

  EngineRun run(c.routing, s.pattern, c.threaded, irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  const unsigned call = c.call ? c.call : s.frame;
  std::size_t rests = 0;       // times every lane came to rest
  bool allResting = false;
  std::size_t nonZeroWhileResting = 0;
  for (std::size_t begin = 0; begin < length; begin += call) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(call, length - begin));
    const bool restingBefore = allResting;
    run.convolveSlice(bursts.inputs, begin, n);
    const auto& states = run.convolver().states;
    allResting = !states.empty() && std::all_of(states.begin(), states.end(), [](const auto& state) {
      return state->dormant();
    });
    if (allResting && !restingBefore) ++rests;
    // A silent call made while every lane rests outputs exact zeros.
    bool silent = true;
    for (const auto& in : bursts.inputs)
      silent = silent && std::all_of(in.begin() + static_cast<std::ptrdiff_t>(begin),
                                     in.begin() + static_cast<std::ptrdiff_t>(begin + n),
                                     [](float x) { return x == 0.0f; });
    if (allResting && restingBefore && silent)
      for (const auto& out : run.outputs())
        for (std::size_t i = begin; i < begin + n; ++i) nonZeroWhileResting += out[i] != 0.0f;
  }
  // Every silence between bursts (and the one before the first) lets every
  // lane rest. With a worker, a product it is still counting done when a gap
  // ends keeps its lane awake through that gap on a slow machine: that is
  // timing, not output, so there only some rest is asked for.
  if (c.threaded)
    EXPECT_GE(rests, 1u);
  else
    EXPECT_GE(rests, bursts.count);
  EXPECT_EQ(nonZeroWhileResting, 0u);

  const ReferenceChannels reference = referenceOutputs(c.routing, bursts.inputs, irs);
  ASSERT_EQ(run.outputs().size(), reference.size());
  for (std::size_t o = 0; o < reference.size(); ++o) {
    const Reference::Comparison cmp =
        Reference::compare(run.outputs()[o].data(), reference[o], 0, length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << "output " << o << ": " << cmp.describe();
  }
}

std::vector<SilenceCase> silenceCases() {
  std::vector<SilenceCase> cases;
  for (bool threaded : {false, true}) {
    for (Routing routing : {Routing::Mono, Routing::TrueStereo}) {
      cases.push_back({"TwoSize64", 0, routing, threaded});
      cases.push_back({"Effect1156", 0, routing, threaded});
    }
    // Calls shorter than a frame and across frame boundaries: the restart
    // lands inside a frame that is answered in parts.
    cases.push_back({"TwoSize256", 100, Routing::SplitStereo, threaded});
    cases.push_back({"TwoSize256", 37, Routing::Mono, threaded});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Oracle, SilenceTest, ::testing::ValuesIn(silenceCases()), silenceCaseName);

}  // namespace
}  // namespace Oracle
