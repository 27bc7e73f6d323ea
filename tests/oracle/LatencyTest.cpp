// The engine adds no latency: nothing comes out before the input that causes
// it, and a unit impulse passes the input straight through from sample 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

struct LatencyCase {
  unsigned slice;
  bool threaded;
};

std::string latencyName(const ::testing::TestParamInfo<LatencyCase>& info) {
  return "Slice" + std::to_string(info.param.slice) + (info.param.threaded ? "_Threaded" : "_SingleThread");
}

const LatencyCase kLatencyCases[] = {{1, false},   {7, false},    {64, false},   {64, true},  {256, false},
                                     {256, true},  {513, false},  {513, true},   {1156, false}, {1156, true},
                                     {2048, false}, {4096, false}};

class CausalityTest : public ::testing::TestWithParam<LatencyCase> {
 protected:
  unsigned slice() const { return GetParam().slice; }
  // Reaches into the large partitions, so their scheduling is part of it.
  unsigned irLen() const { return std::max(1000u, smallSpanForSlice(slice()) + 2 * largeSizeForSlice(slice()) + 5); }
  std::size_t lengthFor(std::size_t lastInput) const {
    const std::size_t n = lastInput + irLen() + largeSizeForSlice(slice()) + slice();
    return (n + slice() - 1) / slice() * slice();
  }
};

// An impulse at k0: every slice before the one holding k0 is exactly zero;
// within that slice, the samples before k0 are zero up to the transforms'
// rounding; from k0 on the output is the IR (checked against the reference).
TEST_P(CausalityTest, ImpulseGivesNothingBeforeItsSample) {
  const unsigned n = slice();
  for (const std::size_t k0 : {std::size_t(3) * n, std::size_t(3) * n + n / 2 + (n > 2 ? 1 : 0)}) {
    SCOPED_TRACE("impulse at sample " + std::to_string(k0));
    const std::size_t length = lengthFor(k0);
    const Channels inputs = {Reference::impulse(length, k0)};
    const Channels irs = {Reference::decayingNoiseIR(77, irLen())};
    EngineRun run(Routing::Mono, n, GetParam().threaded, irs);
    run.convolveAll(inputs, n);
    const std::vector<float>& y = run.outputs()[0];
    const std::vector<double> reference = referenceOutputs(Routing::Mono, inputs, irs)[0];

    const std::size_t sliceStart = k0 / n * n;
    for (std::size_t j = 0; j < sliceStart; ++j) ASSERT_EQ(y[j], 0.0f) << "sample " << j;
    const double peak = Reference::peak(reference);
    for (std::size_t j = sliceStart; j < k0; ++j) ASSERT_LE(std::fabs(y[j]), 1e-6 * peak) << "sample " << j;
    EXPECT_NEAR(y[k0], irs[0][0], 1e-6 * peak);
    const Reference::Comparison cmp = Reference::compare(y.data(), reference, 0, length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << cmp.describe();
  }
}

// Two inputs that agree up to sample k and differ after it give outputs that
// agree up to k (to rounding) and differ after it.
TEST_P(CausalityTest, OutputUpToAnySampleDependsOnlyOnInputUpToIt) {
  const unsigned n = slice();
  const std::size_t k = 5 * n + n / 3;
  const std::size_t length = lengthFor(k + 4 * n);
  std::vector<float> a = Reference::noise(5, k + 4 * n), b = a;
  const std::vector<float> other = Reference::noise(6, b.size());
  for (std::size_t i = k + 1; i < b.size(); ++i) b[i] = other[i];
  a.resize(length, 0.0f);
  b.resize(length, 0.0f);
  const Channels irs = {Reference::decayingNoiseIR(78, irLen())};

  EngineRun runA(Routing::Mono, n, GetParam().threaded, irs);
  runA.convolveAll({a}, n);
  EngineRun runB(Routing::Mono, n, GetParam().threaded, irs);
  runB.convolveAll({b}, n);
  const std::vector<float>& ya = runA.outputs()[0];
  const std::vector<float>& yb = runB.outputs()[0];
  const double peak = Reference::peak(referenceOutputs(Routing::Mono, {a}, irs)[0]);
  for (std::size_t j = 0; j <= k; ++j) ASSERT_NEAR(ya[j], yb[j], 1e-6 * peak) << "sample " << j;
  double difference = 0.0;
  for (std::size_t j = k + 1; j < k + 1 + n; ++j) difference = std::max(difference, double(std::fabs(ya[j] - yb[j])));
  EXPECT_GT(difference, 1e-3 * peak) << "the later input does not reach the output";
}

INSTANTIATE_TEST_SUITE_P(Slices, CausalityTest, ::testing::ValuesIn(kLatencyCases), latencyName);

class UnitImpulseTest : public ::testing::TestWithParam<LatencyCase> {};

// The unit impulse the effect installs first (1, 0, 0, 0, 0) and a bare
// one-sample impulse both return the input itself, on both channels of a
// split-stereo set-up, from the very first sample.
TEST_P(UnitImpulseTest, ReturnsTheInputFromTheFirstSample) {
  const unsigned n = GetParam().slice;
  const std::size_t length = std::max<std::size_t>(20 * n, 4096) / n * n + n;
  const Channels inputs = {Reference::noise(21, length), Reference::noise(22, length)};
  for (const std::vector<float>& unit : {std::vector<float>{1, 0, 0, 0, 0}, std::vector<float>{1}}) {
    SCOPED_TRACE("unit impulse of " + std::to_string(unit.size()) + " samples");
    EngineRun run(Routing::SplitStereo, n, GetParam().threaded, {unit, unit});
    run.convolveAll(inputs, n);
    for (unsigned c = 0; c < 2; ++c) {
      double worst = 0.0;
      std::size_t worstAt = 0;
      for (std::size_t j = 0; j < length; ++j) {
        const double error = std::fabs(double(run.outputs()[c][j]) - inputs[c][j]);
        if (!(error <= worst)) {
          worst = error;
          worstAt = j;
        }
      }
      // The input peaks near 1, so this is a few tens of float steps: the
      // rounding of the transforms (up to 8192 points), nothing more.
      EXPECT_LE(worst, 2e-6) << "channel " << c << ", worst at sample " << worstAt << ": got "
                             << run.outputs()[c][worstAt] << ", input " << inputs[c][worstAt];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, UnitImpulseTest, ::testing::ValuesIn(kLatencyCases), latencyName);

}  // namespace
}  // namespace Oracle
