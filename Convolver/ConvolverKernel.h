// The engine's scheduler and arithmetic: FFT plan cache, spectrum
// multiply-accumulate, and the per-frame scheduling and processing of
// partitioned convolutions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverFFT.h"
#include "Convolver/ConvolverStateTypes.h"
#include "Convolver/ConvolverTypes.h"

namespace Convolver {

class Filter;
class State;

// Multiply-accumulates on spectra of smallBins [0] and largeBins [1] bins
// since the last statistics print (process-wide).
extern std::atomic<unsigned> testCount[2];

class Kernel {
 public:
  // pattern may be empty. Any thread.
  explicit Kernel(boost::shared_ptr<BlockPattern> pattern = boost::shared_ptr<BlockPattern>());
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Records the pattern's bin counts and makes the transforms of its sizes
  // for the calling thread (planning them, if new to the process). Thread
  // that renders, between blocks; better, the thread setting the pattern up.
  void setBlockPattern(const boost::shared_ptr<BlockPattern>& pattern);

  // The cached transform of that size for the calling thread. Any thread;
  // the pointer is for the calling thread only and stays valid while both
  // the Kernel and the thread live.
  FFT* getFFT(unsigned timeSize);
  FFT* getFFTI(unsigned bins) { return getFFT(FFT::getTimeDomainSize(bins)); }

  // New array (delete[] by the caller) of size floats: count samples, then zeros.
  static float* zeroPad(const float* samples, unsigned count, unsigned size);
  // acc[k] += a[k] * b[k] for k < count.
  void convolveAccumulate(FreqBlock& a, FreqBlock& b, FreqBlock& acc, int count);

  // Registers every partition of filter for the frame just pushed. Render thread.
  void schedule_convolution(Filter& filter, State& state);
  // Runs the requests due at the frame just pushed. Render thread.
  void process_convolutions(State& state, bool threaded);
  // Transforms a joined input block and applies the request's ops. Render
  // thread (threaded = false) or the State's worker with its own Kernel; it
  // uses scratch of this Kernel, so only one thread convolves with a Kernel.
  void convolve(State& state, TimeBlock& input, FrameRequest& request, std::uint64_t frame, bool threaded);
  // Render thread, accumulator lock held, for a request about to go to a
  // worker that fell due at frame cur: applies the ops whose product is due
  // at the next frame (those State::workerOwns leaves to it).
  void convolveNextFrameOps(State& state, TimeBlock& input, FrameRequest& request, std::uint64_t cur);
  // One whole non-threaded frame for one filter: push, schedule, process, pop.
  boost::shared_ptr<TimeBlock> convolve(const boost::shared_ptr<TimeBlock>& input, Filter& filter, State& state);

  // Transforms in the cache, over all threads. Any thread.
  std::size_t cachedTransformCount() const;

  unsigned smallBins = 0;
  unsigned largeBins = 0;

  struct FFTCache;

 private:
  // Cuts the input of the filters no longer scheduled on state at frame cur
  // out of the pending requests of each size's current cycle.
  void stopFeedingUnroutedFilters(State& state, std::uint64_t cur);

  std::shared_ptr<FFTCache> fftCache;
  FrameRequests::RequestList due;  // reused every frame
  // Input spectra of convolve, one per size (convolve runs on one thread per Kernel).
  std::vector<boost::shared_ptr<FreqBlock>> inputSpectra;
  // A worker's accumulators for the ops of one request, and whether each is
  // new (not zeroed yet).
  std::vector<std::pair<FreqBlock*, bool>> opAccumulators;
  FreqBlock& inputSpectrum(unsigned bins);
};

namespace testing {
// Makes the next processing pass print the statistics block.
void resetStatisticsClock();
}  // namespace testing

}  // namespace Convolver
