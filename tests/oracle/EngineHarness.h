// Drives a Convolver through its public API the way the effect does (filters
// built on the engine's kernel and pattern, a routing set-up, one convolve call
// per slice with dry gain 0 and wet gain 1) and builds the matching reference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/Convolver.h"

namespace Oracle {

using Channels = std::vector<std::vector<float>>;
using ReferenceChannels = std::vector<std::vector<double>>;

// How filters are routed, and so how many inputs, filters and outputs a case has.
enum class Routing {
  Mono,                 // 1 in, 1 filter, 1 out
  SplitStereo,          // 2 in, 2 filters: out c = in c * f c
  MonoIROnStereo,       // 2 in, 1 filter: out c = in c * f0
  TrueStereo,           // 2 in, 4 filters: out0 = in0*f0 + in1*f2, out1 = in0*f1 + in1*f3
  ThreeFilterFallback,  // 2 in, 3 filters: 0.707107*(in0 + in1) through f0 -> out0, f1 -> out1
};

unsigned inputCount(Routing routing);
unsigned filterCount(Routing routing);
unsigned outputCount(Routing routing);
const char* routingName(Routing routing);

// The effect's choice of pattern for a slice size.
boost::shared_ptr<Convolver::BlockPattern> patternForSlice(unsigned sliceSize);
// The large partition size of that pattern (the slice size for a fixed one),
// and the span of its small partitions (switch index x slice size; one slice
// for a fixed one).
unsigned largeSizeForSlice(unsigned sliceSize);
unsigned smallSpanForSlice(unsigned sliceSize);

// The routed reference: every output as the double-precision convolution of
// its inputs with its filters.
ReferenceChannels referenceOutputs(Routing routing, const Channels& inputs, const Channels& irs);

// A Convolver with one filter per IR and the routing set-up queued.
class EngineRun {
 public:
  EngineRun(Routing routing, unsigned sliceSize, bool threaded, const Channels& irs);
  // The same with a pattern of the test's own (and, threaded, the pool
  // that serves its workers, if any, and whether its states' cycles are
  // spread).
  EngineRun(Routing routing, const boost::shared_ptr<Convolver::BlockPattern>& pattern, bool threaded,
            const Channels& irs, Convolver::WorkerPool* pool = nullptr, bool spreadCycles = false);

  // Convolves inputs[c][begin, begin + frames) into outputs()[c] at the same
  // place, in one convolve call. outputs() grows as needed.
  void convolveSlice(const Channels& inputs, std::size_t begin, unsigned frames, float dryGain = 0.0f,
                     float wetGain = 1.0f);
  // Whole input in slices of sliceSize (the last slice is the remainder
  // only if the input length is not a multiple; callers avoid that).
  void convolveAll(const Channels& inputs, unsigned sliceSize, float dryGain = 0.0f, float wetGain = 1.0f);

  // Builds filters for irs on the engine's kernel and pattern and queues the
  // routing set-up the effect would (mono: setupMonoIn(filters, false, 1,
  // none); stereo: setupStereoIn(filters, false, 2, 1.0)). It is installed
  // by the next convolveSlice. The channel count must stay the same.
  void route(Routing routing, const Channels& irs);

  // What the effect does when the host's slice size changes: the engine's
  // pattern, then every filter re-partitioned on the engine's kernel.
  void changeSliceSize(unsigned sliceSize);

  Convolver::Convolver& convolver() { return convolver_; }
  Channels& outputs() { return outputs_; }
  std::vector<boost::shared_ptr<Convolver::Filter>>& filters() { return filters_; }

 private:
  Routing routing_;
  Convolver::Convolver convolver_;
  std::vector<boost::shared_ptr<Convolver::Filter>> filters_;
  Channels outputs_;
  std::vector<const float*> inputPointers_;
  std::vector<float*> outputPointers_;
};

// Samples that are not finite, -1 if none.
long firstNonFinite(const std::vector<float>& signal, std::size_t begin = 0, std::size_t end = ~std::size_t(0));

}  // namespace Oracle
