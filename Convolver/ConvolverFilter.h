// Filters (one channel of an impulse response) and impulse responses.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverSignal.h"
#include "Convolver/ConvolverTypes.h"

namespace Convolver {

class Kernel;

// A Signal that keeps its name and its own copy of the time samples, so it
// can be partitioned again when the block pattern changes. Not copyable.
class Filter : public Signal {
 public:
  Filter(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern, const float* samples, unsigned length,
         std::string name);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Partitions again from the stored samples (unscaled). Render thread,
  // between two blocks, or the thread that owns the filter before sharing it.
  void setBlockPattern(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern);

  // Gain measured with pink noise on a private kernel and state. Throws
  // Cancelled when *cancel becomes true (tested every block). Loader thread.
  float measureGain(const CancelFlag* cancel = nullptr);

  std::string name;
  unsigned length;
  float* samples;  // owned, length samples
};

// ---- Impulse responses (bodies in ConvolverIR.cpp) ----

// One Filter per channel, normalised by one common factor.
class IR {
 public:
  IR(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern, std::vector<const float*>& channels,
     unsigned length, bool normalize, std::string name, const CancelFlag* cancel = nullptr);

  // Builds one filter per channel (named name[i]) and, when normalize, scales
  // all of them by 1 / the loudest measured gain (by 1, with a WARNING line,
  // when that is no positive finite number). When normalize, samples whose
  // peak lies above 2^16 or below 2^-16 are first scaled by a power of two to
  // a peak in [0.5, 1) (the result does not depend on the level). Throws Cancelled once *cancel
  // reads true, leaving the IR as it was. Loader thread (any thread but the
  // render one; kernel supplies FFT plans to the calling thread).
  void initialize(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern, std::vector<const float*>& channels,
                  unsigned length, bool normalize, std::string name, const CancelFlag* cancel = nullptr);

  std::vector<boost::shared_ptr<Filter>>& getFilters() { return filters; }

  // Re-partitions every filter and re-applies scale. Render thread.
  void setBlockPattern(Kernel& kernel, boost::shared_ptr<BlockPattern>& pattern);

  // A copy partitioned for pattern that shares nothing with this one (which
  // an engine may still be reading): the same samples, names and scale, not
  // measured again. Any thread but the render one.
  boost::shared_ptr<IR> copyFor(const boost::shared_ptr<BlockPattern>& pattern);

  std::vector<boost::shared_ptr<Filter>> filters;
  float scale = 1.0f;

 protected:
  IR() = default;  // for UnitIR, which initializes from its own buffer
};

// The unit impulse (1, 0, 0, 0, 0), one channel named "UnitImpulse".
class UnitIR : public IR {
 public:
  // Measured and normalised like any response. Any thread but the render one.
  UnitIR(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern);
};

}  // namespace Convolver
