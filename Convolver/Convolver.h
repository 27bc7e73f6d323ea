// The engine's top level: routing set-ups queued from any thread and swapped
// in between blocks, one block per render call, dry/wet mixing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/ConvolverState.h"
#include "Convolver/ConvolverTypes.h"
#include "Convolver/LockFreeQueue.h"
#include "Convolver/WorkerPool.h"

namespace Convolver {

// The render path (convolve) takes no lock of the Convolver's: a queued
// set-up comes over through an atomic slot, and the set-up it replaces goes
// back through a lock-free queue to the queueing threads, which release it
// (setupMutex orders the queueing threads among themselves; of the render
// thread's calls only setBlockPattern takes it). It takes each State's
// accumulator lock in threaded operation. Once warmed up it
// allocates nothing, also in the block that installs a set-up: blocks,
// spectra, requests and work items come from pools (RenderStorage.h), and
// what a new set-up needs more of is made by the thread that queues it.
// Not copyable.
//
// A render call may hold any number of samples. The engine keeps its frame
// size F (the pattern's smallest partition): samples are gathered into the
// current frame, and a call that ends inside a frame is answered at once
// from what earlier frames owe that output frame plus the frame's samples so
// far convolved with each filter's first partition; the frame is processed
// as usual when it is complete. So a call of n samples costs about n samples'
// share of the work, whatever the calls before it held, and adds no latency.
// Set-ups and patterns change at frame boundaries.
//
// Input samples that are not finite count as 0, and magnitudes are held to
// kInputLimit, so no input can make the engine's state or its output
// non-finite; gains that are not finite count as 0.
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

