// A set-up swapped in while channel states rest (their input silent long
// enough for everything they owed to ring out), or swapped in while audio
// plays and followed by silence, is exact from the first sample after it:
// the output is conv(x[< k], old) + conv(x[>= k], new) for a swap before
// sample k, whether the input after the swap is a lone impulse at any phase
// of the large-partition cycle, sparse impulses with rests between them, or
// noise. A set-up queued inside a frame is installed when the next one starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

enum class Before {
  Resting,  // a burst of noise long ago: the states rest at the swap
  Playing,  // noise up to the swap, silence after it
};

struct RestSwapCase {
  unsigned slice;
  Routing routing;
  bool threaded;
  Before before;
  // The first impulse after the swap: this many blocks and 7 samples after
  // it (so at every phase of the cycle); later ones come sparsely.
  unsigned phase;
  unsigned call = 0;  // samples per convolve call (0: one slice)
  // The set-up before the swap: a unit impulse, routed as oldRouting (the
  // new routing when the same).
  bool unitBefore = false;
  Routing oldRouting = Routing::Mono;
  // A new response long enough for the pattern's largest partitions.
  bool longResponse = false;
  // The other way round: a long response before, a unit impulse after.
  bool unitAfter = false;
};

void PrintTo(const RestSwapCase& c, std::ostream* os) {
  *os << "slice " << c.slice << ", " << routingName(c.routing) << (c.before == Before::Resting ? ", resting" : ", playing")
      << ", first impulse " << c.phase << " blocks after the swap, calls of " << c.call
      << (c.unitBefore ? std::string(", unit impulse routed ") + routingName(c.oldRouting) + " before" : "")
      << (c.longResponse ? ", long response" : "") << (c.unitAfter ? ", unit impulse after" : "") << (c.threaded ? ", threaded" : "");
}

std::string restSwapCaseName(const ::testing::TestParamInfo<RestSwapCase>& info) {
  const RestSwapCase& c = info.param;
  return "Slice" + std::to_string(c.slice) + "_" + routingName(c.routing) +
         (c.before == Before::Resting ? "_SwapWhileResting" : "_SwapWhilePlaying") + "_Phase" +
         std::to_string(c.phase) + "_Call" + std::to_string(c.call) +
         (c.unitBefore ? std::string("_UnitBefore") + routingName(c.oldRouting) : "") +
         (c.longResponse ? "_LongResponse" : "") + (c.unitAfter ? "_UnitAfter" : "") + (c.threaded ? "_Threaded" : "_SingleThread");
}

std::vector<RestSwapCase> restSwapCases() {
  std::vector<RestSwapCase> cases;
  for (unsigned slice : {64u, 256u})
    for (Before before : {Before::Resting, Before::Playing})
      for (bool threaded : {false, true}) {
        const unsigned ratio = largeSizeForSlice(slice) / slice;
        for (unsigned phase = 0; phase < ratio; ++phase)
          cases.push_back(RestSwapCase{slice, Routing::Mono, threaded, before, phase});
        cases.push_back(RestSwapCase{slice, Routing::TrueStereo, threaded, before, 1});
        // Calls shorter than a frame, and of a length that does not divide it.
        cases.push_back(RestSwapCase{slice, Routing::Mono, threaded, before, 2, slice / 4});
        cases.push_back(RestSwapCase{slice, Routing::TrueStereo, threaded, before, 3, slice / 2 + 3});
      }
  // A unit impulse before, as a host's first response, on the same routing
  // and on a routing with other lanes.
  for (unsigned slice : {64u, 256u, 1024u})
    for (Before before : {Before::Resting, Before::Playing})
      for (bool threaded : {false, true}) {
        cases.push_back(RestSwapCase{slice, Routing::Mono, threaded, before, 1, 0, true, Routing::Mono});
        cases.push_back(RestSwapCase{slice, Routing::TrueStereo, threaded, before, 2, 0, true, Routing::MonoIROnStereo});
        cases.push_back(RestSwapCase{slice, Routing::TrueStereo, threaded, before, 0, slice / 2 + 3, true, Routing::SplitStereo});
      }
  // Responses that reach the largest partitions of the pattern.
  for (unsigned slice : {64u, 256u, 1156u})
    for (Before before : {Before::Resting, Before::Playing})
      for (bool threaded : {false, true}) {
        cases.push_back(RestSwapCase{slice, Routing::Mono, threaded, before, 1, 0, false, Routing::Mono, true});
        cases.push_back(RestSwapCase{slice, Routing::TrueStereo, threaded, before, 0, slice / 2 + 3, true,
                                     Routing::MonoIROnStereo, true});
      }
  // From a long response to a unit impulse, on lanes that stay and on fewer.
  for (unsigned slice : {64u, 256u, 1024u})
    for (Before before : {Before::Resting, Before::Playing})
      for (bool threaded : {false, true}) {
        cases.push_back(
            RestSwapCase{slice, Routing::MonoIROnStereo, threaded, before, 0, 0, false, Routing::SplitStereo, true, true});
        cases.push_back(RestSwapCase{slice, Routing::MonoIROnStereo, threaded, before, 1, slice / 2 + 3, false,
                                     Routing::TrueStereo, true, true});
        cases.push_back(RestSwapCase{slice, Routing::Mono, threaded, before, 2, 0, false, Routing::Mono, true, true});
      }
  // A host that gives the engine a fixed pattern of 4096 in calls of 1024 or less.
  for (Before before : {Before::Resting, Before::Playing})
    for (bool threaded : {false, true}) {
      cases.push_back(RestSwapCase{4096, Routing::Mono, threaded, before, 0, 1024});
      cases.push_back(RestSwapCase{4096, Routing::TrueStereo, threaded, before, 1, 1000});
    }
  return cases;
}

