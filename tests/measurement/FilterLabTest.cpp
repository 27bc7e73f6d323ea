// Gain measurement on the generated pink noise (TestNoise.cpp serves it).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kiss_fftr.h>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/FilterLab.h"
#include "tests/measurement/MeasurementHelpers.h"
#include "tests/support/LogCapture.h"

using namespace Convolver;
using namespace measurement_test;
using testsupport::LogCapture;

namespace {

// ---- where the window lies ----

struct LengthCase {
  unsigned timeSize;
  unsigned blockSize;
  unsigned measureLength;
  unsigned totalLength;
  friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << "T=" << c.timeSize << " B=" << c.blockSize; }
};

class MeasurementLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(MeasurementLengths, DoubleThePaddedLengthToAtLeast48000AndRoundTheRunToWholeFrames) {
  const LengthCase c = GetParam();
  const FilterLab::Lengths lengths = FilterLab::lengthsFor(c.timeSize, c.blockSize);
  EXPECT_EQ(lengths.measureStart, c.timeSize);
  EXPECT_EQ(lengths.measureLength, c.measureLength);
  EXPECT_EQ(lengths.totalLength, c.totalLength);
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, MeasurementLengths,
                         ::testing::Values(LengthCase{1536, 512, 49152, 52224},    // 1300 taps, fixed 512
                                           LengthCase{512, 512, 65536, 66560},     //
                                           LengthCase{48000, 512, 48000, 144384},  // no doubling, rounded up
                                           LengthCase{50000, 512, 50000, 150016},  // already long enough
                                           LengthCase{47999, 512, 95998, 192000},  // one short of 48000
                                           LengthCase{1, 64, 65536, 65600},        //
                                           LengthCase{0, 512, 0, 0}));             // nothing to measure

TEST(MeasurementLengthsLimit, RunsThatWouldOverflowSampleCountsAreRefused) {
  EXPECT_THROW(FilterLab::lengthsFor(2000000000u, 512), std::length_error);
}

// ---- whole runs against a direct convolution ----

struct RunCase {
  const char* name;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
  unsigned taps;
  boost::shared_ptr<BlockPattern> (*pattern)();
  unsigned timeSize;
  unsigned measureLength;
  unsigned totalLength;
  // Every stride-th output sample is checked against the direct convolution
  // (a long filter's in full would take the direct sum minutes).
  unsigned stride = 1;
};

// Output sample n of the linear convolution of input[0, count) with taps.
double directSampleAt(const float* input, unsigned count, const std::vector<float>& taps, unsigned n) {
  double sum = 0.0;
  for (unsigned k = 0; k < taps.size() && k <= n; ++k)
    if (n - k < count) sum += static_cast<double>(taps[k]) * input[n - k];
  return sum;
}

boost::shared_ptr<BlockPattern> fixed512() { return fixedPattern(512); }
boost::shared_ptr<BlockPattern> twoSize64x8() { return twoSizePattern(64, 8); }

class MeasurementRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(MeasurementRun, FeedsNoiseThroughTheEngineAndMatchesADirectConvolution) {
  const RunCase c = GetParam();
  const auto pattern = c.pattern();
  const std::vector<float> taps = decayingNoise(c.taps, 7);
  Kernel kernel(pattern);
  Filter filter(kernel, pattern, taps.data(), c.taps, "run");
  FilterLab lab(&filter, kernel);

  ASSERT_EQ(lab.filterTimeSize, c.timeSize);
  ASSERT_EQ(lab.measureStart, c.timeSize);
  ASSERT_EQ(lab.measureLength, c.measureLength);
  ASSERT_EQ(lab.totalLength, c.totalLength);

