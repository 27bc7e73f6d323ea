// The reference itself: the FFT convolution agrees with the direct sum, and
// the direct sum with hand-computed cases. Other suites trust both.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/oracle/Reference.h"

namespace {

// The result has 3 + 4 - 1 = 6 samples. For example, y[3] = 1 * 1 + 2 * 3 + (-1) * 0 = 7 and y[4]
// = 2 * 1 + (-1) * 3 = -1.
TEST(Reference, DirectSumOfAHandWorkedCase) {
  const std::vector<float> x = {1.0f, 2.0f, -1.0f};
  const std::vector<float> h = {0.5f, 0.0f, 3.0f, 1.0f};
  const std::vector<double> y = Reference::directConvolution(x.data(), x.size(), h.data(), h.size());
  const std::vector<double> want = {0.5, 1.0, 2.5, 7.0, -1.0, -1.0};
  // A fatal check, so that the loop below never indexes past the end of a shorter result.
  ASSERT_EQ(y.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(y[i], want[i]) << "sample " << i;
}

// One side is empty in each call, the signal first and then the filter. The empty side is a null
// pointer with length 0, so it must not be read.
TEST(Reference, EmptyInputGivesEmptyResult) {
  const std::vector<float> h = {1.0f};
  EXPECT_TRUE(Reference::directConvolution(nullptr, 0, h.data(), 1).empty());
  EXPECT_TRUE(Reference::fftConvolution(h.data(), 1, nullptr, 0).empty());
}

TEST(Reference, FftOfAnImpulseIsFlatAndInvertsWithTheSizeAsGain) {
  std::vector<std::complex<double>> data(16);
  // Off position 0 the bins keep magnitude 1 but differ in phase, so the inverse has to undo those
  // phases to bring the peak back to index 3.
  data[3] = 1.0;
  Reference::fft(data, false);
  for (std::size_t k = 0; k < data.size(); ++k) EXPECT_NEAR(std::abs(data[k]), 1.0, 1e-15) << "bin " << k;
  Reference::fft(data, true);
  for (std::size_t i = 0; i < data.size(); ++i)
    EXPECT_NEAR(data[i].real(), i == 3 ? 16.0 : 0.0, 1e-13) << "sample " << i;
}

struct Lengths {
  std::size_t nx, nh;
};

class ReferenceFftConvolution : public ::testing::TestWithParam<Lengths> {};

// The direct sum sets both the expected length and the scale of the tolerance. Lengths 512 and 513
// give 1024 samples, which fill a power of two exactly, while 3000 and 1100 give 4099 and need
// 8192.
TEST_P(ReferenceFftConvolution, EqualsTheDirectSum) {
  const Lengths lengths = GetParam();
  const std::vector<float> x = Reference::noise(11, lengths.nx);
  const std::vector<float> h = Reference::decayingNoiseIR(12, lengths.nh);
  const std::vector<double> direct = Reference::directConvolution(x.data(), x.size(), h.data(), h.size());
  const std::vector<double> viaFft = Reference::fftConvolution(x.data(), x.size(), h.data(), h.size());
  ASSERT_EQ(viaFft.size(), direct.size());
  const double peak = Reference::peak(direct);
  double worst = 0.0;
  for (std::size_t i = 0; i < direct.size(); ++i) worst = std::max(worst, std::fabs(viaFft[i] - direct[i]));
  EXPECT_LE(worst, 1e-12 * peak);
}

// Lengths whose full result is just below, at and just above a power of two
// (the padding decides whether the result wraps around).
INSTANTIATE_TEST_SUITE_P(Lengths, ReferenceFftConvolution,
                         ::testing::Values(Lengths{1, 1}, Lengths{1, 7}, Lengths{5, 4}, Lengths{512, 513},
                                           Lengths{511, 2}, Lengths{3000, 1100}, Lengths{20000, 4097}),
                         [](const ::testing::TestParamInfo<Lengths>& info) {
                           return "Signal" + std::to_string(info.param.nx) + "_Filter" + std::to_string(info.param.nh);
                         });

TEST(Reference, NoiseIsDeterministicAndInRange) {
  const std::vector<float> a = Reference::noise(7, 1000, 0.5f);
  const std::vector<float> b = Reference::noise(7, 1000, 0.5f);
  const std::vector<float> c = Reference::noise(8, 1000, 0.5f);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (float s : a) {
    EXPECT_GE(s, -0.5f);
    EXPECT_LT(s, 0.5f);
  }
}

TEST(Reference, DecayingIRFallsByTheGivenLevelButKeepsItsTail) {
  const std::vector<float> ir = Reference::decayingNoiseIR(3, 48000, 30.0);
  // Averaging over 1000 samples evens out the noise, leaving the envelope's level.
  auto rms = [&](std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += double(ir[i]) * ir[i];
    return std::sqrt(sum / double(end - begin));
  };
  // The windows are centred 47000 samples apart, so the envelope falls about 30 * 47000 / 48000 =
  // 29.4 dB between them; the 1.5 dB margin covers that and the noise's spread.
  const double ratioDb = 20.0 * std::log10(rms(0, 1000) / rms(47000, 48000));
  EXPECT_NEAR(ratioDb, 30.0, 1.5);
  EXPECT_GT(rms(47000, 48000), 0.0);
}

TEST(Reference, CompareReportsTheFirstSampleOverTheBound) {
  const std::vector<double> expected = {0.0, 1.0, -2.0, 0.5};
  const std::vector<float> actual = {0.0f, 1.0f, -2.0f + 1e-3f, 0.5f + 1e-2f};
  // The bound is 1e-3 * 2 = 2e-3, so the error of 1e-3 at index 2 passes and the 1e-2 at index 3
  // is the first over it.
  const Reference::Comparison c = Reference::compare(actual.data(), expected, 0, 4, 1e-3);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.firstBadIndex, 3u);
  EXPECT_EQ(c.worstIndex, 3u);
  EXPECT_DOUBLE_EQ(c.peak, 2.0);
  // Ordered comparisons with NaN are false, so a plain error > bound test would miss this sample;
  // it has to count as bad.
  const std::vector<float> nan = {0.0f, std::nanf(""), -2.0f, 0.5f};
  EXPECT_EQ(Reference::compare(nan.data(), expected, 0, 4, 1e-3).firstBadIndex, 1u);
}

}  // namespace
