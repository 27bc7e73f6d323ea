// Hosts hand the engine render calls of any length: cycles split at
// automation points and loop ends, single frames, calls of several frames.
// The engine keeps its pattern (frames of 512 here) and must be exact for
// every sequence of lengths, also across an IR swap and a pattern change
// that fall inside a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

constexpr unsigned kFrame = 512;  // the engine's pattern: (512, 4096, 8)

// The lengths of the render calls that cover a run of `length` samples.
using Lengths = std::function<std::vector<unsigned>(std::size_t length)>;

std::vector<unsigned> repeat(std::size_t length, const std::vector<unsigned>& cycle) {
  std::vector<unsigned> out;
  std::size_t total = 0;
  for (std::size_t i = 0; total < length; ++i) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(cycle[i % cycle.size()], length - total));
    out.push_back(n);
    total += n;
  }
  return out;
}

const Lengths steady512 = [](std::size_t length) { return repeat(length, {512}); };
const Lengths split100And412 = [](std::size_t length) { return repeat(length, {512, 100, 412}); };
const Lengths random1To512 = [](std::size_t length) {
  Reference::Random random(77);
  std::vector<unsigned> cycle;
  for (int i = 0; i < 4000; ++i) cycle.push_back(1 + static_cast<unsigned>(random.next() % 512));
  return repeat(length, cycle);
};
// 512s, then a stretch of single frames (starting on a frame boundary and
// crossing several), then 512s out of step with the frames.
const Lengths singleFramesAfter512s = [](std::size_t length) {
  std::vector<unsigned> cycle(40, 512);
  cycle.insert(cycle.end(), 1500, 1);
  cycle.insert(cycle.end(), 40, 512);
  return repeat(length, cycle);
};
const Lengths calls4096 = [](std::size_t length) { return repeat(length, {4096}); };

struct SliceCase {
  std::string name;
  Routing routing;
  bool threaded;
  unsigned irLength;
  Lengths lengths;
};
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

// Noise long enough to reach every partition, then silence for the tail.
Channels noiseThenSilence(Routing routing, unsigned irLength, std::size_t* length) {
  const std::size_t noiseLength = irLength + 3 * 4096 + 1777;
  *length = noiseLength + irLength + 4096 + kFrame;
  Channels inputs;
  for (unsigned c = 0; c < inputCount(routing); ++c) {
    std::vector<float> in = Reference::noise(900 + c, noiseLength);
    in.resize(*length, 0.0f);
    inputs.push_back(std::move(in));
  }
  return inputs;
}

Channels responses(Routing routing, unsigned irLength, unsigned seed) {
  Channels irs;
  for (unsigned f = 0; f < filterCount(routing); ++f)
    irs.push_back(Reference::decayingNoiseIR(seed + f, irLength, 40.0));
  return irs;
}

void expectMatches(const Channels& outputs, const ReferenceChannels& reference, std::size_t length) {
  for (std::size_t o = 0; o < reference.size(); ++o) {
    EXPECT_EQ(firstNonFinite(outputs[o]), -1) << "output " << o;
    const Reference::Comparison cmp = Reference::compare(outputs[o].data(), reference[o], 0, length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << "output " << o << ": " << cmp.describe();
  }
}

class SliceLengthTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SliceLengthTest, OutputEqualsTheReferenceForEverySequenceOfCallLengths) {
  const SliceCase& c = GetParam();
  std::size_t length = 0;
  const Channels inputs = noiseThenSilence(c.routing, c.irLength, &length);
  const Channels irs = responses(c.routing, c.irLength, 950);