  // Noise over T + measureLength samples, exactly the resource, then zeros.
  const unsigned noiseLength = c.timeSize + c.measureLength;
  const auto noise = loadSignalFromBundle("pinknoise", noiseLength);
  double noiseEnergy = 0.0;
  for (unsigned i = 0; i < noiseLength; ++i) {
    ASSERT_EQ(lab.testSignal[i], noise[i]) << "sample " << i;
    noiseEnergy += std::fabs(noise[i]);
  }
  ASSERT_GT(noiseEnergy, 0.0) << "the pink noise resource is silent";
  for (unsigned i = noiseLength; i < lab.totalLength; ++i) ASSERT_EQ(lab.testSignal[i], 0.0f) << "sample " << i;

  // The output, tail included, is the linear convolution of the two.
  if (c.stride > 1) {
    double peak = 0.0, worst = 0.0;
    for (unsigned i = 0; i < lab.totalLength; i += c.stride) {
      const double expected = directSampleAt(lab.testSignal.get(), lab.totalLength, taps, i);
      peak = std::max(peak, std::fabs(expected));
      worst = std::max(worst, std::fabs(expected - lab.resultSignal[i]));
    }
    EXPECT_LT(worst, 1e-5 * peak) << "largest error " << worst << " against a peak of " << peak;
    return;
  }
  const std::vector<double> expected = directConvolution(lab.testSignal.get(), lab.totalLength, taps);
  double peak = 0.0, worst = 0.0;
  for (unsigned i = 0; i < lab.totalLength; ++i) {
    peak = std::max(peak, std::fabs(expected[i]));
    worst = std::max(worst, std::fabs(expected[i] - lab.resultSignal[i]));
  }
  EXPECT_LT(worst, 1e-5 * peak) << "largest error " << worst << " against a peak of " << peak;

  // And the gain is that of the direct convolution over the window.
  double in = 0.0, out = 0.0;
  for (unsigned i = lab.measureStart; i < lab.measureStart + lab.measureLength; ++i) {
    in += std::fabs(lab.testSignal[i]);
    out += std::fabs(expected[i]);
  }
  EXPECT_NEAR(lab.measureGain(), out / in, 1e-5 * out / in);
}

