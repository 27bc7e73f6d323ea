// The KISS FFT back-end: a configuration per direction, each carrying its own
// work buffer (hence one FFT object per thread).
#include <kiss_fftr.h>

#include <cmath>
#include <cstdlib>

#include "Convolver/ConvolverFFT.h"

namespace Convolver {

// Runs real FFTs straight on the caller's arrays: matching size and alignment let forward and
// inverse cast Complex pointers instead of copying bins.
static_assert(sizeof(kiss_fft_cpx) == sizeof(Complex) && alignof(kiss_fft_cpx) == alignof(Complex),
              "KISS FFT's complex type has the layout of Complex");

struct FFT::Backend {
  kiss_fftr_cfg forwardPlan;
  kiss_fftr_cfg inversePlan;
};

const char* FFT::backendName() { return "KISS FFT"; }

// KISS FFT does not plan: a configuration is ready when made.
bool FFT::hasMeasuredPlans(unsigned) { return false; }
unsigned FFT::sizesMeasuredHere() { return 0; }
void FFT::waitForMeasuredPlans() {}

// The second argument picks the direction, 0 forward and 1 inverse. KISS FFT's real transforms
// need an even timeSize.
FFT::FFT(unsigned timeSize)
    : timeSize(timeSize),
      freqSize(timeSize / 2 + 1),
      normalisation(static_cast<float>(1.0 / std::sqrt(static_cast<double>(timeSize)))),
      backend(new Backend{kiss_fftr_alloc(static_cast<int>(timeSize), 0, nullptr, nullptr),
                          kiss_fftr_alloc(static_cast<int>(timeSize), 1, nullptr, nullptr)}) {}

FFT::~FFT() {
  // Given no memory of the caller's, kiss_fftr_alloc takes each configuration as one malloc block,
  // so free releases it whole, work buffer included.
  free(backend->forwardPlan);
  free(backend->inversePlan);
  delete backend;
}

void FFT::forward(const float* samples, Complex* bins) {
  kiss_fftr(backend->forwardPlan, samples, reinterpret_cast<kiss_fft_cpx*>(bins));
}

// Unscaled: forward then inverse multiplies samples by timeSize. Applying normalisation once per
// direction cancels that, for 1024 samples 1/32 twice.
void FFT::inverse(Complex* bins, float* samples) {
  kiss_fftri(backend->inversePlan, reinterpret_cast<const kiss_fft_cpx*>(bins), samples);
}

}  // namespace Convolver