  EngineRun run(c.routing, kFrame, c.threaded, irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  std::size_t begin = 0;
  for (unsigned n : c.lengths(length)) {
    run.convolveSlice(inputs, begin, n);
    begin += n;
  }
  expectMatches(run.outputs(), referenceOutputs(c.routing, inputs, irs), length);
}

// An IR queued in the middle of a frame is swapped in at the next frame
// boundary S: the old response hears the input before S, the new one the
// input from S on, and the old one's tail rings out in full.
TEST_P(SliceLengthTest, AnIRQueuedInsideAFrameTakesOverAtTheNextFrameBoundary) {
  const SliceCase& c = GetParam();
  std::size_t length = 0;
  const Channels inputs = noiseThenSilence(c.routing, c.irLength, &length);
  const Channels oldIrs = responses(c.routing, c.irLength, 960);
  // Stereo cases move to another routing, so lanes are added and dropped too.
  const Routing next = c.routing == Routing::Mono ? Routing::Mono
                       : c.routing == Routing::TrueStereo ? Routing::SplitStereo
                                                          : Routing::TrueStereo;
  const Channels newIrs = responses(next, c.irLength / 2 + 301, 970);

  EngineRun run(c.routing, kFrame, c.threaded, oldIrs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  const std::size_t queueAt = c.irLength / 3 + 4097;
  std::size_t begin = 0, swapAt = 0;
  bool queued = false;
  for (unsigned n : c.lengths(length)) {
    if (!queued && begin >= queueAt) {
      run.route(next, newIrs);
      swapAt = (begin + kFrame - 1) / kFrame * kFrame;
      queued = true;
    }
    run.convolveSlice(inputs, begin, n);
    begin += n;
  }
  ASSERT_TRUE(queued);

  Channels before = inputs, after = inputs;
  for (auto& in : before) std::fill(in.begin() + static_cast<std::ptrdiff_t>(swapAt), in.end(), 0.0f);
  for (auto& in : after) std::fill(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(swapAt), 0.0f);
  ReferenceChannels reference = referenceOutputs(c.routing, before, oldIrs);
  const ReferenceChannels fromSwap = referenceOutputs(next, after, newIrs);
  for (std::size_t o = 0; o < reference.size(); ++o) Reference::accumulate(reference[o], fromSwap[o]);
  expectMatches(run.outputs(), reference, length);
}

// The pattern changes between two calls that meet inside a frame: the frame
// is completed with silence and its owed output comes ahead of the new
// pattern's, so nothing is lost or moved.
TEST_P(SliceLengthTest, APatternChangeInsideAFrameIsExact) {
  const SliceCase& c = GetParam();
  std::size_t length = 0;
  const Channels inputs = noiseThenSilence(c.routing, c.irLength, &length);
  const Channels irs = responses(c.routing, c.irLength, 980);

  EngineRun run(c.routing, kFrame, c.threaded, irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  const std::size_t changeAt = c.irLength / 2 + 333;
  std::size_t begin = 0;
  bool changed = false;
  for (unsigned n : c.lengths(length)) {
    if (!changed && begin >= changeAt) {
      run.changeSliceSize(256);
      changed = true;
    }
    run.convolveSlice(inputs, begin, n);
    begin += n;
  }
  ASSERT_TRUE(changed);
  expectMatches(run.outputs(), referenceOutputs(c.routing, inputs, irs), length);
}

const unsigned kShortIR = 15013;      // every small partition and a few large ones
const unsigned kLongIR = 3 * 48000;   // 3 s at 48 kHz

INSTANTIATE_TEST_SUITE_P(
    Engine, SliceLengthTest,
    ::testing::Values(SliceCase{"Steady512_Mono", Routing::Mono, false, kShortIR, steady512},
                      SliceCase{"Steady512_TrueStereo_Threaded", Routing::TrueStereo, true, kShortIR, steady512},
                      SliceCase{"Split100And412_Mono", Routing::Mono, false, kShortIR, split100And412},
                      SliceCase{"Split100And412_SplitStereo_Threaded", Routing::SplitStereo, true, kShortIR,
                                split100And412},
                      SliceCase{"Random1To512_Mono", Routing::Mono, false, kShortIR, random1To512},
                      SliceCase{"Random1To512_TrueStereo_Threaded", Routing::TrueStereo, true, kShortIR,
                                random1To512},
                      SliceCase{"SingleFramesAfter512s_Mono_Threaded", Routing::Mono, true, kShortIR,
                                singleFramesAfter512s},
                      SliceCase{"SingleFramesAfter512s_SplitStereo", Routing::SplitStereo, false, kShortIR,
                                singleFramesAfter512s},
                      SliceCase{"Calls4096_SplitStereo_Threaded", Routing::SplitStereo, true, kShortIR, calls4096},
                      SliceCase{"LongIR_Random1To512_SplitStereo_Threaded", Routing::SplitStereo, true, kLongIR,
                                random1To512},
                      SliceCase{"LongIR_Split100And412_Mono_Threaded", Routing::Mono, true, kLongIR,
                                split100And412}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Oracle
