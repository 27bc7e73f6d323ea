// One convolution channel: input frames in, output frames out, and the
// bookkeeping shared with its worker thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "Convolver/ConvolverStateTypes.h"
#include "Convolver/ConvolverTypes.h"
#include "Convolver/LockFreeQueue.h"
#include "Convolver/RenderStorage.h"

namespace Convolver {

class Filter;
class Kernel;
class WorkerPool;

// Pushed block size of the last push, and pops that had to wait for a worker
// (process-wide statistics, printed and cleared by the Kernel).
extern std::atomic<unsigned> lastInputBlockSize;
extern std::atomic<unsigned> numUnderruns;

// Per frame: push, Kernel::schedule_convolution per routed filter,
// Kernel::process_convolutions, pop; all on the thread that renders. In
// threaded operation the worker thread of the largest partition size
// (started by the thread that queues the set-up the state is built for, or
// else at the first request of its size queued) adds the products of that
// size, finding their accumulators under accumulatorMutex, which the render
// thread holds from process_convolutions to the end of pop.
class State {
 public:
  // Output spectra and time output still to be popped, frame 0 being the
  // output frame currentFrame.
  class TimeAccumulator {
   public:
    explicit TimeAccumulator(unsigned frameSize);
    // Overlap-adds a block starting at output frame 0.
    void accumulate(boost::shared_ptr<TimeBlock> block);
    // Overlap-adds samples starting at sample offset (any offset).
    void accumulateAt(const float* samples, std::size_t count, std::size_t offset);
    // Frame 0, removed; zeros when nothing is pending.
    boost::shared_ptr<TimeBlock> pop();
    // Re-chunks the pending output; nothing moves in time. lead (leadCount
    // samples) goes before the pending frames.
    void setFrameSize(unsigned frameSize, const float* lead = nullptr, std::size_t leadCount = 0);

    std::deque<boost::shared_ptr<TimeBlock>, RecyclingAllocator<boost::shared_ptr<TimeBlock>>> frames;
    unsigned frameSize;

   private:
    boost::shared_ptr<TimeBlock> newFrame();

   public:
    BlockPool pool;
  };

  typedef boost::unordered_map<std::uint64_t, int, boost::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                               RecyclingAllocator<std::pair<const std::uint64_t, int>>>
      PendingWork;

  // Storage a state needs for the filters a set-up routes to it, made by the
  // thread that queues the set-up and taken over by the render thread when
  // it swaps the set-up in (adopt), so that the state's pools do not grow on
  // the render thread while the new filters' work builds up. After adopt it
  // holds what the state let go of, to be released off the render thread.
  struct Reserve {
    unsigned ops = 0;  // ops one request may hold
    std::vector<boost::shared_ptr<FrameRequest>> requests;
    std::vector<boost::shared_ptr<FreqBlock>> spectra;
    FrameRing<FrameSpectra> frames;  // room for the frames the filters' products reach
    PendingWork pending;
    recycling::Donation blocks;
  };
  // Fills reserve for these filters on a state of this pattern. Any thread.
  static void prepare(Reserve& reserve, const std::vector<Filter*>& filters, BlockPattern& pattern);