    // A channel state for each lane the installed set-up does not have,
    // built (and its worker started) by the queueing thread, so that
    // installing the set-up builds none on the render thread; a state left
    // unused goes with the set-up, off the render thread.
    std::vector<boost::shared_ptr<State>> prebuilt;
    // Per lane: the storage its state needs for the lane's filters, made by
    // the queueing thread and taken over at the swap; afterwards what the
    // state let go of.
    std::vector<State::Reserve> reserves;
    // Per lane, with spread cycles: the spread index of its state (see
    // laneSpreads); empty without.
    std::vector<std::uint64_t> laneSpreads;
    std::uint64_t spreadOf(std::size_t lane) const { return lane < laneSpreads.size() ? laneSpreads[lane] : kNotSpread; }
    // An empty set-up made with it, in a holder: the swap moves what is left
    // of reserves into it and sends it back at once, so that storage no
    // state took is not kept for as long as this set-up's responses ring
    // out after it is replaced.
    std::unique_ptr<boost::shared_ptr<Setup>> spent;
    // Channel states the render thread was done with while this set-up was
    // installed (dropped or rung out), released with the set-up.
    std::vector<boost::shared_ptr<State>> leftovers;
    // Frames the longest response takes, in frames of the pattern it was
    // queued for: how long its partitions may still be in use after a swap.
    std::uint64_t lengthFrames = 0;
    // Order of queueing, from 1 (the first set-up queued).
    std::uint64_t ticket = 0;
  };

  // Thread that owns the Convolver. Threaded, each channel state has a
  // worker thread of its own for its largest partitions, or, given a pool,
  // the pool's threads serve them (WorkerPool::shared() for one set of
  // threads per process). With spreadCycles, each lane takes a spread
  // index of its own among the lanes of the process's live engines (the
  // lowest free one) and its states start at that index's place in the
  // large-partition cycles (see spreadFirstFrame), so that many instances'
  // large work does not fall due in the same period. The output then
  // differs by rounding from that of an engine whose lanes hold other
  // indices; an engine made alone, or in place of one released with the
  // same lanes, gives the same bits as that one, as does any engine
  // without spreading.
  Convolver(boost::shared_ptr<BlockPattern> pattern, bool threaded, WorkerPool* pool = nullptr,
            bool spreadCycles = false);
  ~Convolver();
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;

  // Build and queue a set-up. Any thread.
  virtual void setupMonoIn(std::vector<boost::shared_ptr<Filter>>& filters, bool& mayChange, unsigned& numOutputs,
                           InputMixes* mixes);
  virtual void setupStereoIn(std::vector<boost::shared_ptr<Filter>>& filters, bool& mayChange,
                             unsigned& numOutputs, float width);
  virtual void queueNewSetup(InputMixes& mixes, unsigned numChannels, RoutingEntries& ops);
  // frames samples per channel, any count. Render thread.
  virtual void convolve(std::vector<const float*>& inputs, std::vector<float*>& outputs, unsigned frames,
                        float dryGain, float wetGain);

  // Largest input magnitude the engine takes (120 dB above full scale):
  // louder samples are held to it, so that even then the transforms' rounding
  // stays far from overflow.
  static constexpr float kInputLimit = 1048576.0f;  // 2^20

  // Installs the newest queued set-up. Render thread.
  bool swapInNewSetup();

  // The ticket of the set-up queued last (0 before any). Any thread; the
  // queueing thread reads it after its queueNewSetup to know its set-up.
  std::uint64_t latestTicket() const { return queuedTicket.load(); }
  // True when every sample the engine renders from now on comes from the
  // set-up of that ticket or a later one: a render call that has ended had
  // it installed, or the render thread is between calls at a frame boundary
  // with it waiting (the next call installs it before its first sample).
  // Any thread.
  bool setupHeard(std::uint64_t ticket) const;
  // Render calls made so far (a waiter tells by it whether the host still
  // renders). Any thread.
  std::uint64_t renderCalls() const { return calls.load(); }
  // Render thread, between two render calls. Filters are re-partitioned by
  // their owner. Inside a frame, the frame is first completed with silence
  // and what it still owes comes out ahead of the new pattern's output, so
  // the change is exact at any point.
  void setBlockPattern(const boost::shared_ptr<BlockPattern>& pattern);

  // The first frame of the index-th channel state spread over a cycle of
  // cycle frames (that of the largest partition size). Any thread.
  static std::uint64_t spreadFirstFrame(std::uint64_t index, unsigned cycle);
  static constexpr std::uint64_t kNotSpread = ~std::uint64_t(0);

  static InputMix stereoMixer(unsigned a, unsigned b, float width);
  static void setupOutputs(std::vector<float*>& outputs, std::vector<float*>& work);
  // Samples of the current frame already taken (0 at a frame boundary).
  unsigned frameFill() const { return fill; }

  boost::shared_ptr<BlockPattern> blockPattern;
  Kernel kernel;
  std::vector<boost::shared_ptr<State>> states;  // one per lane of the installed set-up
  boost::shared_ptr<Setup> setup;  // installed (render thread)
  // The set-up queued last, waiting or installed since (setupMutex).
  boost::shared_ptr<Setup> newSetup;
  pthread_mutex_t setupMutex;
  bool threaded;
  WorkerPool* const pool;  // threaded only; null: a thread per state
  const bool spreadCycles;

 private:
  // The newest queued set-up, in a holder the queueing thread made: the
  // render thread takes it out, installs the set-up and sends the holder
  // back through retiredSetups with the set-up it replaced.
  std::atomic<boost::shared_ptr<Setup>*> waitingSetup{nullptr};
  // Tickets handed out (setupMutex for writing), and what the render thread
  // publishes at the end of each call for setupHeard: the ticket of the
  // set-up installed then, and whether the call ended on a frame boundary.
  // rendering is true while a call runs. The render thread sets it before
  // it looks for a waiting set-up, and a queueing thread places its set-up
  // before it reads it (both sequentially consistent), so a waiter that
  // sees no call running knows the next one takes the set-up first.
  std::atomic<std::uint64_t> queuedTicket{0};
  std::atomic<std::uint64_t> heardTicket{0};
  std::atomic<bool> endedOnFrame{true};
  std::atomic<bool> rendering{false};
  std::atomic<std::uint64_t> calls{0};
  LocklessQueue<boost::shared_ptr<Setup>*> retiredSetups{64};  // render thread -> queueing threads
  // Replaced set-ups the render thread keeps until their filters' work is
  // surely done (a late worker included), so that the last reference to a
  // partition is never dropped on the render thread; then the states' pools
  // forget the finished ops and the set-up goes back (render thread).
  struct Quarantined {
    boost::shared_ptr<Setup>* holder;
    std::uint64_t until;  // frame count at which it may go
  };
  std::vector<Quarantined> quarantine;
  std::uint64_t framesDone = 0;  // frames completed (render thread)
  void sendBack(boost::shared_ptr<Setup>* holder);
  // Sends back the set-ups whose time is up (and the oldest, if forced).
  void releaseQuarantined(bool forceOldest);
  // Lanes of the installed set-up, for the queueing threads: read under
  // setupMutex, which keeps the set-up alive (only queueing threads release
  // set-ups).
  std::atomic<const Setup*> installedSetup{nullptr};
  // The pattern new channel states are built for (setupMutex).
  boost::shared_ptr<BlockPattern> queuedPattern;
  // Releases what the render thread sent back; whether there was any.
  // Queueing thread, setupMutex held.
  bool releaseRetired();
  std::vector<boost::shared_ptr<State>> swapStates;  // render thread: scratch of a swap
  // A channel state for a lane, starting its cycles at frame 0 or, with a
  // spread index, at spreadFirstFrame of it. Any thread.
  boost::shared_ptr<State> newChannelState(const boost::shared_ptr<BlockPattern>& pattern, std::uint64_t spreadIndex);
  // With spread cycles, the spread index of each lane this engine has had,
  // held until it goes (setupMutex).
  std::vector<std::uint64_t> laneSpreads;
  // Render thread: keeps state for release off the render thread.
  void retire(boost::shared_ptr<State>& state);
  unsigned numChannelStates = 0;          // channel count of the installed set-up
  // Channel states of lanes that the installed set-up no longer has, each with
  // the output channel it adds into until what its filters owe for the input
  // before the swap has rung out (render thread).
  std::vector<std::pair<boost::shared_ptr<State>, unsigned>> drainingStates;

  // ---- the current frame (render thread) ----
  unsigned frameSize = 0;  // F
  unsigned fill = 0;       // samples of the current frame taken so far
  bool owedReady = false;  // every lane's owed output of the current frame is prepared
  std::vector<boost::shared_ptr<TimeBlock>> laneFrames;  // per lane: its input frame so far
  std::vector<float> wetSum;                             // F: one output's wet samples
  std::vector<float> padded;                             // 2F: a part frame, zero-padded
  boost::shared_ptr<FreqBlock> partSpectrum, partProduct;

  // Takes samples [done, done + count) of the inputs into the lanes' frames
  // at position fill.
  void gatherInputs(std::vector<const float*>& inputs, std::size_t done, unsigned count);
  // Answers samples [fill, fill + count) of the current frame, which stays
  // incomplete, into the outputs from sample done on.
  void answerPart(std::vector<const float*>& inputs, std::vector<float*>& outputs, std::size_t done,
                  unsigned count, float dryGain, float wetGain);
  // Processes the complete frame and writes its samples [fill, F) from sample
  // done on.
  void completeFrame(std::vector<const float*>& inputs, std::vector<float*>& outputs, std::size_t done,
                     float dryGain, float wetGain);
  // Adds lane's partial-frame convolution at [from, until) into sum[0, until - from).
  void addPartConvolution(std::size_t lane, unsigned from, unsigned until, float* sum);
  void startFrame();
  void resizeFrameStorage();
  std::vector<char> doneLanes;    // scratch of completeFrame
  // Per lane: the current frame's input so far holds a sample other than
  // zero; and the lane's state is dormant (skipped) in this frame.
  std::vector<char> laneSignal, laneSkipped;
  std::vector<float*> outputsAt;  // scratch: output pointers moved on by done
  std::vector<const float*> inputsAt;
};

}  // namespace Convolver
