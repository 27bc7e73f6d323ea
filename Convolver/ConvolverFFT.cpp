#include "Convolver/ConvolverFFT.h"

#include <cmath>
#include <cstdlib>

namespace Convolver {

FFT::FFT(unsigned timeSize)
    : timeSize(timeSize),
      freqSize(timeSize / 2 + 1),
      normalisation(static_cast<float>(1.0 / std::sqrt(static_cast<double>(timeSize)))),
      forwardPlan(kiss_fftr_alloc(static_cast<int>(timeSize), 0, nullptr, nullptr)),
      inversePlan(kiss_fftr_alloc(static_cast<int>(timeSize), 1, nullptr, nullptr)) {}

const char* FFT::backendName() { return "KISS FFT"; }

FFT::~FFT() {
  free(forwardPlan);
  free(inversePlan);
}

boost::shared_ptr<FreqBlock> FFT::fftr(const float* samples, unsigned) {
  boost::shared_ptr<FreqBlock> spectrum(new FreqBlock(freqSize));
  forward(samples, spectrum->bins.data());
  spectrum->scale(normalisation * normalisation);
  return spectrum;
}

boost::shared_ptr<FreqBlock> FFT::fftr(TimeBlock& block) {
  boost::shared_ptr<FreqBlock> spectrum(new FreqBlock(freqSize));
  forward(block.samples.data(), spectrum->bins.data());
  return spectrum;
}

boost::shared_ptr<TimeBlock> FFT::fftri(FreqBlock& spectrum) {
  boost::shared_ptr<TimeBlock> block(new TimeBlock(timeSize));
  inverse(spectrum.bins.data(), block->samples.data());
  return block;
}

void FFT::forward(const float* samples, kiss_fft_cpx* bins) { kiss_fftr(forwardPlan, samples, bins); }

void FFT::inverse(const kiss_fft_cpx* bins, float* samples) { kiss_fftri(inversePlan, bins, samples); }

}  // namespace Convolver
