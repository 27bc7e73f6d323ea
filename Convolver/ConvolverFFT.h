// Real FFT of one even size, on the back-end chosen at build time: FFTW3f
// (CATHEDRIX_FFT=FFTW, the default) or KISS FFT (CATHEDRIX_FFT=KISS). Both
// work in single precision, unscaled in both directions, with bins in the
// layout of Complex.
#pragma once

#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverTypes.h"

namespace Convolver {

// One transform size in both directions. An FFT object has scratch of its
// own, so it must never run on two threads at once (the Kernel's cache hands
// each thread its own objects). Creating one may plan the size (FFTW), which
// is not real-time safe; the plans are kept per size for the whole process,
// so later objects of a size are cheap. FFTW plans a new size by estimate (or
// from wisdom) at once and measures it on a background thread, whose plans
// then serve every object of the size, those made before too.
class FFT {
 public:
  explicit FFT(unsigned timeSize);
  ~FFT();
  FFT(const FFT&) = delete;
  FFT& operator=(const FFT&) = delete;

  // The library the transforms run on, for reports ("KISS FFT", "FFTW3f").
  static const char* backendName();

  // FFTW's measured plans, for tests and benchmarks (any thread but the
  // render thread). Whether the size runs on measured plans (from wisdom, or
  // measured by this process); always false on KISS FFT, which does not plan.
  static bool hasMeasuredPlans(unsigned timeSize);
  // Sizes this process measured in the background so far.
  static unsigned sizesMeasuredHere();
  // Blocks until the background planner has measured every size asked for so
  // far, measuring them at once rather than within its share of the CPU
  // (returns at once when it has nothing to do).
  static void waitForMeasuredPlans();

  static unsigned getFreqDomainSize(unsigned timeSize) { return timeSize / 2 + 1; }
  static unsigned getTimeDomainSize(unsigned bins) { return 2 * bins - 2; }

  // Forward transform of timeSize samples, scaled by 1/N (normalisation
  // squared); count is not used. For filter spectra.
  boost::shared_ptr<FreqBlock> fftr(const float* samples, unsigned count);
  // Forward transform of the block's first timeSize samples, unscaled.
  boost::shared_ptr<FreqBlock> fftr(TimeBlock& block);
  // Inverse transform of freqSize bins into timeSize samples, unscaled. The
  // spectrum's bins may be overwritten.
  boost::shared_ptr<TimeBlock> fftri(FreqBlock& spectrum);

  // Allocation-free forms for the render path: the destination holds at least
  // freqSize bins / timeSize samples. inverse may overwrite bins. Arrays on a
  // 16-byte boundary run fastest (others go through the object's scratch).
  void forward(const float* samples, Complex* bins);
  void inverse(Complex* bins, float* samples);

  unsigned timeSize;
  unsigned freqSize;
  float normalisation;

  struct Backend;  // the back-end's plans and scratch

 private:
  Backend* backend;
};

}  // namespace Convolver