  // Frames are numbered from firstFrame on, and the large-partition cycles
  // start at the frames that are multiples of their length: a state made
  // with another first frame than its neighbours does its large work at
  // other frames than theirs.
  // With a pool, the state's worker is served by the pool's threads instead
  // of a thread of its own.
  State(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern, std::uint64_t firstFrame = 0,
        WorkerPool* pool = nullptr);
  // Stops and joins the worker (if any); queued items are released.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Render thread.
  void push(const boost::shared_ptr<TimeBlock>& frame);
  // Render thread. Waits for the worker if it still owes work for this
  // frame; frames is not used.
  boost::shared_ptr<TimeBlock> pop(unsigned frames);
  // Render thread, between a pop and the next push: makes the output frame
  // currentFrame hold everything the frames already pushed owe it (waits for
  // the worker if it still owes some, then turns that frame's spectra into
  // time output), so that owedOutput() can answer part of the frame before
  // its input is complete. The frame's own products are added by pop.
  void prepareOutputFrame();
  // Render thread, after prepareOutputFrame(): frameSize samples of output
  // frame currentFrame, or nullptr when nothing is owed to it.
  const float* owedOutput() const;
  // Render thread (under the accumulator lock when a worker may run), or the
  // worker under the lock.
  // A new accumulator is zeroed, unless fresh is given: then *fresh says
  // whether it is new, and the caller zeroes it before adding to it.
  FreqBlock& getAccumulator(unsigned framesAhead, unsigned bins, bool* fresh = nullptr);
  // Render thread, between two blocks. Waits for the worker to finish what
  // it was given, convolves what has arrived of the requests still waiting
  // for input (they were made for frames of the old size), turns all pending
  // spectra into time output, re-chunks it, and puts the large-partition
  // phase where the frame count is in the new cycle (as at construction).
  // Nothing already computed is lost or moved in time. lead
  // (leadCount samples) is output that comes before the pending frames: the
  // end of a frame that was completed early with silence.
  void setBlockPattern(const boost::shared_ptr<BlockPattern>& pattern, const float* lead = nullptr,
                       std::size_t leadCount = 0);
  // The thread that built the state, before sharing it: fills its block
  // pools for the frames of a running set-up, so that its first frames on
  // the render thread take blocks instead of making them.
  void primePools();
  // Render thread, between two frames; allocates nothing. Takes the
  // storage of reserve where it has more room than the state's own.
  void adopt(Reserve& reserve);
  // Render thread. Discards all pending output.
  void reset();
  // Render thread, between two frames: nothing is pending any more (no
  // request, no work for the worker, no output still to come).
  bool idle();
  // Render thread, between two frames: when the state is idle, it goes
  // dormant and restarts its large-partition cycle, so that it is a fresh
  // state in all but its frame numbers. Its owner then skips it (no push,
  // no processing, no pop: its output is zeros) for as long as its input
  // stays silent; the next push wakes it. Returns whether it is dormant.
  bool rest();
  bool dormant() const { return resting; }
  // Render thread, instead of a frame's push, processing and pop while the
  // state rests: its frame count and its large-partition cycle move on as
  // if it had been fed that silent frame.
  void skipFrame();
  // Render thread: the large-partition phase of the next frame.
  void advancePhase();
  void print(float) {}

  // ---- worker threads ----
  // The worker of the largest partition size (threaded, only that size's
  // blocks go to a worker, see levelOnWorker; a block of a size the pattern
  // does not have goes to it too). It has its own queue of items and of
  // spare items; the products go into the shared spectra under the
  // accumulator lock.
  struct Worker {
    explicit Worker(State& state);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    State& state;
    LocklessQueue<WorkItem*> queue{401};
    LocklessQueue<WorkItem*> spareItems{409};  // worker -> render thread
    std::atomic<bool> running{false};
    // The thread is about to wait, or waits, for items: only then does the
    // render thread signal it (both exchange it, see signalThreadWorkAvailable).
    std::atomic<bool> sleeping{false};
    bool started = false;  // render thread only: a thread to join
    bool queued = false;   // render thread only: items queued since the last signal
    bool worked = false;   // worker thread: it took an item
    // Served by the state's pool rather than by a thread of its own (set
    // before it is first given items).
    bool pooled = false;
    // Where it is in the pool (the pool's lock).
    enum class PoolStatus { Idle, Posted, Running };
    PoolStatus poolStatus = PoolStatus::Idle;
    // Render thread: the earliest output frame the items given since the
    // last signal are due at (kNoFrame when none).
    std::uint64_t firstDue = ~std::uint64_t(0);
    pthread_t thread{};
    pthread_mutex_t mutex;
    pthread_cond_t available;
  };
  // A partition size the engine schedules in cycles of frames frames, and
  // the filters its current cycle feeds (see cycleFilters below).
  struct Level {
    unsigned bins = 0;    // of the size's spectra (size + 1)
    unsigned frames = 0;  // size / frameSize
    std::uint64_t cycleStart = ~std::uint64_t(0);
    std::vector<const Filter*> cycleFilters;
    Worker* worker = nullptr;  // the largest level's only
  };

