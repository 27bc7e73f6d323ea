#include "Convolver/ConvolverFFT.h"

// The parts common to both back-ends; each back-end (fft/) defines the
// constructor, destructor, forward, inverse and backendName.

namespace Convolver {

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

}  // namespace Convolver
