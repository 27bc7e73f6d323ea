// The measurement suite's noise source: the generated noise files read by
// path, the same noise the effect reads from its bundle, with no bundle and
// no platform layer around. Installed before any test runs.

#include <cstring>
#include <string>

#include "Convolver/FilterLab.h"
#include "tests/measurement/MeasurementHelpers.h"

namespace measurement_test {
namespace {

void testNoiseSource(const char* name, float* destination, unsigned count) {
  static const SoundFile pink = readSoundFile(std::string(MEASUREMENT_NOISE_FOLDER) + "/pinknoise.wav");
  static const SoundFile white = readSoundFile(std::string(MEASUREMENT_NOISE_FOLDER) + "/whitenoise.wav");
  const SoundFile* file = std::strcmp(name, "pinknoise") == 0    ? &pink
                          : std::strcmp(name, "whitenoise") == 0 ? &white
                                                                 : nullptr;
  if (file == nullptr || file->samples.empty()) return;
  const std::size_t size = file->samples.size();
  for (unsigned i = 0; i < count; ++i) destination[i] = file->samples[i % size];
}

[[maybe_unused]] const bool installed = (Convolver::setNoiseSource(&testNoiseSource), true);

}  // namespace
}  // namespace measurement_test