  // Render thread, accumulator lock held. False (nothing counted) when full.
  // The item goes to the worker of its block's size (the first one for a
  // size the pattern does not have).
  bool queueFrameRequestForWorkThread(WorkItem* item);
  // Render thread, after the accumulator lock was released: wakes (starting
  // them first if need be) the workers that were given items.
  void signalThreadWorkAvailable();
  // Any thread while the state is not shared yet (its queueing thread
  // starts the workers ahead), else the render thread.
  void startWorkThread();
  void startWorkThread(Worker& worker);
  void workThreadLoop(Worker& worker);
  // Does one item of worker's queue, taken out by the calling thread (the
  // worker's, a pool thread, or the render thread helping while it waits),
  // with that thread's kernel; the item goes back to the spares.
  void runItem(Worker& worker, WorkItem* item, Kernel& itemKernel);
  WorkerPool* const pool;
  // Worker, accumulator lock held: counts the ops of request from index
  // firstOp on down as never to be done and wakes pop if it waits on them
  // (those the render thread did itself, see workerOwns, were never counted).
  void abandonOps(FrameRequest& request, std::size_t firstOp, std::uint64_t dueFrame);
  // Whether the worker, rather than the render thread, does an op of a
  // request that fell due at dueFrame: the render thread does those whose
  // product is due at the very next frame itself (the first large size's
  // first partition), so that no worker has to run within one frame.
  static bool workerOwns(const ConvolutionOp& op, std::uint64_t dueFrame) { return op.outputFrame > dueFrame + 1; }
  // Bin counts of accumulators the render thread fills with those ops carry
  // this flag: a worker may still be adding to the plain accumulator of the
  // same frame and size.
  static constexpr unsigned kRenderSide = 1u << 31;
  // Any worker thread is running. Any thread (a snapshot).
  bool workerRunning() const;
  // Every worker's queue is empty. Any thread (a snapshot).
  bool workQueuesEmpty() const;
  // The level (index into levels) whose spectra have bins bins, or -1.
  // Whether level k's blocks go to its worker in threaded operation: only
  // the largest size's do. A smaller size above the frame size has a few
  // partitions at most (the next size takes over within two of its own
  // periods), so its block is a small fraction of a frame's time on the
  // render thread, less than handing it over and waking a thread for it
  // costs; the largest size holds the rest of the response, however long.
  // On a pool, the sizes whose cycle has at least kPooledLevelFrames frames
  // go to the worker too (a product due at the next frame stays with the
  // render thread, see workerOwns): many instances' blocks of those sizes
  // would otherwise add up in the render calls of one period.
  bool levelOnWorker(std::size_t k) const { return levels[k].worker != nullptr; }
  static constexpr unsigned kPooledLevelFrames = 32;
  int levelOfBins(unsigned bins) const {
    for (std::size_t k = 0; k < levels.size(); ++k)
      if (levels[k].bins == bins) return static_cast<int>(k);
    return -1;
  }

  void lockAccumulators(const char* caller);
  bool tryToLockAccumulators(const char* caller);
  // A worker's try: the lock itself, whatever the render thread holds.
  bool tryToLockAccumulatorsFromWorker() { return pthread_mutex_trylock(&accumulatorMutex) == 0; }
  void unlockAccumulators(const char* caller);
  void alertUnderrun();

  boost::shared_ptr<FrameBuffer> frameBuffer;
  boost::shared_ptr<FrameRequests> frameRequests;
  // Written by the render thread, read by the worker under the accumulator
  // lock; atomic because push writes it without the lock.
  std::atomic<std::uint64_t> currentFrame;
  unsigned frameSize;
  unsigned phase;
  PendingWork pendingWork;
  // Output frames with work pending the table holds without growing: the
  // work in flight of every size of a long response at a small frame size.
  static constexpr std::size_t kPendingFrames = 4096;
  bool accumulatorsHeld;
  bool workQueued;  // some worker was given items since the last signal
  Kernel& kernel;
  pthread_mutex_t accumulatorMutex;  // error-checking, so the diagnostics fire
  pthread_cond_t workDone;
  FrameRing<FrameSpectra> spectra;
  TimeAccumulator timeAccumulator;

