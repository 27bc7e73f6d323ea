// The effect bundle's resources as the effect reads and writes them, through
// the platform layer: the noise found by the bundle's identifier in the real
// component bundle, and inspection signals written as WAVE files.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Convolver/FilterLab.h"
#include "effect/BundleResources.h"
#include "tests/measurement/MeasurementHelpers.h"
#include "tests/support/LogCapture.h"

using namespace Convolver;
using namespace measurement_test;
using testsupport::LogCapture;

namespace {

// Checks resource reading and signal writing end to end by comparing what the effect code produces
// with what libsndfile reads from the same files. The initializer below runs install() during
// static initialization, ahead of the test bodies, because the bundle lookup is exercised without
// further setup. Failures show up as log lines, so the tests hold a LogCapture across the call
// they examine.
[[maybe_unused]] const bool installed = (CathedrixResources::install(), true);

TEST(BundleNoise, IsTheGeneratedNoiseFileFoundThroughTheBundleIdentifier) {
  for (const char* name : {"pinknoise", "whitenoise"}) {
    SCOPED_TRACE(name);
    const SoundFile file = readSoundFile(std::string(MEASUREMENT_NOISE_FOLDER) + "/" + name + ".wav");
    ASSERT_TRUE(file.opened);
    ASSERT_GT(file.samples.size(), 48000u);
    LogCapture log;
    const unsigned count = static_cast<unsigned>(file.samples.size()) + 100;  // past the end: repeated
    const auto signal = loadSignalFromBundle(name, count);
    // With a file of N samples, index N must equal sample 0 and the last index, N + 99, sample 99.
    for (unsigned i = 0; i < count; ++i) ASSERT_EQ(signal[i], file.samples[i % file.samples.size()]) << i;
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
  }
}

TEST(SignalFile, IsAOneChannelFloatWaveAt48000HzScaledAndReplacesAnOldFile) {
  const char* path = "filterlab_save.wav";
  // Longer than the second signal, so samples left over from the old file would make the size
  // differ from 3.
  const float five[5] = {9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
  FilterLab::save(path, five, 5, 1.0f);
  const float data[3] = {1.0f, 2.0f, 3.0f};
  FilterLab::save(path, data, 3, 0.5f);

  const SoundFile file = readSoundFile(path);
  ASSERT_TRUE(file.opened);
  EXPECT_EQ(file.info.samplerate, 48000);
  EXPECT_EQ(file.info.channels, 1);
  EXPECT_EQ(file.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(file.samples, (std::vector<float>{0.5f, 1.0f, 1.5f}));
  std::remove(path);
}

TEST(SignalFile, ThatCannotBeCreatedIsReportedAndNothingElseHappens) {
  LogCapture log;
  const float data[3] = {1.0f, 2.0f, 3.0f};
  // The missing folder makes creation fail, and the log line is what the test can observe.
  FilterLab::save("no-such-folder/signal.wav", data, 3, 1.0f);
  EXPECT_TRUE(log.contains("FilterLab: ERROR ON CREATE: ")) << log.text();
}

}  // namespace
