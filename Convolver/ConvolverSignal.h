// A time-domain signal held as the spectra of its partitions.
#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverTypes.h"

namespace Convolver {

class Kernel;

// Cut into partitions by a block pattern, partition i stored as the spectrum
// of its samples zero-padded to twice the partition size (scaled by 1/(2B)).
// Built on any thread; the spectra are read-only once the signal is shared.
class Signal {
 public:
  // Partitions samples[0, length) by pattern; the samples are not kept.
  // kernel only supplies FFT plans (safe while the render thread uses it).
  Signal(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern, const float* samples, unsigned length);

  // Partitions (again), replacing blockPattern, timeSize and both lists.
  void initialize(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern, const float* samples,
                  unsigned length);

  // Throws std::string("Not Implemented").
  virtual void print(float);
  virtual std::vector<boost::shared_ptr<FreqBlock>>& getBlocks() { return blocks; }
  virtual unsigned getTimeSize() { return timeSize; }

  // Multiplies every spectrum in place; lasts until the next initialize.
  void modify_Scale(float factor);
  // The product of the factors modify_Scale applied since the last
  // initialize (1 after it).
  float spectrumScale = 1.0f;

  std::vector<boost::shared_ptr<FreqBlock>> blocks;
  std::vector<boost::shared_ptr<FreqBlock>> newBlocks;
  // The first partition's samples in the time domain (scaled with the
  // spectra), for answering a frame that is not complete yet directly.
  std::vector<float> headTaps;
  boost::shared_ptr<BlockPattern> blockPattern;
  unsigned timeSize = 0;
};

}  // namespace Convolver