  // Items queued and not yet finished by the worker (accumulator lock).
  int itemsOutstanding = 0;

  // The partition sizes above the frame size, smallest first, each with its
  // cycle (render thread; the workers are fixed once made). phase counts
  // the frames of the largest size's cycle; a size of n frames starts a
  // cycle where phase % n is 0.
  //
  // Which filters a size's current cycle feeds (render thread): the cycle
  // starts at frame cycleStart (phase % n == 0); a filter is in cycleFilters
  // from the frame its partitions of that size were scheduled for the cycle
  // (at its start, or later when it was routed here mid-cycle) until the
  // first frame it is no longer scheduled, once per routing entry the cycle
  // feeds. frameFilters are the filters scheduled at frame scheduledFrame,
  // once per scheduling. The pointers are only compared: a filter leaves the
  // lists the first frame it is not scheduled, while it is still alive.
  static constexpr std::uint64_t kNoFrame = ~std::uint64_t(0);
  std::vector<Level> levels;
  // Frames of the largest size's cycle (0 without sizes above the frame size).
  unsigned cycleFrames() const { return levels.empty() ? 0 : levels.back().frames; }
  std::uint64_t scheduledFrame = kNoFrame;
  std::vector<const Filter*> frameFilters;
  std::vector<const Filter*> goneFilters;  // scratch of process_convolutions
  std::vector<unsigned> goneCopies;        // entries each of goneFilters lost

  // Render thread: a zeroed input frame of n samples from this State's pool.
  boost::shared_ptr<TimeBlock> newInputFrame(unsigned n) { return inputFrames.acquire(n); }
  // Render thread: a work item for level's worker, recycled from that
  // worker when it can be.
  WorkItem* newWorkItem(const Level& level, const boost::shared_ptr<TimeBlock>& block,
                        const boost::shared_ptr<FrameRequest>& request, std::uint64_t frame);
  // The item's consumer: gives it back to the render thread through worker
  // (or deletes it).
  void recycleWorkItem(Worker& worker, WorkItem* item);

 private:
  BlockPool inputFrames;
  SpectrumPool spectrumPool;      // accumulators, under the accumulator lock
  std::vector<float> inverseOut;  // render thread: one inverse transform
  std::vector<std::unique_ptr<Worker>> workers;  // the largest level's first, made with the levels

  bool workerStarted = false;  // render thread only: some worker has a thread to join
  bool resting = false;        // render thread only: see rest()
  void waitForWorker();
  // Render thread, accumulator lock held, waiting for pooled work: does the
  // items of a worker no pool thread has taken yet (letting the lock go
  // meanwhile). Whether it did any.
  bool helpPooledWorkers();
  // Render thread, accumulator lock held, in a loop that looks at what it
  // waits for before each call (helped false before the first): helps a
  // pooled worker still in line, or waits for the worker's work to change,
  // in turn.
  void awaitWork(bool& helped);
  // Makes levels (and the workers they need) for pattern's sizes.
  void makeLevels(BlockPattern& pattern);
  Worker& workerFor(const WorkItem& item);
  // Render thread, accumulator lock held when a worker runs: turns the
  // spectra owed to the current output frame into time output and empties
  // that frame's entry.
  void flushFrontSpectra();
};

// A worker thread's entry point; arg is the State::Worker.
void* workerThreadEntry(void* worker);

namespace testing {

// Called by a worker before each item it takes from its queue (never in
// production unless set). It may sleep to make the worker late, and may ask
// the worker to abandon the item as it would after an underrun.
enum class WorkerAction { Proceed, Abandon };
using WorkerHook = WorkerAction (*)(const State& state, std::uint64_t dueFrame);
void setWorkerHook(WorkerHook hook);
// In a hook: the bin count of the spectra of the item the calling worker is
// about to take (0 outside a worker).
unsigned itemBins();

}  // namespace testing

}  // namespace Convolver