Channels cut(const Channels& x, std::size_t at, bool keepFrom) {
  Channels out = x;
  for (auto& channel : out)
    for (std::size_t i = 0; i < channel.size(); ++i)
      if ((i < at) == keepFrom) channel[i] = 0.0f;
  return out;
}

class RestSwapTest : public ::testing::TestWithParam<RestSwapCase> {};

TEST_P(RestSwapTest, InputAfterTheSwapMeetsTheNewFiltersOnly) {
  const RestSwapCase& c = GetParam();
  const unsigned n = c.slice;
  const unsigned large = largeSizeForSlice(n);
  const unsigned cycle = large / n;
  const Routing oldRouting = c.unitBefore || c.unitAfter ? c.oldRouting : c.routing;
  const unsigned biggest = patternForSlice(n)->maximumBlockSize();
  const unsigned longLen = c.longResponse ? 4 * biggest + 31 : smallSpanForSlice(n) + 3 * large + 17;
  const unsigned oldLen = c.unitBefore ? 1 : c.unitAfter ? longLen : smallSpanForSlice(n) + 2 * large + 37;
  const unsigned newLen = c.unitAfter ? 1 : longLen;
  // Long enough for a state fed silence to ring out and rest.
  const std::size_t restGap = (std::size_t(std::max(oldLen, newLen)) + 3 * biggest) / n * n + 2 * cycle * n;
  const std::size_t burst = 3 * n + 11;
  const unsigned call = c.call ? c.call : n;
  std::size_t swapAt = (c.before == Before::Resting ? restGap + burst / n * n + n : cycle * n + 2 * n) +
                             (c.phase % 2) * n;  // odd blocks too
  // Queued before a call; it is installed at the first frame that call starts.
  const std::size_t queueAt = (swapAt + call - 1) / call * call;
  swapAt = (queueAt + n - 1) / n * n;

  // After the swap: the first impulse at the case's phase, then impulses
  // close together (the state does not rest between them), then one after
  // a rest at another phase, then a short burst of noise after a rest.
  std::vector<std::size_t> impulses = {swapAt + c.phase * n + 7};
  impulses.push_back(impulses.back() + 3 * n + 1);
  impulses.push_back(impulses.back() + large + 5);
  impulses.push_back(impulses.back() + restGap + 3 * n + 29);
  impulses.push_back(impulses.back() + restGap + 5 * n + 3);
  const std::size_t noiseAt = impulses.back() + restGap + n + 13;
  const std::size_t length = (noiseAt + burst + newLen + 2 * large + 3 * n) / n * n + n;

  const unsigned ins = inputCount(c.routing);
  Channels x(ins, std::vector<float>(length, 0.0f));
  for (unsigned i = 0; i < ins; ++i) {
    const std::vector<float> noise = Reference::noise(1200 + i, length);
    const std::size_t noiseEnd = c.before == Before::Resting ? burst : swapAt;
    for (std::size_t s = 0; s < noiseEnd; ++s) x[i][s] = noise[s];
    for (std::size_t k = 0; k < impulses.size(); ++k) x[i][impulses[k]] = (k % 2 ? -0.5f : 1.0f) * (i ? 0.7f : 1.0f);
    for (std::size_t s = noiseAt; s < noiseAt + burst; ++s) x[i][s] = noise[s];
  }
  Channels oldIrs, newIrs;
  for (unsigned f = 0; f < filterCount(oldRouting); ++f)
    oldIrs.push_back(c.unitBefore ? std::vector<float>{1.0f} : Reference::decayingNoiseIR(1210 + f, oldLen));
  for (unsigned f = 0; f < filterCount(c.routing); ++f)
    newIrs.push_back(c.unitAfter ? std::vector<float>{1.0f} : Reference::decayingNoiseIR(1220 + f, newLen));

  EngineRun run(oldRouting, n, c.threaded, oldIrs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  for (std::size_t begin = 0; begin < length; begin += call) {
    if (begin == queueAt) run.route(c.routing, newIrs);
    run.convolveSlice(x, begin, static_cast<unsigned>(std::min<std::size_t>(call, length - begin)));
  }

  ReferenceChannels reference = referenceOutputs(oldRouting, cut(x, swapAt, false), oldIrs);
  const ReferenceChannels after = referenceOutputs(c.routing, cut(x, swapAt, true), newIrs);
  ASSERT_EQ(run.outputs().size(), reference.size());
  for (std::size_t o = 0; o < reference.size(); ++o) {
    if (reference[o].size() < after[o].size()) reference[o].resize(after[o].size());
    Reference::accumulate(reference[o], after[o]);
    const Reference::Comparison cmp =
        Reference::compare(run.outputs()[o].data(), reference[o], 0, length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << "swap at sample " << swapAt << ", output " << o << ": " << cmp.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, RestSwapTest, ::testing::ValuesIn(restSwapCases()), restSwapCaseName);

}  // namespace
}  // namespace Oracle
