// The test bundle has no noise resources: the measurement reports the open
// error, measures silence, and impulse responses stay unscaled.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/FilterLab.h"
#include "effect/BundleResources.h"
#include "platform/CoreServices.h"
#include "tests/measurement/MeasurementHelpers.h"
#include "tests/support/LogCapture.h"

using namespace Convolver;
using namespace measurement_test;
using testsupport::LogCapture;

namespace {

// The effect's reader of its bundle's noise, as the effect installs it.
[[maybe_unused]] const bool installed = (CathedrixResources::install(), true);

TEST(MissingNoiseResource, PrintsTheOpenErrorAndLeavesSilence) {
  LogCapture log;
  const auto signal = loadSignalFromBundle("pinknoise", 777);
  for (unsigned i = 0; i < 777; ++i) ASSERT_EQ(signal[i], 0.0f) << "sample " << i;
  const std::string expected = std::string("FilterLab: ERROR ON OPEN: ") + GetMacOSStatusErrorString(fnfErr) + " (";
  EXPECT_EQ(log.count(expected), 1u) << log.text();
}

TEST(MissingNoiseResource, MeasuresNoGainAndTheResponseGetsAScaleOfOneWithAWarning) {
  LogCapture log;
  const auto pattern = fixedPattern(512);
  Kernel kernel(pattern);
  const float impulse[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  Filter filter(kernel, pattern, impulse, 5, "impulse");
  {
    FilterLab lab(&filter, kernel);
    for (unsigned i = 0; i < lab.totalLength; ++i) ASSERT_EQ(lab.testSignal[i], 0.0f) << "sample " << i;
    EXPECT_FALSE(std::isfinite(lab.measureGain()));
  }

  UnitIR unit(kernel, pattern);
  EXPECT_EQ(unit.scale, 1.0f);
  const std::string text = log.text();
  EXPECT_NE(text.find("WARNING: IR::IR(): channel 0 of UnitImpulse gives no finite gain"), std::string::npos)
      << text;
  EXPECT_NE(text.find("IR::IR(): scaling filters by 1\n"), std::string::npos) << text;
  // The spectra are the unit impulse's own, unscaled.
  Filter direct(kernel, pattern, impulse, 5, "direct");
  const FreqBlock& got = *unit.getFilters()[0]->getBlocks()[0];
  const FreqBlock& want = *direct.getBlocks()[0];
  for (unsigned k = 0; k < want.size(); ++k) ASSERT_EQ(got.bins[k].r, want.bins[k].r) << "bin " << k;
}

}  // namespace
