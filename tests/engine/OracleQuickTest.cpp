// The engine against a direct double-precision convolution, for the routings
// and a spread of slice sizes and response lengths (the broad matrix lives in
// the oracle suite; these are the cases that catch scheduling faults).
#include <gtest/gtest.h>

#include "EngineTestSupport.h"

using namespace enginetest;
using Convolver::Filter;

namespace {

// Runs noise through a whole Convolver and compares the result with a direct convolution of the
// same signals. Each test takes a pattern for the slice size, builds its filters on the
// convolver's own kernel with that pattern, queues a routing and then feeds the input slice by
// slice. The mono cases vary slice and response length, the stereo cases the number of filters,
// both with and without threading. A last test uses a unit impulse, whose output has to equal the
// input sample for sample.
struct Case {
  unsigned slice;
  unsigned irLength;
  bool threaded;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << "slice " << c.slice << ", IR " << c.irLength << (c.threaded ? ", threaded" : "");
}

class MonoOracle : public ::testing::TestWithParam<Case> {};

TEST_P(MonoOracle, OutputEqualsDirectConvolution) {
  const Case c = GetParam();
  auto pattern = patternFor(c.slice);
  Convolver::Convolver convolver(pattern, c.threaded);
  std::vector<float> h = decayingIR(c.irLength, 7 + c.irLength);
  std::vector<boost::shared_ptr<Filter>> filters{
      boost::make_shared<Filter>(convolver.kernel, pattern, h.data(), c.irLength, "ir[0]")};
  bool mayChange = false;
  unsigned numOutputs = 1;
  convolver.setupMonoIn(filters, mayChange, numOutputs, nullptr);

  // The input is longer than the response by several large partitions, so the comparison also
  // covers output to which every partition contributes.
  const std::size_t length = c.irLength + 3 * largeSizeFor(c.slice) + 5 * c.slice + 17;
  std::vector<float> x = noise(length, 11);
  auto y = run(convolver, {x}, 1, c.slice);
  auto want = direct(x, h, length);
  // The bound is relative to the reference and leaves room for single-precision rounding; a
  // misplaced or missing partition would exceed it by far.
  EXPECT_LE(relativeError(y[0], want), 1e-5) << "slice " << c.slice << " ir " << c.irLength;
}

std::vector<Case> monoCases() {
  std::vector<Case> cases;
  for (bool threaded : {false, true}) {
    for (unsigned slice : {7u, 64u, 100u, 513u, 1156u, 2048u}) {
      const unsigned small = slice;
      const unsigned large = largeSizeFor(slice);
      const unsigned ratio = large / small;
      // The lengths sit around the point where the small partitions end. For a slice of 64 and a
      // large size of 512 the ratio is 8: 512 samples just fill the small partitions, 513 need the
      // first large one, and 512 + 3 * 512 + 17 = 2065 run into a fourth.
      for (unsigned ir : {1u, 5u, ratio * small, ratio * small + 1, ratio * small + 3 * large + 17}) {
        if (slice == 7 && ir > 4096) continue;
        cases.push_back({slice, ir, threaded});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Engine, MonoOracle, ::testing::ValuesIn(monoCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Slice, length and threading together make the name unique, which
                           // GoogleTest requires within a suite.
                           return "slice" + std::to_string(info.param.slice) + "_ir" +
                                  std::to_string(info.param.irLength) + (info.param.threaded ? "_threaded" : "");
                         });

// Stereo routings: out0 = in0*f0 + in1*f2, out1 = in0*f1 + in1*f3 for four
// filters; the split and mono-IR routings; the mono fallback for three.
struct StereoCase {
  // Selects the routing: 1, 2 and 4 filters have stereo routings of their own, and 3 leads to the
  // mono mix.
  unsigned numFilters;
  bool threaded;
};
void PrintTo(const StereoCase& c, std::ostream* os) {
  *os << c.numFilters << " filters" << (c.threaded ? ", threaded" : "");
}

class StereoOracle : public ::testing::TestWithParam<StereoCase> {};

TEST_P(StereoOracle, RoutesEverySourceThroughItsFilter) {
  const StereoCase c = GetParam();
  const unsigned slice = 256;
  auto pattern = patternFor(slice);
  Convolver::Convolver convolver(pattern, c.threaded);
  const unsigned irLength = 2048 * 2 + 333;
  std::vector<std::vector<float>> h;
  std::vector<boost::shared_ptr<Filter>> filters;
  for (unsigned i = 0; i < c.numFilters; ++i) {
    // The second argument differs for each filter, so the responses differ and a swapped pair
    // shows up as an error.
    h.push_back(decayingIR(irLength, 100 + i));
    filters.push_back(boost::make_shared<Filter>(convolver.kernel, pattern, h[i].data(), irLength,
                                                 "ir[" + std::to_string(i) + "]"));
  }
  bool mayChange = false;
  unsigned numOutputs = 2;
  convolver.setupStereoIn(filters, mayChange, numOutputs, 1.0f);

  const std::size_t length = irLength + 4 * 2048;
  std::vector<float> x0 = noise(length, 1), x1 = noise(length, 2);
  auto y = run(convolver, {x0, x1}, 2, slice);

  std::vector<double> want0(length), want1(length);
  // Adds to the target instead of replacing it, because with four filters each output is the sum
  // of two convolutions.
  auto add = [&](std::vector<double>& to, const std::vector<float>& x, const std::vector<float>& f) {
    auto part = direct(x, f, length);
    for (std::size_t k = 0; k < length; ++k) to[k] += part[k];
  };
  if (c.numFilters == 1) {
    add(want0, x0, h[0]);
    add(want1, x1, h[0]);
  } else if (c.numFilters == 2) {
    add(want0, x0, h[0]);
    add(want1, x1, h[1]);
  } else if (c.numFilters == 4) {
    // The filter index is 2 * input + output, so h[2] takes input 1 to output 0 and h[1] takes
    // input 0 to output 1.
    add(want0, x0, h[0]);
    add(want0, x1, h[2]);
    add(want1, x0, h[1]);
    add(want1, x1, h[3]);
  } else {
    std::vector<float> mono(length);
    // The same gain the engine logs as 0.707107. Both outputs get the same mix through different
    // filters, and h[2] adds to neither.
    const float g = std::sqrt(0.5f);
    for (std::size_t k = 0; k < length; ++k) mono[k] = g * x0[k] + g * x1[k];
    add(want0, mono, h[0]);
    add(want1, mono, h[1]);
  }
  EXPECT_LE(relativeError(y[0], want0), 1e-5);
  EXPECT_LE(relativeError(y[1], want1), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Engine, StereoOracle,
                         ::testing::Values(StereoCase{1, false}, StereoCase{2, false}, StereoCase{4, false},
                                           StereoCase{3, false}, StereoCase{4, true}, StereoCase{2, true}),
                         [](const ::testing::TestParamInfo<StereoCase>& info) {
                           return std::to_string(info.param.numFilters) + "filters" +
                                  (info.param.threaded ? "_threaded" : "");
                         });

TEST(NoLatency, UnitImpulseReturnsTheInputFromTheFirstSample) {
  // The slices cover both kinds of pattern: 64 and 512 use two partition sizes, 4096 a single one.
  for (unsigned slice : {64u, 512u, 4096u}) {
    auto pattern = patternFor(slice);
    Convolver::Convolver convolver(pattern, false);
    const float unit[5] = {1, 0, 0, 0, 0};
    std::vector<boost::shared_ptr<Filter>> filters{
        boost::make_shared<Filter>(convolver.kernel, pattern, unit, 5, "UnitImpulse[0]")};
    bool mayChange = false;
    unsigned numOutputs = 1;
    convolver.setupMonoIn(filters, mayChange, numOutputs, nullptr);
    std::vector<float> x = noise(4 * slice, 3);
    auto y = run(convolver, {x}, 1, slice);
    // Comparing at equal indices means that a delay of even one sample fails. ASSERT stops at the
    // first mismatch instead of reporting thousands.
    for (std::size_t k = 0; k < x.size(); ++k) ASSERT_NEAR(y[0][k], x[k], 1e-6) << "slice " << slice << " k " << k;
  }
}

}  // namespace
