// The engine as the effect sees it: a Convolver (threaded unless the unit
// renders offline) that picks its
// routing set-up from the owning unit's channel count and takes the unit's
// buffer lists.
#pragma once

#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/Convolver.h"
#include "Convolver/WorkerPool.h"
#include "platform/AUEffectBase.h"

namespace Convolver {

// The process's pool of workers for a threaded engine (none offline), held
// by a base made before the engine and released after it, so that it
// outlives the engine's channel states.
struct SharedWorkers {
  explicit SharedWorkers(bool threaded) : workers(threaded ? WorkerPool::shared() : nullptr) {}
  std::shared_ptr<WorkerPool> workers;
};

// Created and released as an AUConvolver through the effect's shared pointer
// (the base has no virtual destructor). Not copyable.
class AUConvolver : private SharedWorkers, public Convolver {
 public:
  // Host thread (the effect's Initialize). The effect outlives the adapter.
  AUConvolver(AUEffectBase& effect, boost::shared_ptr<BlockPattern> pattern, bool threaded = true);

  // Queues the filters of an IR as the next set-up: mono set-up on a
  // one-channel unit, stereo (of the given width) on a two-channel unit,
  // nothing otherwise. Any thread but the render thread, under the effect's
  // irMutex.
  void setFilters(std::vector<boost::shared_ptr<Filter>>& filters, float width);

  using Convolver::convolve;
  // One render slice, in place or not; mixes dry and wet into out. Render
  // thread; allocates nothing (the pointer lists keep their capacity).
  virtual void convolve(const AudioBufferList& in, AudioBufferList& out, unsigned long frames, float dryGain,
                        float wetGain);

  // The engine's wet signal alone (no dry, unit gain) of one slice of
  // numIn inputs (any may be null: silence) into numOut buffers. Render
  // thread; allocates nothing.
  void convolveWet(const float* const* in, unsigned numIn, float* const* wet, unsigned numOut, unsigned frames);

  // True when the unit's channel count gets a set-up at all (1 or 2).
  bool hasRouting() const { return numChannels == 1 || numChannels == 2; }

  AUEffectBase& effect;

 private:
  // Channel count of the unit when the engine was built; stream formats only
  // change while the unit is uninitialised, and every initialisation builds
  // a new engine, so this is the count GetNumberOfChannels() answers.
  unsigned numChannels;
  std::vector<const float*> inputs;
  std::vector<float*> outputs;
};

}  // namespace Convolver
