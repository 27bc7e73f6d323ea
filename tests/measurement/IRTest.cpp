// Impulse responses: one filter per channel, normalised by the loudest.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/FilterLab.h"
#include "tests/measurement/MeasurementHelpers.h"
#include "tests/support/LogCapture.h"

using namespace Convolver;
using namespace measurement_test;
using testsupport::LogCapture;

namespace {

// Every bin of every partition of a and b, b times factor.
void expectSameSpectra(Signal& a, Signal& b, float factor) {
  // The loops below index both signals by a's counts, so the sizes are asserted first. A failed
  // ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(a.getTimeSize(), b.getTimeSize());
  ASSERT_EQ(a.getBlocks().size(), b.getBlocks().size());
  for (std::size_t p = 0; p < a.getBlocks().size(); ++p) {
    const FreqBlock& x = *a.getBlocks()[p];
    const FreqBlock& y = *b.getBlocks()[p];
    ASSERT_EQ(x.size(), y.size()) << "partition " << p;
    for (unsigned k = 0; k < x.size(); ++k) {
      // Equality is exact, with no tolerance: a must hold the very float that one multiplication
      // of b's bin by factor gives. Scaling in several rounded steps could differ in the last bit
      // and fail here.
      ASSERT_EQ(x.bins[k].r, y.bins[k].r * factor) << "partition " << p << " bin " << k;
      ASSERT_EQ(x.bins[k].i, y.bins[k].i * factor) << "partition " << p << " bin " << k;
    }
  }
}

TEST(UnitImpulse, IsOneMeasuredChannelNamedUnitImpulseWithAScaleOfOne) {
  LogCapture log;
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  UnitIR unit(kernel, pattern);

  ASSERT_EQ(unit.getFilters().size(), 1u);
  Filter& filter = *unit.getFilters()[0];
  EXPECT_EQ(filter.name, "UnitImpulse[0]");
  EXPECT_EQ(filter.length, 5u);
  EXPECT_EQ(filter.getTimeSize(), 512u);
  EXPECT_EQ(std::vector<float>(filter.samples, filter.samples + 5), (std::vector<float>{1, 0, 0, 0, 0}));
  // The scale comes from a measurement, so it is compared within 1e-4 and not exactly.
  EXPECT_NEAR(unit.scale, 1.0f, 1e-4);
  EXPECT_TRUE(log.contains("IR::IR(): 1 channels of 5 samples\n")) << log.text();
  EXPECT_TRUE(log.contains("IR::IR(): scaling filters by ")) << log.text();
  EXPECT_FALSE(log.contains("WARNING")) << log.text();
}

TEST(StereoResponse, IsScaledByTheLouderChannelAndKeepsTheBalance) {
  const auto pattern = twoSizePattern(64, 8);
  Kernel kernel(pattern);
  // Right is left doubled, which is exact in float, so the two gains stand at 2 to 1 whatever the
  // noise is.
  const std::vector<float> left = decayingNoise(900, 11);
  std::vector<float> right(left);
  for (float& v : right) v *= 2.0f;

  std::vector<const float*> channels{left.data(), right.data()};
  IR ir(kernel, pattern, channels, 900, true, "room.wav");
  ASSERT_EQ(ir.getFilters().size(), 2u);
  EXPECT_EQ(ir.getFilters()[0]->name, "room.wav[0]");
  EXPECT_EQ(ir.getFilters()[1]->name, "room.wav[1]");

  // The scale is the reciprocal of the right channel's own measured gain.
  Filter rightAlone(kernel, pattern, right.data(), 900, "right");
  // Exact equality holds because rightAlone has the same samples, pattern and kernel as the IR's
  // second channel, so its measurement repeats to the last bit.
  EXPECT_EQ(ir.scale, 1.0f / rightAlone.measureGain());

  // Measured again after scaling: right at unit gain, left at half of it.
  EXPECT_NEAR(ir.getFilters()[1]->measureGain(), 1.0f, 1e-4);
  // Both channels share one scale. With a left gain of g the right one is 2g, the scale is 1/(2g),
  // and left ends at g/(2g) = 0.5. Scaling each channel by itself would give 1 here.
  EXPECT_NEAR(ir.getFilters()[0]->measureGain(), 0.5f, 1e-4);
  // The time samples stay as read.
  EXPECT_EQ(std::vector<float>(ir.getFilters()[1]->samples, ir.getFilters()[1]->samples + 900), right);
}

// A response read at an absurd level (finite samples near the largest
// float, or far below 1) is measured and normalised as if read at a sane
// one: normalisation makes the level irrelevant, so it is brought to one by
// an exact power of two before anything is transformed or squared.
struct LevelCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  // Multiplies every sample of both channels. At 1e38 a sample must stay below about 3.4 in
  // magnitude, or the product overflows to infinity.
  float factor;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LevelCase.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ResponseLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ResponseLevel, AnyFiniteLevelGivesTheSameNormalisedResponse) {
  LogCapture quiet;
  const auto pattern = twoSizePattern(64, 8);
  Kernel kernel(pattern);
  const std::vector<float> left = decayingNoise(1500, 21), right = decayingNoise(1500, 22);
  std::vector<float> loudLeft(left), loudRight(right);
  // The powers of two only shift the exponent while results stay in the normal range, but 1e38 and
  // 1e6 round each sample. That is one reason the spectra are compared with a tolerance.
  for (float& v : loudLeft) v *= GetParam().factor;
  for (float& v : loudRight) v *= GetParam().factor;

  std::vector<const float*> sane{left.data(), right.data()}, loud{loudLeft.data(), loudRight.data()};
  IR reference(kernel, pattern, sane, 1500, true, "sane.wav");
  IR ir(kernel, pattern, loud, 1500, true, "loud.wav");
  ASSERT_EQ(ir.getFilters().size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    Signal& a = *ir.getFilters()[c];
    Signal& b = *reference.getFilters()[c];
    ASSERT_EQ(a.getBlocks().size(), b.getBlocks().size());
    // Both maxima run over all partitions of one channel, so the bound is relative to the
    // channel's largest reference bin and not to each bin, where tiny values would fail on
    // rounding alone.
    double largest = 0.0, error = 0.0;
    bool finite = true;
    for (std::size_t p = 0; p < a.getBlocks().size(); ++p)
      for (unsigned k = 0; k < a.getBlocks()[p]->size(); ++k) {
        const Complex x = a.getBlocks()[p]->bins[k], y = b.getBlocks()[p]->bins[k];
        // Needed beside the error: std::max(error, NaN) returns error, because a comparison with
        // NaN is false, so a NaN bin would otherwise go unnoticed.
        finite = finite && std::isfinite(x.r) && std::isfinite(x.i);
        largest = std::max(largest, std::hypot(double(y.r), double(y.i)));
        error = std::max(error, std::hypot(double(x.r) - y.r, double(x.i) - y.i));
      }
    EXPECT_TRUE(finite) << "channel " << c;
    EXPECT_LE(error, 1e-5 * largest) << "channel " << c;
    EXPECT_NEAR(ir.getFilters()[c]->measureGain(), reference.getFilters()[c]->measureGain(), 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ResponseLevel,
                         ::testing::Values(LevelCase{"Near1e38", 1e38f}, LevelCase{"TwoTo100", 0x1p100f},
                                           LevelCase{"OneMillion", 1e6f}, LevelCase{"TwoToMinus100", 0x1p-100f}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

TEST(UnnormalisedResponse, KeepsItsSpectraAndNamesEveryChannelInOrder) {
  LogCapture log;
  const auto pattern = fixedPattern(256);
  Kernel kernel(pattern);
  std::vector<std::vector<float>> data;
  std::vector<const float*> channels;
  for (unsigned c = 0; c < 4; ++c) data.push_back(decayingNoise(600, 20 + c));
  // These are raw pointers into data, so data has to stay alive and unchanged while the IR is
  // built from them.
  for (auto& d : data) channels.push_back(d.data());

  IR ir(kernel, pattern, channels, 600, false, "hall.wav");
  EXPECT_EQ(ir.scale, 1.0f);
  ASSERT_EQ(ir.getFilters().size(), 4u);
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_EQ(ir.getFilters()[c]->name, "hall.wav[" + std::to_string(c) + "]");
    Filter direct(kernel, pattern, data[c].data(), 600, "direct");
    // A factor of 1 asks for spectra equal to those of a filter built directly. Each channel has
    // its own seed, so swapped channels would show as well.
    expectSameSpectra(*ir.getFilters()[c], direct, 1.0f);
  }
  EXPECT_TRUE(log.contains("IR::IR(): 4 channels of 600 samples\n")) << log.text();
  EXPECT_FALSE(log.contains("scaling filters by")) << log.text();
}

TEST(BlockPatternChange, RepartitionsEveryChannelAndReappliesTheScale) {
  const auto before = fixedPattern(512);
  const auto after = twoSizePattern(64, 4);
  Kernel kernel(before);
  const std::vector<float> taps = decayingNoise(700, 5);
  std::vector<const float*> channels{taps.data()};
  IR ir(kernel, before, channels, 700, true, "plate.wav");
  const float scale = ir.scale;
  ASSERT_TRUE(std::isfinite(scale));
  // With a scale of 1 the comparison below would pass even if the scale were not applied again
  // after the change.
  ASSERT_NE(scale, 1.0f);

  // Capture starts after the IR is built, so the text holds what is logged from the pattern change
  // on.
  LogCapture log;
  // Another pointer to the same pattern object, but not const; the filter's pattern is compared
  // with after by pointer further down.
  boost::shared_ptr<BlockPattern> next = after;
  ir.setBlockPattern(kernel, next);
  EXPECT_EQ(ir.scale, scale);
  EXPECT_EQ(ir.getFilters()[0]->blockPattern, after);
  Filter direct(kernel, after, taps.data(), 700, "direct");
  // direct is cut from the original taps and never scaled. A match at factor scale shows that the
  // scale was applied once, and not on top of spectra already scaled.
  expectSameSpectra(*ir.getFilters()[0], direct, scale);
  EXPECT_TRUE(log.contains("IR::setBlockPattern(): scaling filters by ")) << log.text();
}

// Silent and empty responses have no gain to divide by: they stay as they
// are, with a warning, and never get an infinite or NaN factor.
struct SilentCase {
  const char* name;
  friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
  // Samples per channel; 0 stands for an empty response.
  unsigned length;
  unsigned channels;
};

class SilentResponse : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentResponse, GetsAScaleOfOneAndAWarning) {
  const SilentCase c = GetParam();
  LogCapture log;
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  // One sample more than needed, so that data() points at a real element even when the length is
  // 0.
  std::vector<float> zeros(c.length + 1, 0.0f);
  // All channels point at the same zeros.
  std::vector<const float*> channels(c.channels, zeros.data());
  IR ir(kernel, pattern, channels, c.length, true, "silence.wav");
  EXPECT_EQ(ir.scale, 1.0f);
  ASSERT_EQ(ir.getFilters().size(), c.channels);
  for (auto& filter : ir.getFilters()) {
    for (auto& block : filter->getBlocks()) {
      for (const Convolver::Complex& bin : block->bins) {
        // This also catches a bad factor: 0 times infinity is NaN, which equals nothing, so the
        // assertion would fail.
        ASSERT_EQ(bin.r, 0.0f);
        ASSERT_EQ(bin.i, 0.0f);
      }
    }
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("WARNING: IR::IR(): every channel of silence.wav measures a gain of 0"), std::string::npos)
      << text;
  EXPECT_NE(text.find("IR::IR(): scaling filters by 1\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Responses, SilentResponse,
                         ::testing::Values(SilentCase{"StereoZeros", 300, 2}, SilentCase{"EmptyMono", 0, 1}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

TEST(CancelledResponse, IsNeverBuilt) {
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  const std::vector<float> taps = decayingNoise(300, 9);
  std::vector<const float*> channels{taps.data(), taps.data()};
  CancelFlag cancel(true);
  // The flag is set before the constructor starts, so the build has to give up with Cancelled by
  // itself; no other thread takes part.
  EXPECT_THROW(IR(kernel, pattern, channels, 300, true, "gone.wav", &cancel), Cancelled);
}

TEST(CancelledResponse, StopsInTheMiddleOfMeasuringAChannel) {
  const auto pattern = fixedPattern(64);
  Kernel kernel(pattern);
  // Long enough that measuring a channel outlasts the log line's delivery.
  const std::vector<float> taps = decayingNoise(1000000, 13);
  std::vector<const float*> channels{taps.data(), taps.data()};
  CancelFlag cancel(false);
  LogCapture log;
  // Sets the flag once the log reports that a measurement has begun, so the cancel arrives during
  // the work and not before it.
  log.onDelivery([&](const std::string& text) {
    if (text.find("FilterLab: measuring") != std::string::npos) cancel = true;
  });
  // The async policy forces a thread of its own. A deferred task would run only inside get(), and
  // wait_for would report deferred instead of waiting.
  std::future<bool> cancelled = std::async(std::launch::async, [&] {
    try {
      IR ir(kernel, pattern, channels, 1000000, true, "long.wav", &cancel);
      return false;
    } catch (const Cancelled&) {
      return true;
    }
  });
  const bool ended = cancelled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // After a timeout the flag is set from here too, giving get() below a further chance to return;
  // ended keeps the failure for the assertion.
  if (!ended) cancel = true;
  const bool wasCancelled = cancelled.get();
  // The callback refers to the local cancel, so it is removed before an ASSERT can leave the test.
  log.onDelivery(nullptr);
  ASSERT_TRUE(ended) << "the cancelled build did not end";
  EXPECT_TRUE(wasCancelled);
  EXPECT_FALSE(log.contains("scaling filters by")) << log.text();
}


// ---- the level does not depend on the slice size ----

// The pattern the effect chooses for slices of n frames.
boost::shared_ptr<BlockPattern> slicePattern(unsigned n) {
  // The second argument drops as slices grow: 512 gets 8, 1000 gets 4, 1156 gets 2, and from 2048
  // on there is a single partition size.
  if (n <= 512) return MultiSizeBlockPattern::make(n, 8);
  if (n <= 1024) return MultiSizeBlockPattern::make(n, 4);
  if (n <= 2047) return MultiSizeBlockPattern::make(n, 2);
  return fixedPattern(n);
}

// A hall-like response at 48 kHz: a direct impulse, then noise decaying by
// 60 dB over `seconds`.
std::vector<float> hallLike(double seconds, std::uint32_t seed) {
  // For example, 0.05 seconds gives 2400 samples and 2.5 seconds gives 120000.
  const unsigned length = static_cast<unsigned>(seconds * 48000.0);
  std::vector<float> taps = decayingNoise(length, seed);
  // The power of ten falls from 1 to 0.001, which is 60 dB; halfway it is about 0.032, or -30 dB.
  // The exponential rises from 1 to about 20, so the total is 60 dB only if the noise itself falls
  // as exp(-3i/length).
  for (unsigned i = 0; i < length; ++i)
    taps[i] = 0.3f * taps[i] * std::exp(3.0f * static_cast<float>(i) / static_cast<float>(length)) *
              std::pow(10.0f, -3.0f * static_cast<float>(i) / static_cast<float>(length));
  // Overwrites the first noise sample, so the length must be at least 1.
  taps[0] = 1.0f;
  return taps;
}

struct SliceLevelCase {
  const char* name;
  double seconds;
};
void PrintTo(const SliceLevelCase& c, std::ostream* os) { *os << c.name; }

class SliceLevel : public ::testing::TestWithParam<SliceLevelCase> {};

TEST_P(SliceLevel, TheNormalisationOfAResponseIsTheSameForEverySliceSizeWithinAHundredthOfADecibel) {
  LogCapture quiet;
  const std::vector<float> taps = hallLike(GetParam().seconds, 31);
  std::vector<const float*> channels{taps.data()};
  const unsigned length = static_cast<unsigned>(taps.size());
  std::vector<std::pair<unsigned, double>> levels;  // slice, scale in dB
  // Slices up to 512 use the factor 8, 1000 and 1024 the factor 4, and those from 2048 a single
  // size. 1000 is the one that is not a power of two.
  for (unsigned slice : {64u, 128u, 256u, 512u, 1000u, 1024u, 2048u, 4096u, 8192u}) {
    const auto pattern = slicePattern(slice);
    Kernel kernel(pattern);
    IR ir(kernel, pattern, channels, length, true, "hall.wav");
    // In decibels a fixed tolerance means a fixed ratio: 0.01 dB is about 0.12 percent of the
    // scale.
    levels.emplace_back(slice, 20.0 * std::log10(static_cast<double>(ir.scale)));
  }
  // Each level is held against that of the first slice size, 64, so two others may differ by up to
  // 0.02 dB.
  for (const auto& level : levels)
    EXPECT_NEAR(level.second, levels.front().second, 0.01)
        << "slices of " << level.first << " against " << levels.front().first;
}

INSTANTIATE_TEST_SUITE_P(Responses, SliceLevel,
                         ::testing::Values(SliceLevelCase{"Room50ms", 0.05}, SliceLevelCase{"Hall1s", 1.0},
                                           SliceLevelCase{"Hall2500ms", 2.5}, SliceLevelCase{"Hall3s", 3.0}),
                         [](const ::testing::TestParamInfo<SliceLevelCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
