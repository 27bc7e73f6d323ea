// Real FFT of one even size over KISS FFT (single precision).
#pragma once

#include <boost/shared_ptr.hpp>

#include <kiss_fftr.h>

#include "Convolver/ConvolverTypes.h"

namespace Convolver {

// One transform size in both directions. A KISS FFT configuration holds a
// work buffer, so one FFT object must never run on two threads at once (the
// Kernel's cache hands each thread its own objects).
class FFT {
 public:
  explicit FFT(unsigned timeSize);
  ~FFT();
  FFT(const FFT&) = delete;
  FFT& operator=(const FFT&) = delete;

  // The library the transforms run on, for reports ("KISS FFT", "FFTW3f").
  static const char* backendName();

  static unsigned getFreqDomainSize(unsigned timeSize) { return timeSize / 2 + 1; }
  static unsigned getTimeDomainSize(unsigned bins) { return 2 * bins - 2; }

  // Forward transform of timeSize samples, scaled by 1/N (normalisation
  // squared); count is not used. For filter spectra.
  boost::shared_ptr<FreqBlock> fftr(const float* samples, unsigned count);
  // Forward transform of the block's first timeSize samples, unscaled.
  boost::shared_ptr<FreqBlock> fftr(TimeBlock& block);
  // Inverse transform of freqSize bins into timeSize samples, unscaled.
  boost::shared_ptr<TimeBlock> fftri(FreqBlock& spectrum);

  // Allocation-free forms for the render path: the destination holds at least
  // freqSize bins / timeSize samples.
  void forward(const float* samples, kiss_fft_cpx* bins);
  void inverse(const kiss_fft_cpx* bins, float* samples);

  unsigned timeSize;
  unsigned freqSize;
  float normalisation;
  kiss_fftr_cfg forwardPlan;
  kiss_fftr_cfg inversePlan;
};

}  // namespace Convolver
