#include "Convolver/ConvolverKernel.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverState.h"
#include "Convolver/SSEConvolution.h"
#include "support/LogSink.h"

namespace Convolver {

std::atomic<unsigned> testCount[2] = {{0}, {0}};

namespace {
// Statistics clock: processing passes since the last print, and the
// wall-clock second of the last print and of the latest pass.
std::atomic<unsigned> numTicks{0};
std::atomic<std::time_t> t1{0};
std::atomic<std::time_t> t2{0};
}  // namespace

namespace testing {
void resetStatisticsClock() { t1.store(0, std::memory_order_relaxed); }
}  // namespace testing

// FFT plans per (thread, size). The impulse-response loader partitions filters
// with the Convolver's Kernel while the render thread runs transforms from the
// same Kernel, and a KISS FFT configuration carries a work buffer, so no FFT
// object may be shared by two threads. Each thread therefore gets its own
// objects; the mutex is held only for the map look-up or insertion (never
// while a plan is built or a transform runs), so the render thread waits at
// most for one look-up. A thread's entries are dropped when the thread ends
// (see ThreadRegistrations), so short-lived loader threads leave nothing behind.
struct Kernel::FFTCache {
  std::mutex mutex;
  std::map<std::pair<std::thread::id, unsigned>, boost::shared_ptr<FFT>> ffts;