// The window starts at the length padded to whole blocks of 4096, whatever
// the pattern.
INSTANTIATE_TEST_SUITE_P(Patterns, MeasurementRun,
                         ::testing::Values(RunCase{"Fixed512Of1300Taps", 1300, fixed512, 4096, 65536, 73728},
                                           RunCase{"Fixed512Of300Taps", 300, fixed512, 4096, 65536, 73728},
                                           RunCase{"TwoSize64x8Of700Taps", 700, twoSize64x8, 4096, 65536, 73728},
                                           // Long enough for several partitions of the run.
                                           RunCase{"Fixed512Of70000Taps", 70000, fixed512, 73728, 73728, 221184, 61},
                                           RunCase{"TwoSize64x8Of300000Taps", 300000, twoSize64x8, 303104, 303104,
                                                   909312, 997}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// ---- several filters in one run ----

TEST(MeasureGains, OneRunGivesEveryFilterTheGainItsOwnMeasurementGives) {
  // Two channels of one length (one shared run), one of another length and
  // one empty filter, as they come.
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  const std::vector<float> a = decayingNoise(40000, 21), b = decayingNoise(40000, 22), c = decayingNoise(900, 23);
  const float none[1] = {0.0f};
  Filter fa(kernel, pattern, a.data(), 40000, "a"), fb(kernel, pattern, b.data(), 40000, "b");
  Filter fc(kernel, pattern, c.data(), 900, "c"), empty(kernel, pattern, none, 0, "empty");
  fb.modify_Scale(0.25f);  // a normalised channel: measured as scaled
  const std::vector<float> gains = FilterLab::measureGains({&fa, &empty, &fb, &fc});
  ASSERT_EQ(gains.size(), 4u);
  EXPECT_EQ(gains[1], 0.0f);
  Filter* each[] = {&fa, &empty, &fb, &fc};
  for (int i : {0, 2, 3}) {
    FilterLab lab(each[i], kernel);
    EXPECT_EQ(gains[i], std::max(lab.measureGain(), lab.measurePeakGain())) << each[i]->name;
    EXPECT_EQ(gains[i], each[i]->measureGain()) << each[i]->name;
  }
  // Unequal channels measure unequal gains; the scale shows.
  EXPECT_NE(gains[0], gains[3]);
  Filter fbPlain(kernel, pattern, b.data(), 40000, "b unscaled");
  EXPECT_NEAR(gains[2], 0.25f * fbPlain.measureGain(), 1e-5f * gains[2]);
}

// ---- impulses ----

struct ImpulseCase {
  const char* name;
  friend void PrintTo(const ImpulseCase& c, std::ostream* os) { *os << c.name; }
  float amplitude;
  boost::shared_ptr<BlockPattern> (*pattern)();
};

boost::shared_ptr<BlockPattern> fixed128() { return fixedPattern(128); }

class ImpulseGain : public ::testing::TestWithParam<ImpulseCase> {};

TEST_P(ImpulseGain, AScaledUnitImpulseMeasuresItsScaleAndFilterGainIsTheLargerFigure) {
  const ImpulseCase c = GetParam();
  const auto pattern = c.pattern();
  const float impulse[5] = {c.amplitude, 0.0f, 0.0f, 0.0f, 0.0f};
  Kernel kernel(pattern);
  Filter filter(kernel, pattern, impulse, 5, "impulse");
  FilterLab lab(&filter, kernel);
  const float gain = lab.measureGain();
  const float peakGain = lab.measurePeakGain();
  EXPECT_NEAR(gain, c.amplitude, 1e-4 * c.amplitude);
  EXPECT_NEAR(peakGain, c.amplitude, 1e-4 * c.amplitude);
  // The measurement is deterministic, so the wrapper gives exactly the larger.
  EXPECT_EQ(filter.measureGain(), std::max(gain, peakGain));
}

INSTANTIATE_TEST_SUITE_P(Impulses, ImpulseGain,
                         ::testing::Values(ImpulseCase{"UnitFixed512", 1.0f, fixed512},
                                           ImpulseCase{"UnitTwoSize64x8", 1.0f, twoSize64x8},
                                           ImpulseCase{"QuarterFixed512", 0.25f, fixed512},
                                           ImpulseCase{"QuarterFixed128", 0.25f, fixed128}),
                         [](const ::testing::TestParamInfo<ImpulseCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- the resources themselves ----

TEST(NoiseResources, PinkAndWhiteNoiseAreBothInTheBundleAndDiffer) {
  LogCapture log;
  const unsigned count = 4800;
  std::vector<float> pink(count, 0.0f), white(count, 0.0f);
  FilterLab::fillWithPinkNoise(pink.data(), count);
  FilterLab::fillWithWhiteNoise(white.data(), count);
  EXPECT_FALSE(log.contains("ERROR")) << log.text();
  EXPECT_GT(FilterLab::measureEnergy(pink.data(), count), 0.0);
  EXPECT_GT(FilterLab::measureEnergy(white.data(), count), 0.0);
  EXPECT_NE(pink, white);
  // Pink noise has most of its power low: successive samples are alike,
  // unlike white noise's.
  double pinkStep = 0.0, whiteStep = 0.0;
  for (unsigned i = 1; i < count; ++i) {
    pinkStep += std::fabs(pink[i] - pink[i - 1]);
    whiteStep += std::fabs(white[i] - white[i - 1]);
  }
  EXPECT_LT(pinkStep / FilterLab::measureEnergy(pink.data(), count),
            0.5 * whiteStep / FilterLab::measureEnergy(white.data(), count));
}

TEST(NoiseResources, PinkNoiseHasEqualPowerInEveryOctave) {
  // Welch average of Hann-windowed 8192-point spectra over four seconds.
  const unsigned total = 4 * 48000, n = 8192;
  const auto noise = loadSignalFromBundle("pinknoise", total);
  std::vector<double> power(n / 2 + 1, 0.0);
  std::vector<float> frame(n);
  std::vector<kiss_fft_cpx> bins(n / 2 + 1);
  kiss_fftr_cfg plan = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  for (unsigned start = 0; start + n <= total; start += n / 2) {
    for (unsigned i = 0; i < n; ++i) frame[i] = noise[start + i] * (0.5f - 0.5f * std::cos(6.2831853f * i / n));
    kiss_fftr(plan, frame.data(), bins.data());
    for (unsigned k = 0; k <= n / 2; ++k) power[k] += bins[k].r * bins[k].r + bins[k].i * bins[k].i;
  }
  kiss_fftr_free(plan);

  std::vector<double> octaves;  // dB, 100 Hz to 12.8 kHz
  for (double low = 100.0; low < 20000.0; low *= 2.0) {
    double sum = 0.0;
    for (unsigned k = 0; k <= n / 2; ++k) {
      const double frequency = k * 48000.0 / n;
      if (frequency >= low && frequency < 2.0 * low) sum += power[k];
    }
    octaves.push_back(10.0 * std::log10(sum));
  }
  double mean = 0.0;
  for (double level : octaves) mean += level / octaves.size();
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    EXPECT_NEAR(octaves[i], mean, 2.0) << "octave from " << 100 * (1 << i) << " Hz";
  }
}

// ---- degenerate filters ----

TEST(EmptyFilter, MeasuresAGainOfZeroAtOnce) {
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  const float none[1] = {0.0f};
  Filter filter(kernel, pattern, none, 0, "empty");
  ASSERT_EQ(filter.getTimeSize(), 0u);
  EXPECT_EQ(filter.measureGain(), 0.0f);

  // The lab itself runs nothing either (and does not loop doubling 0).
  FilterLab lab(&filter, kernel);
  EXPECT_EQ(lab.totalLength, 0u);
  EXPECT_EQ(lab.measureLength, 0u);
}

// ---- cancellation ----

TEST(Cancellation, ARaisedFlagStopsTheMeasurementBeforeAnyWork) {
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  const float impulse[1] = {1.0f};
  Filter filter(kernel, pattern, impulse, 1, "impulse");
  CancelFlag cancel(true);
  EXPECT_THROW(FilterLab(&filter, kernel, &cancel), Cancelled);
  EXPECT_THROW(filter.measureGain(&cancel), Cancelled);
  // A lowered flag does not get in the way.
  cancel = false;
  EXPECT_NEAR(filter.measureGain(&cancel), 1.0f, 1e-4);
}

TEST(Cancellation, AFlagRaisedFromAnotherThreadEndsARunningMeasurementPromptly) {
  // Long enough (a few hundred milliseconds even with the measurement's large
  // partitions) that it cannot finish before the flag goes up.
  const auto pattern = fixedPattern(64);
  const std::vector<float> taps = decayingNoise(1000000, 3);
  Kernel kernel(pattern);
  Filter filter(kernel, pattern, taps.data(), static_cast<unsigned>(taps.size()), "long");

  CancelFlag cancel(false);
  std::atomic<bool> raised(false);
  LogCapture log;
  // The measurement announces its run just before it transforms the filter
  // and starts the frame loop: raise the flag right then, from the sink's
  // thread.
  log.onDelivery([&](const std::string& text) {
    if (text.find("FilterLab: measuring") != std::string::npos) {
      cancel = true;
      raised = true;
    }
  });

  enum class Outcome { Cancelled, Finished, Other };
  std::promise<Outcome> outcome;
  std::future<Outcome> result = outcome.get_future();
  std::thread loader([&] {
    try {
      filter.measureGain(&cancel);
      outcome.set_value(Outcome::Finished);
    } catch (const Cancelled&) {
      outcome.set_value(Outcome::Cancelled);
    } catch (...) {
      outcome.set_value(Outcome::Other);
    }
  });
  const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) cancel = true;  // let the thread end so the test can report
  loader.join();
  log.onDelivery(nullptr);
  ASSERT_TRUE(ended) << "the cancelled measurement did not end";
  EXPECT_TRUE(raised.load());
  EXPECT_EQ(result.get(), Outcome::Cancelled);
}

// ---- signal files ----

// What the signal-file seam was handed.
struct WrittenFile {
  std::string path;
  std::vector<float> samples;
};
std::vector<WrittenFile> writtenFiles;  // test thread only

void captureSignalFile(const char* path, const float* samples, unsigned count) {
  writtenFiles.push_back({path, std::vector<float>(samples, samples + count)});
}

// Installs the capturing writer for one test and takes it out again.
struct CapturedSignalFiles {
  CapturedSignalFiles() {
    writtenFiles.clear();
    setSignalFileWriter(&captureSignalFile);
  }
  ~CapturedSignalFiles() { setSignalFileWriter(nullptr); }
};

TEST(SaveSignal, HandsTheScaledSamplesAndThePathToTheWriter) {
  CapturedSignalFiles files;
  const float data[3] = {1.0f, 2.0f, 3.0f};
  FilterLab::save("filterlab_save.wav", data, 3, 0.5f);
  ASSERT_EQ(writtenFiles.size(), 1u);
  EXPECT_EQ(writtenFiles[0].path, "filterlab_save.wav");
  EXPECT_EQ(writtenFiles[0].samples, (std::vector<float>{0.5f, 1.0f, 1.5f}));
}

TEST(SaveSignal, WithoutAWriterNothingIsWrittenAndTheLogSaysSo) {
  LogCapture log;
  const float data[3] = {1.0f, 2.0f, 3.0f};
  FilterLab::save("nowhere.wav", data, 3, 1.0f);
  EXPECT_TRUE(log.contains("FilterLab: ERROR ON CREATE: no signal file writer for nowhere.wav\n")) << log.text();
}

TEST(SaveSignal, TestAndResultSignalsAreHandedOverWhole) {
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  const float impulse[2] = {0.0f, 0.5f};
  Filter filter(kernel, pattern, impulse, 2, "delayed");
  FilterLab lab(&filter, kernel);
  CapturedSignalFiles files;
  lab.saveTestSignal("filterlab_test_signal.wav", 2.0f);
  lab.saveResultSignal("filterlab_result_signal.wav", 2.0f);

  ASSERT_EQ(writtenFiles.size(), 2u);
  const WrittenFile& test = writtenFiles[0];
  const WrittenFile& result = writtenFiles[1];
  EXPECT_EQ(test.path, "filterlab_test_signal.wav");
  EXPECT_EQ(result.path, "filterlab_result_signal.wav");
  ASSERT_EQ(test.samples.size(), lab.totalLength);
  ASSERT_EQ(result.samples.size(), lab.totalLength);
  for (unsigned i = 0; i < lab.totalLength; ++i) {
    ASSERT_EQ(test.samples[i], 2.0f * lab.testSignal[i]) << "sample " << i;
    ASSERT_EQ(result.samples[i], 2.0f * lab.resultSignal[i]) << "sample " << i;
  }
  // The filter delays by one sample and halves.
  EXPECT_NEAR(result.samples[1001], 0.5f * test.samples[1000], 1e-6);
}

TEST(FrequencyResponse, OfAHalvingFilterIsOneHalfAtEveryBin) {
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  const float half[1] = {0.5f};
  Filter filter(kernel, pattern, half, 1, "half");
  FilterLab lab(&filter, kernel);
  const int count = 257;
  const auto response = lab.measureFrequencyResponse(count, 1.0f);
  ASSERT_TRUE(response);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(response[i].first, 10.0f * i);
    EXPECT_NEAR(response[i].second, 0.5f, 1e-4) << "bin " << i;
  }
  EXPECT_FALSE(lab.measureFrequencyResponse(1, 1.0f));
  // Asking for more than the signals hold reads zeros past their end.
  const int longCount = 40961;  // 81920 points, more than the 66048 after the window start
  ASSERT_GT(2u * longCount - 2u, lab.totalLength - lab.measureStart);
  EXPECT_TRUE(lab.measureFrequencyResponse(longCount, 1.0f));
}

}  // namespace
