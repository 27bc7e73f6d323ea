// The FFTW3f back-end. The plans of a size are the process's, shared by
// every FFT object of that size (see FFTWPlans.h: planned by estimate or from
// wisdom at once, measured in the background later); an object loads them on
// every transform, so it runs the measured plans as soon as they are swapped
// in. Planning is not real-time safe, so it happens when an FFT object of a
// new size is made, which the Kernel does when it is given a block pattern.
// Plans are out of place.
#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <new>

#include "Convolver/ConvolverFFT.h"
#include "Convolver/fft/FFTWPlans.h"

namespace Convolver {

static_assert(sizeof(fftwf_complex) == sizeof(Complex), "FFTW's complex type has the layout of Complex");

namespace {

bool aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

}  // namespace

// The plans of the size, and scratch for arrays off FFTW's alignment (a plan
// only runs on arrays aligned as those it was made with).
struct FFT::Backend {
  fftw::SizePlans& plans;
  float* time;
  fftwf_complex* freq;
};

const char* FFT::backendName() { return "FFTW3f"; }

bool FFT::hasMeasuredPlans(unsigned timeSize) { return fftw::hasMeasuredPlans(timeSize); }
unsigned FFT::sizesMeasuredHere() { return fftw::sizesMeasuredHere(); }
void FFT::waitForMeasuredPlans() { fftw::waitForMeasuredPlans(); }

FFT::FFT(unsigned timeSize)
    : timeSize(timeSize),
      freqSize(timeSize / 2 + 1),
      normalisation(static_cast<float>(1.0 / std::sqrt(static_cast<double>(timeSize)))),
      backend(
          new Backend{fftw::plansFor(timeSize), fftwf_alloc_real(timeSize), fftwf_alloc_complex(timeSize / 2 + 1)}) {
  if (!backend->time || !backend->freq) {
    fftwf_free(backend->time);
    fftwf_free(backend->freq);
    delete backend;
    throw std::bad_alloc();
  }
}

FFT::~FFT() {
  fftwf_free(backend->time);
  fftwf_free(backend->freq);
  delete backend;
}

void FFT::forward(const float* samples, Complex* bins) {
  float* in = const_cast<float*>(samples);  // an out-of-place real forward transform leaves its input alone
  if (!aligned(in)) {
    std::memcpy(backend->time, samples, timeSize * sizeof(float));
    in = backend->time;
  }
  if (aligned(bins)) {
    fftwf_execute_dft_r2c(backend->plans.forward.load(std::memory_order_acquire), in,
                          reinterpret_cast<fftwf_complex*>(bins));
  } else {
    fftwf_execute_dft_r2c(backend->plans.forward.load(std::memory_order_acquire), in, backend->freq);
    std::memcpy(bins, backend->freq, freqSize * sizeof(Complex));
  }
}

void FFT::inverse(Complex* bins, float* samples) {
  fftwf_complex* in = reinterpret_cast<fftwf_complex*>(bins);
  if (!aligned(in)) {
    std::memcpy(backend->freq, bins, freqSize * sizeof(Complex));
    in = backend->freq;
  }
  if (aligned(samples)) {
    fftwf_execute_dft_c2r(backend->plans.inverse.load(std::memory_order_acquire), in, samples);
  } else {
    fftwf_execute_dft_c2r(backend->plans.inverse.load(std::memory_order_acquire), in, backend->time);
    std::memcpy(samples, backend->time, timeSize * sizeof(float));
  }
}

}  // namespace Convolver
