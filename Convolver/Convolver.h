// The engine's top level: routing set-ups queued from any thread and swapped
// in between blocks, one block per render call, dry/wet mixing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/ConvolverState.h"
#include "Convolver/ConvolverTypes.h"

namespace Convolver {

// The render path (convolve) takes setupMutex only in the block that installs
// a set-up, and each State's accumulator lock in threaded operation; once
// warmed up it allocates nothing: blocks, spectra, requests and work items
// come from pools (RenderStorage.h). Not copyable.
class Convolver {
 public:
  // One input mix: (input channel, gain) pairs; a gain of 0 means the bare
  // channel at unit gain.
  typedef std::vector<std::pair<unsigned, float>> InputMix;
  typedef std::vector<InputMix> InputMixes;
  // (source mix, filter, output channel)
  typedef boost::tuple<unsigned, boost::shared_ptr<Filter>, unsigned> RoutingEntry;
  typedef std::vector<RoutingEntry> RoutingEntries;

  // A routing set-up; immutable once queued.
  class Setup {
   public:
    Setup(const InputMixes& mixes, unsigned numChannels, const RoutingEntries& ops);

    void print();
    // "INPUTS[<mix>] X <filter> -> <channel>", or "SIGNAL[<source>] ..." without mixes.
    static std::string toString(const RoutingEntry& entry, const InputMixes* mixes);
    // "0*0.707107 + 1*0.707107"
    static std::string toString(unsigned mix, const InputMixes& mixes);

    InputMixes inputMixes;
    unsigned numChannels;
    RoutingEntries ops;

    // How the entries run: one channel state per distinct (source, channel)
    // pair ("lane"), fed its source mix and added into its channel's output.
    std::vector<std::pair<unsigned, unsigned>> lanes;  // (source, channel)
    std::vector<unsigned> laneOfOp;                    // per entry
  };

  // Thread that owns the Convolver.
  Convolver(boost::shared_ptr<BlockPattern> pattern, bool threaded);
  ~Convolver();
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;

  // Build and queue a set-up. Any thread.
  virtual void setupMonoIn(std::vector<boost::shared_ptr<Filter>>& filters, bool& mayChange, unsigned& numOutputs,
                           InputMixes* mixes);
  virtual void setupStereoIn(std::vector<boost::shared_ptr<Filter>>& filters, bool& mayChange,
                             unsigned& numOutputs, float width);
  virtual void queueNewSetup(InputMixes& mixes, unsigned numChannels, RoutingEntries& ops);
  // One block of frames samples per channel. Render thread.
  virtual void convolve(std::vector<const float*>& inputs, std::vector<float*>& outputs, unsigned frames,
                        float dryGain, float wetGain);

  // Installs the newest queued set-up. Render thread.
  bool swapInNewSetup();
  // Render thread, between two blocks. Filters are re-partitioned by their owner.
  void setBlockPattern(const boost::shared_ptr<BlockPattern>& pattern);

  static InputMix stereoMixer(unsigned a, unsigned b, float width);
  static void setupOutputs(std::vector<float*>& outputs, std::vector<float*>& work);
  // The work of one block. Render thread.
  static void convolve(Kernel& kernel, Setup& setup, std::vector<boost::shared_ptr<State>>& states,
                       std::vector<const float*>& inputs, std::vector<float*>& outputs, unsigned frames,
                       float dryGain, float wetGain, bool threaded);

  boost::shared_ptr<BlockPattern> blockPattern;
  Kernel kernel;
  std::vector<boost::shared_ptr<State>> states;  // one per lane of the installed set-up
  boost::shared_ptr<Setup> setup;
  boost::shared_ptr<Setup> newSetup;
  pthread_mutex_t setupMutex;
  bool threaded;

 private:
  std::atomic<bool> setupWaiting{false};  // newSetup holds one (read without the lock)
  // The set-up replaced by the last swap, released by the next queueing
  // thread rather than on the render thread (setupMutex).
  boost::shared_ptr<Setup> retiredSetup;
  unsigned numChannelStates = 0;          // channel count of the installed set-up
  // Channel states of lanes that the installed set-up no longer has, each with
  // the output channel it adds into until what its filters owe for the input
  // before the swap has rung out (render thread).
  std::vector<std::pair<boost::shared_ptr<State>, unsigned>> drainingStates;
  void drain(std::vector<float*>& outputs, unsigned frames, float dryGain, float wetGain);
};

}  // namespace Convolver
