// Input the engine must survive: samples that are not finite count as 0,
// samples of huge magnitude are held to the engine's input limit, and gains
// that are not finite count as 0. Nothing of it may make the output
// non-finite, and once the response's length has passed the engine is as
// good as new.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

constexpr unsigned kIrLength = 9000;
constexpr float kHuge = 1e38f;

struct HostileCase {
  const char* name;
  float sample;  // written into the input at a few places
  bool threaded;
  unsigned slice;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, BadSamplesNeverReachTheOutputAndLeaveNothingBehind) {
  const HostileCase& c = GetParam();
  const std::size_t length = 70000;
  const std::vector<std::size_t> bad = {1000, 1001, 5123, 17777};
  std::vector<float> clean = Reference::noise(41, length);
  for (std::size_t i = 50000; i < length; ++i) clean[i] = 0.0f;  // the tail rings out
  const Channels irs = {Reference::decayingNoiseIR(42, kIrLength), Reference::decayingNoiseIR(43, kIrLength)};

  Channels inputs = {clean, clean};
  for (std::size_t at : bad) inputs[0][at] = inputs[1][at] = c.sample;
  EngineRun run(Routing::SplitStereo, 512, c.threaded, irs);
  for (auto& out : run.outputs()) out.assign(length, 0.0f);
  for (std::size_t begin = 0; begin < length; begin += c.slice)
    run.convolveSlice(inputs, begin, static_cast<unsigned>(std::min<std::size_t>(c.slice, length - begin)), 0.5f,
                      0.8f);

  // What the engine hears: the sample as it takes it, in place of the bad one.
  const float heard = std::isfinite(c.sample) ? std::copysign(Convolver::Convolver::kInputLimit, c.sample) : 0.0f;
  std::vector<float> taken = clean;
  for (std::size_t at : bad) taken[at] = heard;
  const ReferenceChannels reference = referenceOutputs(Routing::SplitStereo, {taken, taken}, irs);
  // Once the last large partition that saw a bad sample has been output, only
  // the clean input is heard, at full precision.
  const ReferenceChannels cleanReference = referenceOutputs(Routing::SplitStereo, {clean, clean}, irs);
  const std::size_t recovered = bad.back() + kIrLength + 3 * 4096;
  for (unsigned o = 0; o < 2; ++o) {
    EXPECT_EQ(firstNonFinite(run.outputs()[o]), -1) << "output " << o;
    std::vector<double> expected(length, 0.0);
    for (std::size_t i = 0; i < length; ++i) {
      expected[i] = 0.8 * (i < reference[o].size() ? reference[o][i] : 0.0) + 0.5 * static_cast<double>(taken[i]);
    }
    const Reference::Comparison all = Reference::compare(run.outputs()[o].data(), expected, 0, length, kTolerance);
    EXPECT_TRUE(all.ok()) << "output " << o << ": " << all.describe();
    std::vector<double> late(length, 0.0);
    for (std::size_t i = recovered; i < length; ++i)
      late[i] = 0.8 * (i < cleanReference[o].size() ? cleanReference[o][i] : 0.0) + 0.5 * clean[i];
    const Reference::Comparison after =
        Reference::compare(run.outputs()[o].data(), late, recovered, length, kTolerance);
    EXPECT_TRUE(after.ok()) << "output " << o << " from sample " << recovered << ": " << after.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, HostileInputTest,
    ::testing::Values(HostileCase{"NaN", std::numeric_limits<float>::quiet_NaN(), false, 512},
                      HostileCase{"NaN_Threaded_Split", std::numeric_limits<float>::quiet_NaN(), true, 300},
                      HostileCase{"Infinity", std::numeric_limits<float>::infinity(), true, 512},
                      HostileCase{"MinusInfinity_Split", -std::numeric_limits<float>::infinity(), false, 77},
                      HostileCase{"Huge", kHuge, true, 512},
                      HostileCase{"MinusHuge_Split", -kHuge, false, 300},
                      HostileCase{"LargestFloat", std::numeric_limits<float>::max(), true, 512}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Gains that are not finite give a silent wet (or dry) part for as long as
// they last; they never enter the engine's state.
TEST(HostileGains, GainsThatAreNotFiniteCountAsZeroAndLeaveNothingBehind) {
  const std::size_t length = 30000;
  const Channels inputs = {Reference::noise(51, length)};
  const Channels irs = {Reference::decayingNoiseIR(52, 5000)};
  EngineRun run(Routing::Mono, 512, true, irs);
  run.outputs()[0].assign(length, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Gains {
    float dry, wet;
  };
  const Gains gains[] = {{0.5f, 0.8f}, {nan, 0.8f}, {0.5f, nan}, {inf, -inf}, {0.5f, 0.8f}};
  const std::size_t span = length / 5 / 512 * 512;
  for (std::size_t g = 0; g < 5; ++g)
    for (std::size_t begin = g * span; begin < (g == 4 ? length : (g + 1) * span); begin += 512)
      run.convolveSlice(inputs, begin, static_cast<unsigned>(std::min<std::size_t>(512, length - begin)), gains[g].dry,
                        gains[g].wet);

  const std::vector<double> wet = Reference::convolution(inputs[0], irs[0]);
  std::vector<double> expected(length);
  for (std::size_t i = 0; i < length; ++i) {
    const Gains& g = gains[std::min<std::size_t>(i / span, 4)];
    const double dry = std::isfinite(g.dry) ? g.dry : 0.0, w = std::isfinite(g.wet) ? g.wet : 0.0;
    expected[i] = w * wet[i] + dry * inputs[0][i];
  }
  EXPECT_EQ(firstNonFinite(run.outputs()[0]), -1);
  const Reference::Comparison cmp = Reference::compare(run.outputs()[0].data(), expected, 0, length, kTolerance);
  EXPECT_TRUE(cmp.ok()) << cmp.describe();
}

}  // namespace
}  // namespace Oracle