  void dropThread(std::thread::id thread) {
    std::vector<boost::shared_ptr<FFT>> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = ffts.begin(); it != ffts.end();) {
      if (it->first.first == thread) {
        dropped.push_back(it->second);
        it = ffts.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {
// The caches a thread has entries in; emptied of that thread's entries at
// thread exit.
struct ThreadRegistrations {
  std::vector<std::weak_ptr<Kernel::FFTCache>> caches;
  ~ThreadRegistrations() {
    const std::thread::id self = std::this_thread::get_id();
    for (auto& weak : caches)
      if (std::shared_ptr<Kernel::FFTCache> cache = weak.lock()) cache->dropThread(self);
  }
  void add(const std::shared_ptr<Kernel::FFTCache>& cache) {
    for (auto& weak : caches)
      if (weak.lock() == cache) return;
    caches.erase(std::remove_if(caches.begin(), caches.end(), [](const auto& w) { return w.expired(); }),
                 caches.end());
    caches.push_back(cache);
  }
};
thread_local ThreadRegistrations threadRegistrations;
}  // namespace

Kernel::Kernel(boost::shared_ptr<BlockPattern> pattern) : fftCache(std::make_shared<FFTCache>()) {
  // Room for the requests of a frame right after a set-up swap (masked and
  // unmasked ones of several filters fall due together).
  due.reserve(64);
  // Room for the ops of a request of a long response, so that the render
  // thread doing a late worker's item allocates nothing.
  opAccumulators.reserve(256);
  setBlockPattern(pattern);
  LogSink::Line(LogSink::Stream::Out) << "Kernel::Kernel(): " << "SSE3 enabled";
}

Kernel::~Kernel() = default;

void Kernel::setBlockPattern(const boost::shared_ptr<BlockPattern>& pattern) {
  if (!pattern) {
    smallBins = largeBins = 0;
  } else if (TwoSizeBlockPattern* twoSize = dynamic_cast<TwoSizeBlockPattern*>(pattern.get())) {
    // Also the pattern that continues it with larger sizes; its large size
    // is the two-size pattern's. The line names the sizes there are.
    const std::size_t sizeCount = pattern->sizes().size();
    if (dynamic_cast<MultiSizeBlockPattern*>(pattern.get()) && sizeCount > 2)
      LogSink::Line(LogSink::Stream::Out) << "Kernel::Kernel() Its a multiSizeBlockPattern of " << sizeCount
                                          << " sizes";
    else
      LogSink::Line(LogSink::Stream::Out) << "Kernel::Kernel() Its a twoSizeBlockPattern";
    smallBins = FFT::getFreqDomainSize(2 * pattern->minimumBlockSize());
    largeBins = FFT::getFreqDomainSize(2 * twoSize->largeSize);
  } else if (dynamic_cast<FixedSizeBlockPattern*>(pattern.get())) {
    LogSink::Line(LogSink::Stream::Out) << "Kernel::Kernel() its a FixedSizeBlockPattern";
    smallBins = FFT::getFreqDomainSize(2 * pattern->minimumBlockSize());
    largeBins = 0;
  }
  // The transforms of the pattern's sizes are made (and planned) here, on the
  // thread setting the pattern up, rather than by the first render call.
  if (smallBins > 1) getFFTI(smallBins);
  if (largeBins > 1) getFFTI(largeBins);
  // So are the input spectra of every size, for whichever thread convolves
  // with this Kernel.
  if (pattern && pattern->minimumBlockSize() > 0)
    for (unsigned size : pattern->sizes()) inputSpectrum(getFFT(2 * size)->freqSize);
}

FFT* Kernel::getFFT(unsigned timeSize) {
  const auto key = std::make_pair(std::this_thread::get_id(), timeSize);
  {
    std::lock_guard<std::mutex> lock(fftCache->mutex);
    auto found = fftCache->ffts.find(key);
    if (found != fftCache->ffts.end()) return found->second.get();
  }
  // Built outside the lock; only this thread can insert under this key.
  boost::shared_ptr<FFT> fft(new FFT(timeSize));
  threadRegistrations.add(fftCache);
  std::lock_guard<std::mutex> lock(fftCache->mutex);
  return fftCache->ffts.emplace(key, fft).first->second.get();
}

std::size_t Kernel::cachedTransformCount() const {
  std::lock_guard<std::mutex> lock(fftCache->mutex);
  return fftCache->ffts.size();
}

float* Kernel::zeroPad(const float* samples, unsigned count, unsigned size) {
  float* padded = new float[size];
  const unsigned n = std::min(count, size);
  if (n) std::memcpy(padded, samples, n * sizeof(float));
  std::fill(padded + n, padded + size, 0.0f);
  return padded;
}

void Kernel::convolveAccumulate(FreqBlock& a, FreqBlock& b, FreqBlock& acc, int count) {
  if (count <= 0) return;
  unsigned n = static_cast<unsigned>(count);
  if (n == smallBins)
    testCount[0].fetch_add(1, std::memory_order_relaxed);
  else if (n == largeBins)
    testCount[1].fetch_add(1, std::memory_order_relaxed);
  // Spectra of filters partitioned for another pattern may be shorter.
  n = std::min({n, a.size(), b.size(), acc.size()});
  multiplyAccumulate(reinterpret_cast<const float*>(a.bins.data()), reinterpret_cast<const float*>(b.bins.data()),
                     reinterpret_cast<float*>(acc.bins.data()), n);
}

namespace {
bool contains(const std::vector<const Filter*>& filters, const Filter* filter) {
  return std::find(filters.begin(), filters.end(), filter) != filters.end();
}

std::size_t occurrences(const std::vector<const Filter*>& filters, const Filter* filter) {
  return static_cast<std::size_t>(std::count(filters.begin(), filters.end(), filter));
}
}  // namespace

void Kernel::schedule_convolution(Filter& filter, State& state) {
  const std::uint64_t cur = state.currentFrame.load(std::memory_order_relaxed);
  const unsigned F = state.frameSize;
  if (F == 0) return;  // a pattern without a frame size schedules nothing

  if (state.scheduledFrame != cur) {
    state.scheduledFrame = cur;
    state.frameFilters.clear();
  }
  // A filter routed more than once here is scheduled once per routing entry;
  // this is its entry-th scheduling at this frame.
  const std::size_t entry = occurrences(state.frameFilters, &filter);
  state.frameFilters.push_back(&filter);
  // The partitions of a size of n frames are scheduled at the start s of its
  // cycle for the input frames [s, s + n). A filter routed here later in the
  // cycle (a set-up swapped in at frame cur) joins the cycle at once: its
  // partitions of that size get a request of the same range that sees the
  // frames from cur on only, with the output frames they would have had if
  // scheduled at s.
  constexpr std::size_t kMaxLevels = 16;
  bool fedByCycle[kMaxLevels];
  const std::size_t numLevels = std::min(state.levels.size(), kMaxLevels);
  for (std::size_t k = 0; k < numLevels; ++k) {
    State::Level& level = state.levels[k];
    const std::uint64_t cycleStart = cur - state.phase % level.frames;
    if (level.cycleStart != cycleStart) {
      level.cycleStart = cycleStart;
      level.cycleFilters.clear();
    }
    // cycleFilters holds a filter once per entry that the cycle feeds.
    const bool fed = entry < occurrences(level.cycleFilters, &filter);
    fedByCycle[k] = cycleStart == cur || fed;
    if (!fed) level.cycleFilters.push_back(&filter);
  }

  unsigned offset = 0;
  for (boost::shared_ptr<FreqBlock>& partition : filter.getBlocks()) {
    const unsigned m = partition->size();
    const int k = m > F + 1 ? state.levelOfBins(m) : -1;
    const bool known = k >= 0 && static_cast<std::size_t>(k) < numLevels;
    const std::uint64_t cycleStart = known ? state.levels[static_cast<std::size_t>(k)].cycleStart : cur;
    const bool joinsCycle = known && cycleStart != cur;
    // Every larger size is in the middle of its cycle too and fed by it.
    if (joinsCycle && fedByCycle[k]) break;
    const unsigned B = FFT::getTimeDomainSize(m) / 2;
    unsigned n = B / F;
    if (B % F != 0) LogSink::Line(LogSink::Stream::Out) << "Block size " << B << " is not a multiple of " << F;
    // A partition shorter than a frame (a filter not yet re-partitioned after a
    // pattern change) still takes one frame, so that its request falls due.
    if (n == 0) n = 1;
    if (joinsCycle)
      state.frameRequests->maskedRequest(cycleStart, cycleStart + n, cur, FrameRequest::kNoEnd)
          ->lazilyConvolveWith(partition, cycleStart + offset, &filter);
    else
      state.frameRequests->request(cur, cur + n)->lazilyConvolveWith(partition, cur + offset, &filter);
    offset += n;
  }
}

void Kernel::process_convolutions(State& state, bool threaded) {
  bool held = threaded ? state.tryToLockAccumulators("Kernel::convolve()") : false;

  numTicks.fetch_add(1, std::memory_order_relaxed);
  const std::time_t now = std::time(nullptr);
  t2.store(now, std::memory_order_relaxed);
  std::time_t last = t1.load(std::memory_order_relaxed);
  if (now - last > 0 && t1.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    // One post, so that the block stays together when several threads log.
    LogSink::printf(LogSink::Stream::Out,
                    "Frames/s = %u\n"
                    "convolveAccumulates on frame size %u: %u\n"
                    "convolveAccumulates on frame size %u: %u\n"
                    "last input block size %u\n"
                    "number of underruns %u\n"
                    "\n",
                    state.frameSize * numTicks.load(std::memory_order_relaxed), smallBins,
                    testCount[0].load(std::memory_order_relaxed), largeBins,
                    testCount[1].load(std::memory_order_relaxed),
                    lastInputBlockSize.load(std::memory_order_relaxed),
                    numUnderruns.load(std::memory_order_relaxed));
    testCount[0].store(0, std::memory_order_relaxed);
    testCount[1].store(0, std::memory_order_relaxed);
    numTicks.store(0, std::memory_order_relaxed);
    numUnderruns.store(0, std::memory_order_relaxed);
  }

  const std::uint64_t cur = state.currentFrame.load(std::memory_order_relaxed);

  stopFeedingUnroutedFilters(state, cur);
  state.advancePhase();

  state.frameRequests->advanceToFrame(cur, due);

  if (threaded && !held) {
    state.lockAccumulators("Kernel::convolve()");
    held = true;
  }

  bool queued = false;
  for (boost::shared_ptr<FrameRequest>& request : due) {
    // A block of silence adds nothing to any output: no transform, no
    // products, no accumulators made, so a state fed silence rings out.
    if (state.frameBuffer->silentFrom(std::max(request->start, request->liveFrom))) continue;
    boost::shared_ptr<TimeBlock> block = state.frameBuffer->fulfill(*request, state.frameSize, true);
    int level = threaded ? state.levelOfBins(FFT::getFreqDomainSize(block->size())) : -1;
    if (level >= 0 && !state.levelOnWorker(static_cast<std::size_t>(level))) level = -1;
    if (level >= 0) {
      convolveNextFrameOps(state, *block, *request, cur);
      WorkItem* item = state.newWorkItem(state.levels[static_cast<std::size_t>(level)], block, request, cur);
      if (!state.queueFrameRequestForWorkThread(item)) {
        LogSink::write(LogSink::Stream::Err, "QUEUE WAS FULL\n");
        delete item;
      }
      queued = true;
    } else {
      convolve(state, *block, *request, cur, false);
    }
  }
  due.clear();

  state.frameBuffer->flushFramesBefore(state.frameRequests->getOldestFrameRequested());
  state.workQueued = state.workQueued || queued;
  state.accumulatorsHeld = state.accumulatorsHeld || held;
}

void Kernel::stopFeedingUnroutedFilters(State& state, std::uint64_t cur) {
  // Filters a cycle fed until now but that were not scheduled at frame cur
  // (a set-up swapped in at cur routes them elsewhere, or nowhere): their
  // partitions of the cycle's size must not see the input from cur on. Their
  // scheduled work, and with it their tail, is kept.
  for (State::Level& level : state.levels) {
    const unsigned phase = state.phase % level.frames;
    const std::uint64_t cycleStart = cur - phase;
    if (level.cycleStart != cycleStart) {
      // Nothing was scheduled since this cycle started.
      level.cycleStart = cycleStart;
      level.cycleFilters.clear();
      continue;
    }
    const bool anyScheduled = state.scheduledFrame == cur;
    // A filter the cycle fed for more entries than it is scheduled for now
    // stops for the entries it lost; all of them when it is not scheduled.
    state.goneFilters.clear();
    state.goneCopies.clear();
    bool someCopies = false;
    for (std::size_t i = 0; i < level.cycleFilters.size(); ++i) {
      const Filter* filter = level.cycleFilters[i];
      if (contains(state.goneFilters, filter)) continue;
      const std::size_t now = anyScheduled ? occurrences(state.frameFilters, filter) : 0;
      const std::size_t fed = occurrences(level.cycleFilters, filter);
      if (now >= fed) continue;
      state.goneFilters.push_back(filter);
      state.goneCopies.push_back(now == 0 ? FrameRequests::kAllCopies : static_cast<unsigned>(fed - now));
      someCopies = someCopies || now != 0;
    }
    if (state.goneFilters.empty()) continue;
    for (std::size_t g = 0; g < state.goneFilters.size(); ++g) {
      const unsigned lost = state.goneCopies[g];
      std::size_t removed = 0;
      auto lostEntry = [&](const Filter* filter) {
        if (filter != state.goneFilters[g] || (lost != FrameRequests::kAllCopies && removed == lost)) return false;
        ++removed;
        return true;
      };
      level.cycleFilters.erase(std::remove_if(level.cycleFilters.begin(), level.cycleFilters.end(), lostEntry),
                               level.cycleFilters.end());
    }
    if (phase != 0)
      state.frameRequests->stopFeeding(cycleStart, cycleStart + level.frames, cur, state.goneFilters.data(),
                                       state.goneFilters.size(), someCopies ? state.goneCopies.data() : nullptr);
  }
}

void Kernel::convolveNextFrameOps(State& state, TimeBlock& input, FrameRequest& request, std::uint64_t cur) {
  std::vector<ConvolutionOp>& ops = request.getLazyConvolutions();
  bool any = false;
  for (const ConvolutionOp& op : ops) any = any || !State::workerOwns(op, cur);
  if (!any || input.size() < 2) return;
  // The worker transforms the block too; at the first large size that is a
  // small transform, and it spares the worker a deadline of one frame.
  FFT* fft = getFFT(input.size());
  FreqBlock& spectrum = inputSpectrum(fft->freqSize);
  fft->forward(input.samples.data(), spectrum.bins.data());
  const unsigned m = spectrum.size();
  for (ConvolutionOp& op : ops) {
    if (State::workerOwns(op, cur) || op.outputFrame < cur) continue;
    FreqBlock& acc = state.getAccumulator(static_cast<unsigned>(op.outputFrame - cur), m | State::kRenderSide);
    convolveAccumulate(spectrum, *op.filterBlock, acc, static_cast<int>(m));
  }
}

void Kernel::convolve(State& state, TimeBlock& input, FrameRequest& request, std::uint64_t frame, bool threaded) {
  if (input.size() < 2) return;
  FFT* fft = getFFT(input.size());
  FreqBlock& spectrum = inputSpectrum(fft->freqSize);
  fft->forward(input.samples.data(), spectrum.bins.data());
  const unsigned m = spectrum.size();
  std::vector<ConvolutionOp>& ops = request.getLazyConvolutions();
  if (!threaded) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      ConvolutionOp& op = ops[i];
      const std::uint64_t c = state.currentFrame.load(std::memory_order_relaxed);
      if (c > op.outputFrame) {
        state.alertUnderrun();
        return;
      }
      FreqBlock& acc = state.getAccumulator(static_cast<unsigned>(op.outputFrame - c), m);
      convolveAccumulate(spectrum, *op.filterBlock, acc, static_cast<int>(m));
    }
    return;
  }
  // A worker holds the lock only to find the accumulators of its ops and to
  // count ops done, never for a multiply-accumulate: the accumulators of one
  // size are written by that size's worker alone, and the render thread reads
  // those of a frame only once no op for it is pending. The accumulators are
  // found under one lock; an op done is counted at the next moment the lock
  // is free (a try after each op), so that the render thread, which holds it
  // through most of a frame, does not have the worker sleep on it op by op,
  // and an op it waits for (having let the lock go) is counted one op later.
  opAccumulators.clear();
  std::size_t live = ops.size();
  state.lockAccumulators("Kernel::convolve(thread)");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!State::workerOwns(ops[i], frame)) {
      opAccumulators.push_back({nullptr, false});  // done by the render thread
      continue;
    }
    const std::uint64_t c = state.currentFrame.load(std::memory_order_relaxed);
    if (c > ops[i].outputFrame) {
      state.alertUnderrun();
      state.abandonOps(request, i, frame);
      live = i;
      break;
    }
    bool fresh = false;
    opAccumulators.push_back(
        {&state.getAccumulator(static_cast<unsigned>(ops[i].outputFrame - c), m, &fresh), fresh});
  }
  state.unlockAccumulators("Kernel::convolve(thread)");
  std::size_t counted = 0;
  const auto countDone = [&](std::size_t done) {
    for (; counted < done; ++counted) {
      if (!opAccumulators[counted].first) continue;
      const std::uint64_t output = ops[counted].outputFrame;
      auto pending = state.pendingWork.find(output);
      if (pending != state.pendingWork.end() && --pending->second <= 0 &&
          output <= state.currentFrame.load(std::memory_order_relaxed))
        pthread_cond_broadcast(&state.workDone);
    }
  };
  for (std::size_t i = 0; i < live; ++i) {
    if (!opAccumulators[i].first) continue;
    FreqBlock& acc = *opAccumulators[i].first;
    // A new accumulator is zeroed here rather than under the lock.
    if (opAccumulators[i].second) std::memset(acc.bins.data(), 0, acc.bins.size() * sizeof(Complex));
    convolveAccumulate(spectrum, *ops[i].filterBlock, acc, static_cast<int>(m));
    if (i + 1 < live && state.tryToLockAccumulatorsFromWorker()) {
      countDone(i + 1);
      state.unlockAccumulators("Kernel::convolve(thread)");
    }
  }
  if (counted < live) {
    state.lockAccumulators("Kernel::convolve(thread)");
    countDone(live);
    state.unlockAccumulators("Kernel::convolve(thread)");
  }
}

FreqBlock& Kernel::inputSpectrum(unsigned bins) {
  for (auto& spectrum : inputSpectra)
    if (spectrum->size() == bins) return *spectrum;
  inputSpectra.push_back(boost::shared_ptr<FreqBlock>(new FreqBlock(bins)));
  return *inputSpectra.back();
}

boost::shared_ptr<TimeBlock> Kernel::convolve(const boost::shared_ptr<TimeBlock>& input, Filter& filter,
                                              State& state) {
  state.push(input);
  schedule_convolution(filter, state);
  process_convolutions(state, false);
  return state.pop(state.frameSize);
}

}  // namespace Convolver
