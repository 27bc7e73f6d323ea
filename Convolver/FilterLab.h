// Gain measurement of a filter with noise, and the noise resources it uses.
//
// A FilterLab runs a stretch of pink noise through a filter (a private copy
// of its partitions, cut large and uniform, in an overlap-save convolution
// of its own: the measurement needs no low latency) and keeps the noise and
// the filter's output side by side; the gain figures compare their levels
// over a window in which the filter is fully overlapped with noise. The
// window follows from the filter's length padded to whole blocks of a fixed
// size, never from the engine's partitions, so the figures depend on the
// response alone and not on the slice size it is played at.
// measureGains does the same for the gain alone, of several filters in one
// run, up to the window's end. Everything runs on the calling thread (the
// loader, in the effect); nothing here touches the render thread's kernel or
// states.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Convolver/ConvolverTypes.h"

namespace Convolver {

class Filter;
class Kernel;

// Where the measurement's noise comes from and where inspection signals go.
// The engine knows no bundle and no file service: whoever owns them installs
// these once, before the first measurement (the effect, from its bundle's
// resources; tests, a noise of their own). Any thread but the render one.
//
// A noise source fills count floats, zero on entry, with the noise resource
// name ("pinknoise" or "whitenoise"): consecutive samples, a short resource
// repeated from its start; what it cannot supply stays 0 (and it says why in
// the log).
using NoiseSource = void (*)(const char* name, float* destination, unsigned count);
// A signal-file writer writes count samples to path as a one-channel 32-bit
// float WAVE at 48000 Hz, reporting its own failures.
using SignalFileWriter = void (*)(const char* path, const float* samples, unsigned count);
void setNoiseSource(NoiseSource source);
void setSignalFileWriter(SignalFileWriter writer);

// count floats of the noise resource name from the installed noise source;
// without a source they stay 0, after a "FilterLab: ERROR ON OPEN: ..." line.
std::unique_ptr<float[]> loadSignalFromBundle(const char* name, unsigned count);

// Not copyable; read-only once constructed.
class FilterLab {
 public:
  // Where the measurement window lies and how long the run is, for a filter
  // of padded length filterTimeSize (its length padded for the measurement)
  // and an engine frame of blockSize.
  struct Lengths {
    unsigned measureStart;
    unsigned measureLength;
    unsigned totalLength;
  };
  // measureLength: the padded length doubled until it reaches 48000 samples;
  // totalLength: two padded lengths plus the window, rounded up to whole
  // frames. A padded length of 0 gives an empty run. Throws
  // std::length_error when the run would not fit 32-bit sample counts.
  static Lengths lengthsFor(unsigned filterTimeSize, unsigned blockSize);

  // Does the whole measurement run, tail included (kernel is not used: the
  // run has transforms of its own partition size). When cancel is given it is
  // tested before every frame; once it reads true the run stops there and throws Cancelled,
  // releasing everything it built. Loader thread (any non-render thread).
  FilterLab(Filter* filter, Kernel& kernel, const CancelFlag* cancel = nullptr);
  FilterLab(const FilterLab&) = delete;
  FilterLab& operator=(const FilterLab&) = delete;

  // What Filter::measureGain answers for each of filters (0 for an empty
  // one): the larger of measureGain() and measurePeakGain() of its lab, to
  // the bit. Filters of one padded length and frame size (an IR's channels)
  // share one run of the noise, which ends with the window. Throws Cancelled
  // once *cancel reads true (tested every frame). Loader thread (any
  // non-render thread).
  static std::vector<float> measureGains(const std::vector<Filter*>& filters, const CancelFlag* cancel = nullptr);

  // Summed absolute output over summed absolute input, over the window.
  // Not a number when the noise was silent.
  float measureGain();
  // Largest output value over largest input value, over the window.
  float measurePeakGain();
  // count pairs (10 * i, |scale * Y[i]| / |X[i]|) from real FFTs of size
  // 2 * count - 2 of both signals from measureStart (zeros past their end).
  // Empty for count < 2. Diagnostic only.
  std::unique_ptr<std::pair<float, float>[]> measureFrequencyResponse(int count, float scale);
  // Sum of the absolute values.
  static double measureEnergy(const float* values, unsigned count);

  // count samples of the "pinknoise" / "whitenoise" resource.
  static void fillWithPinkNoise(float* destination, unsigned count);
  static void fillWithWhiteNoise(float* destination, unsigned count);

  // Hands count samples times scale to the installed signal-file writer for
  // the file path (relative to the working directory, an existing file
  // replaced). Failures are reported and otherwise ignored. For inspection
  // only; nothing calls these in operation.
  static void save(const char* path, const float* data, unsigned count, float scale);
  void saveTestSignal(const char* path, float scale);
  void saveResultSignal(const char* path, float scale);

  std::unique_ptr<float[]> testSignal;    // totalLength samples: noise, then zeros
  std::unique_ptr<float[]> resultSignal;  // totalLength samples: the filter's output
  unsigned filterTimeSize = 0;  // the filter's length padded for the measurement
  unsigned totalLength = 0;
  unsigned measureStart = 0;
  unsigned measureLength = 0;
};

}  // namespace Convolver
