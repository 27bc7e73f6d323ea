// A noise resource shorter than the request is served repeated from its
// start. The test bundle carries a pinknoise.wav of 1000 samples.

#include <gtest/gtest.h>

#include <vector>

#include "Convolver/FilterLab.h"
#include "effect/BundleResources.h"
#include "tests/measurement/MeasurementHelpers.h"
#include "tests/support/LogCapture.h"

using namespace Convolver;
using namespace measurement_test;
using testsupport::LogCapture;

namespace {

// The effect's reader of its bundle's noise, as the effect installs it.
[[maybe_unused]] const bool installed = (CathedrixResources::install(), true);

TEST(ShortNoiseResource, ServesARequestOf2500AsTheThousandSamplesTwiceAndTheFirst500) {
  const SoundFile file = readSoundFile(MEASUREMENT_SHORT_NOISE_FILE);
  ASSERT_TRUE(file.opened);
  ASSERT_EQ(file.samples.size(), 1000u);
  ASSERT_NE(file.samples[0], file.samples[500]);  // not a constant, so a wrong offset shows

  LogCapture log;
  const auto signal = loadSignalFromBundle("pinknoise", 2500);
  for (unsigned i = 0; i < 2500; ++i) ASSERT_EQ(signal[i], file.samples[i % 1000]) << "sample " << i;

  std::vector<float> filled(2500, -1.0f);
  FilterLab::fillWithPinkNoise(filled.data(), 2500);
  for (unsigned i = 0; i < 2500; ++i) ASSERT_EQ(filled[i], file.samples[i % 1000]) << "sample " << i;
  EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

TEST(ShortNoiseResource, ServesAShorterRequestFromItsStart) {
  const SoundFile file = readSoundFile(MEASUREMENT_SHORT_NOISE_FILE);
  ASSERT_TRUE(file.opened);
  const auto signal = loadSignalFromBundle("pinknoise", 300);
  for (unsigned i = 0; i < 300; ++i) ASSERT_EQ(signal[i], file.samples[i]) << "sample " << i;
}

}  // namespace
