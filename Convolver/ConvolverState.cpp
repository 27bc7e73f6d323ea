#include "Convolver/ConvolverState.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <set>
#include <vector>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/WorkerPool.h"
#include "support/LogSink.h"

namespace Convolver {

std::atomic<unsigned> lastInputBlockSize{0};
std::atomic<unsigned> numUnderruns{0};

namespace {
std::atomic<testing::WorkerHook> workerHook{nullptr};
thread_local unsigned hookItemBins = 0;
}  // namespace

namespace testing {
void setWorkerHook(WorkerHook hook) { workerHook.store(hook, std::memory_order_release); }
unsigned itemBins() { return hookItemBins; }
}  // namespace testing

// ---- TimeAccumulator ----

State::TimeAccumulator::TimeAccumulator(unsigned frameSize) : frameSize(frameSize) {
  LogSink::Line(LogSink::Stream::Out) << "TimeAccumulator::TimeAccumulator() Initialized to frame size "
                                      << frameSize;
}

boost::shared_ptr<TimeBlock> State::TimeAccumulator::newFrame() { return pool.acquire(frameSize); }

void State::TimeAccumulator::accumulate(boost::shared_ptr<TimeBlock> block) {
  const std::size_t n = frameSize ? block->samples.size() / frameSize : 0;
  while (frames.size() <= n) frames.push_back(newFrame());
  accumulateAt(block->samples.data(), n * frameSize, 0);
}

void State::TimeAccumulator::accumulateAt(const float* samples, std::size_t count, std::size_t offset) {
  if (frameSize == 0 || count == 0) return;
  const std::size_t endFrame = (offset + count + frameSize - 1) / frameSize;
  while (frames.size() < endFrame) frames.push_back(newFrame());
  std::size_t done = 0;
  while (done < count) {
    const std::size_t position = offset + done;
    const std::size_t frame = position / frameSize;
    const std::size_t within = position % frameSize;
    const std::size_t n = std::min<std::size_t>(frameSize - within, count - done);
    float* out = frames[frame]->samples.data() + within;
    for (std::size_t i = 0; i < n; ++i) out[i] += samples[done + i];
    done += n;
  }
}

boost::shared_ptr<TimeBlock> State::TimeAccumulator::pop() {
  if (frames.empty()) return newFrame();
  boost::shared_ptr<TimeBlock> front = frames.front();
  frames.pop_front();
  return front;
}

void State::TimeAccumulator::setFrameSize(unsigned newFrameSize, const float* lead, std::size_t leadCount) {
  std::vector<float> run;
  run.reserve(leadCount + frames.size() * frameSize);
  if (leadCount) run.insert(run.end(), lead, lead + leadCount);
  for (auto& frame : frames) run.insert(run.end(), frame->samples.begin(), frame->samples.end());
  frames.clear();
  frameSize = newFrameSize;
  if (frameSize == 0) return;
  const std::size_t count =
      static_cast<std::size_t>(std::ceil(static_cast<float>(run.size()) / static_cast<float>(frameSize)));
  for (std::size_t i = 0; i < count; ++i) {
    boost::shared_ptr<TimeBlock> frame = newFrame();
    const std::size_t from = i * frameSize;
    const std::size_t n = from < run.size() ? std::min<std::size_t>(frameSize, run.size() - from) : 0;
    if (n) std::memcpy(frame->samples.data(), run.data() + from, n * sizeof(float));
    frames.push_back(frame);
  }
}

// ---- State ----

namespace {
// Records the sizes a container asks its allocator for, so that blocks of
// those sizes can be made for the render thread's lists beforehand.
struct ProbeLog {
  std::vector<std::size_t> sizes;
};
template <typename T>
struct ProbeAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = ProbeAllocator<U>;
  };
  explicit ProbeAllocator(ProbeLog* log) noexcept : log(log) {}
  template <typename U>
  ProbeAllocator(const ProbeAllocator<U>& other) noexcept : log(other.log) {}
  T* allocate(std::size_t n) {
    log->sizes.push_back(n * sizeof(T));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const ProbeAllocator<U>& other) const noexcept { return log == other.log; }
  template <typename U>
  bool operator!=(const ProbeAllocator<U>& other) const noexcept { return log != other.log; }
  ProbeLog* log;
};
}  // namespace

void State::prepare(Reserve& reserve, const std::vector<Filter*>& filters, BlockPattern& pattern) {
  const unsigned F = pattern.minimumBlockSize();
  if (F == 0) return;
  // Per request at most every partition of every filter; per output frame
  // and partition size one accumulator.
  unsigned ops = 0;
  std::uint64_t frames = 0;
  std::set<std::pair<std::uint64_t, unsigned>> accumulators;  // (output frame, bins)
  for (Filter* filter : filters) {
    if (!filter) continue;
    std::uint64_t offset = 0;
    for (const boost::shared_ptr<FreqBlock>& partition : filter->getBlocks()) {
      const unsigned m = partition->size();
      const unsigned n = std::max(FFT::getTimeDomainSize(m) / 2 / F, 1u);
      accumulators.insert(std::make_pair(offset, m));
      offset += n;
      ++ops;
    }
    frames = std::max(frames, offset);
  }
  reserve.ops = ops;
  // A product of the largest size spans two of its periods past its partition.
  const std::size_t ahead = static_cast<std::size_t>(frames) + 2 * (pattern.maximumBlockSize() / F) + 2;
  reserve.frames.reserve(ahead);
  reserve.requests.clear();
  for (std::size_t i = 0; i < 2 * FrameRequests::kPooled; ++i) {
    boost::shared_ptr<FrameRequest> request(new FrameRequest(FrameRequests::Range(0, 0)));
    request->ops.reserve(ops);
    reserve.requests.push_back(request);
  }
  reserve.spectra.clear();
  reserve.spectra.reserve(accumulators.size() + 4 * pattern.sizes().size() + SpectrumPool::kRoom);
  unsigned largest = 0;
  for (const auto& accumulator : accumulators) largest = std::max(largest, accumulator.second);
  for (const auto& accumulator : accumulators)
    reserve.spectra.push_back(boost::shared_ptr<FreqBlock>(new FreqBlock(accumulator.second)));
  // Blocks in flight add a few output frames of each size to those of the
  // partitions themselves.
  for (unsigned size : pattern.sizes())
    for (int i = 0; i < 4 && largest; ++i) reserve.spectra.push_back(boost::shared_ptr<FreqBlock>(new FreqBlock(size + 1)));
  // Blocks of every size in flight at once add their output frames.
  reserve.pending = PendingWork(std::max<std::size_t>(kPendingFrames, 2 * accumulators.size() + 32));
  reserve.pending[0];  // makes the bucket array (the table makes it on first use)
  reserve.pending.erase(0);

  // Blocks for the containers that grow with the filters' length: the
  // entries of the worker's pending counts (the accumulators live in the
  // per-frame ring, reserve.frames).
  ProbeLog pendingLog;
  {
    boost::unordered_map<std::uint64_t, int, boost::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                         ProbeAllocator<std::pair<const std::uint64_t, int>>>
        pending(50, boost::hash<std::uint64_t>(), std::equal_to<std::uint64_t>(),
                ProbeAllocator<std::pair<const std::uint64_t, int>>(&pendingLog));
    pending[1];
  }
  // A new lane's state also fills its request tables, input frames and time
  // output from empty: their entries are counted per pending frame.
  ProbeLog endLog, rangeLog, framesLog;
  {
    typedef FrameRequests::Range Range;
    boost::unordered_map<std::uint64_t, FrameRequests::RangeList, boost::hash<std::uint64_t>,
                         std::equal_to<std::uint64_t>,
                         ProbeAllocator<std::pair<const std::uint64_t, FrameRequests::RangeList>>>
        byEnd(50, boost::hash<std::uint64_t>(), std::equal_to<std::uint64_t>(),
              ProbeAllocator<std::pair<const std::uint64_t, FrameRequests::RangeList>>(&endLog));
    byEnd[1];
    boost::unordered_map<Range, boost::shared_ptr<FrameRequest>, boost::hash<Range>, std::equal_to<Range>,
                         ProbeAllocator<std::pair<const Range, boost::shared_ptr<FrameRequest>>>>
        byRange(50, boost::hash<Range>(), std::equal_to<Range>(),
                ProbeAllocator<std::pair<const Range, boost::shared_ptr<FrameRequest>>>(&rangeLog));
    byRange[Range(0, 1)];
    std::deque<boost::shared_ptr<TimeBlock>, ProbeAllocator<boost::shared_ptr<TimeBlock>>> frameDeque{
        ProbeAllocator<boost::shared_ptr<TimeBlock>>(&framesLog)};
    frameDeque.resize(1);
  }
  const std::size_t perFrame = 4 * (std::size_t(pattern.maximumBlockSize() / F) + 4);
  // Per entry one node (the smallest block a table asks for); its bucket
  // arrays are wanted only a few times.
  const std::size_t margin = 8;
  auto donate = [&](const ProbeLog& log, std::size_t entries) {
    if (log.sizes.empty()) return;
    const std::size_t node = *std::min_element(log.sizes.begin(), log.sizes.end());
    for (std::size_t bytes : log.sizes) reserve.blocks.add(bytes, bytes == node ? entries : 2);
  };
  donate(endLog, perFrame);
  donate(rangeLog, perFrame);
  for (std::size_t n = 1; n <= 4; n *= 2) reserve.blocks.add(n * sizeof(FrameRequests::Range), perFrame);
  // The deques of input frames and of time output hold up to two periods of
  // the largest size.
  const std::size_t perChunk = 512 / sizeof(boost::shared_ptr<TimeBlock>);
  const std::size_t chunks = 2 * (std::size_t(pattern.maximumBlockSize() / F) + 4) / perChunk + 2;
  for (std::size_t bytes : framesLog.sizes) reserve.blocks.add(bytes, 2 * chunks + margin);
  donate(pendingLog, accumulators.size() + margin);
  // Their chunk maps grow to about twice their size plus two each time,
  // from 8 pointers.
  if (!framesLog.sizes.empty()) {
    for (std::size_t pointers = 8; pointers < 4 * (chunks + 2); pointers = 2 * pointers + 2)
      reserve.blocks.add(pointers * sizeof(void*), 4);
  }
}

void State::primePools() {
  if (frameSize == 0) return;
  // The largest size's cycle bounds the input frames held and the time
  // output one of its products spans; each size joins blocks of its own.
  const unsigned ratio = std::max(cycleFrames(), 1u);
  const std::size_t frames = 2 * std::size_t(ratio) + 4;
  inputFrames.prime(frameSize, frames);
  timeAccumulator.pool.prime(frameSize, frames);
  inverseOut.resize(2 * std::size_t(frameSize) * ratio);
  frameBuffer->primeJoined(2 * frameSize, 4);
  for (const Level& level : levels) frameBuffer->primeJoined(2 * frameSize * level.frames, 4);
}

void State::adopt(Reserve& reserve) {
  const bool lockHere = workerStarted && !accumulatorsHeld;
  if (lockHere) lockAccumulators("State::adopt");
  frameRequests->adopt(reserve.requests, reserve.ops);
  spectra.adopt(reserve.frames);
  spectrumPool.adopt(reserve.spectra);
  if (reserve.pending.bucket_count() > pendingWork.bucket_count()) {
    // Entry by entry, each insert reusing the node the erase gave back.
    while (!pendingWork.empty()) {
      auto first = pendingWork.begin();
      const std::pair<std::uint64_t, int> entry(first->first, first->second);
      pendingWork.erase(first);
      reserve.pending.emplace(entry);
    }
    pendingWork.swap(reserve.pending);
  }
  reserve.blocks.giveToThisThread();
  if (lockHere) unlockAccumulators("State::adopt");
}

namespace {
boost::shared_ptr<FrameBuffer> frameBufferFrom(std::uint64_t firstFrame) {
  boost::shared_ptr<FrameBuffer> buffer(new FrameBuffer());
  buffer->firstFrame = buffer->nextFrame = firstFrame;
  return buffer;
}
}  // namespace

State::State(Kernel& kernel, const boost::shared_ptr<BlockPattern>& pattern, std::uint64_t firstFrame,
             WorkerPool* pool)
    : pool(pool),
      frameBuffer(frameBufferFrom(firstFrame)),
      frameRequests(new FrameRequests(frameBuffer->nextFrame - 1)),
      currentFrame(frameBuffer->nextFrame),
      frameSize(pattern->minimumBlockSize()),
      phase(0),
      pendingWork(kPendingFrames),
      accumulatorsHeld(false),
      workQueued(false),
      kernel(kernel),
      timeAccumulator(frameSize) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&accumulatorMutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  pthread_cond_init(&workDone, nullptr);
  frameFilters.reserve(16);
  goneFilters.reserve(16);
  goneCopies.reserve(16);
  makeLevels(*pattern);
  if (const unsigned cycle = cycleFrames()) phase = static_cast<unsigned>(firstFrame % cycle);
  pendingWork[0];  // the table makes its buckets with the first entry
  pendingWork.erase(0);
}

State::Worker::Worker(State& state) : state(state) {
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&available, nullptr);
  // A few work items ready before the thread exists (it hands them back).
  for (int i = 0; i < 4; ++i) spareItems.enqueue(new WorkItem());
}

State::Worker::~Worker() {
  if (pooled) state.pool->detach(*this);
  if (started) {
    pthread_mutex_lock(&mutex);
    running.store(false);
    pthread_cond_signal(&available);
    pthread_mutex_unlock(&mutex);
    pthread_join(thread, nullptr);
  }
  WorkItem* item = nullptr;
  while (queue.dequeue(item)) delete item;
  while (spareItems.dequeue(item)) delete item;
  pthread_cond_destroy(&available);
  pthread_mutex_destroy(&mutex);
}

void State::makeLevels(BlockPattern& pattern) {
  const unsigned F = pattern.minimumBlockSize();
  std::vector<unsigned> sizes = pattern.sizes();
  levels.clear();
  for (unsigned size : sizes) {
    if (F == 0 || size <= F || size % F != 0) continue;
    Level level;
    level.bins = size + 1;
    level.frames = size / F;
    level.cycleFilters.reserve(16);
    levels.push_back(std::move(level));
  }
  // The largest size has a worker, and on a pool the sizes of long cycles
  // share it (see levelOnWorker). Workers are kept
  // (a pattern change only waits for them to be idle), so it takes the first
  // one, made when there was none yet.
  if (levels.empty()) return;
  if (workers.empty()) workers.emplace_back(new Worker(*this));
  levels.back().worker = workers.front().get();
  if (pool)
    for (std::size_t k = 0; k + 1 < levels.size(); ++k)
      if (levels[k].frames >= kPooledLevelFrames) levels[k].worker = workers.front().get();
}

State::~State() {
  if (accumulatorsHeld) {
    unlockAccumulators("State::~State");
    accumulatorsHeld = false;
  }
  workers.clear();  // each ends and joins its thread
  pthread_cond_destroy(&workDone);
  pthread_mutex_destroy(&accumulatorMutex);
}

void State::push(const boost::shared_ptr<TimeBlock>& frame) {
  const unsigned count = frame->size();
  lastInputBlockSize.store(count, std::memory_order_relaxed);
  if (count != frameSize)
    LogSink::Line(LogSink::Stream::Err) << "ConvolverState::push() WARNING block being pushed has size " << count
                                        << ", but we were initialized with frame size " << frameSize;
  currentFrame.store(frameBuffer->addFrame(frame), std::memory_order_relaxed);
  resting = false;
}

boost::shared_ptr<TimeBlock> State::pop(unsigned) {
  const std::uint64_t frame = currentFrame.load(std::memory_order_relaxed);
  auto pending = pendingWork.end();
  if (workerStarted) {
    // The worker reaches pendingWork only under the lock; normally the lock is
    // held since process_convolutions.
    if (!accumulatorsHeld) {
      lockAccumulators("State::pop");
      accumulatorsHeld = true;
    }
    pending = pendingWork.find(frame);
    if (pending != pendingWork.end() && pending->second > 0) {
      LogSink::write(LogSink::Stream::Err, "State::pop() underrun, waiting on a thread\n");
      numUnderruns.fetch_add(1, std::memory_order_relaxed);
      bool helped = false;
      while (pending->second > 0) {
        awaitWork(helped);
        pending = pendingWork.find(frame);
        if (pending == pendingWork.end()) break;
      }
    }
  } else {
    pending = pendingWork.find(frame);
  }
  if (pending != pendingWork.end()) pendingWork.erase(pending);

  flushFrontSpectra();
  boost::shared_ptr<TimeBlock> result = timeAccumulator.pop();
  if (!spectra.empty()) spectra.pop_front();
  currentFrame.store(frameBuffer->nextFrame, std::memory_order_relaxed);

  if (accumulatorsHeld) {
    unlockAccumulators("State::pop");
    accumulatorsHeld = false;
  }
  if (workQueued) {
    signalThreadWorkAvailable();
    workQueued = false;
  }
  return result;
}

void State::flushFrontSpectra() {
  if (spectra.empty()) return;
  for (auto& entry : spectra.front()) {
    FFT* fft = kernel.getFFTI(entry.first & ~kRenderSide);
    if (inverseOut.size() < fft->timeSize) inverseOut.resize(fft->timeSize);
    fft->inverse(entry.second->bins.data(), inverseOut.data());
    // Whole frames only, as the block is always a whole number of them.
    const std::size_t whole = frameSize ? fft->timeSize / frameSize * frameSize : 0;
    timeAccumulator.accumulateAt(inverseOut.data(), whole, 0);
    spectrumPool.release(entry.second);
  }
  spectra.front().clear();
}

void State::prepareOutputFrame() {
  const bool lockHere = workerStarted && !accumulatorsHeld;
  if (lockHere) lockAccumulators("State::prepareOutputFrame");
  const std::uint64_t frame = currentFrame.load(std::memory_order_relaxed);
  if (workerStarted) {
    auto pending = pendingWork.find(frame);
    if (pending != pendingWork.end() && pending->second > 0) {
      LogSink::write(LogSink::Stream::Err, "State::pop() underrun, waiting on a thread\n");
      numUnderruns.fetch_add(1, std::memory_order_relaxed);
      bool helped = false;
      while (pending != pendingWork.end() && pending->second > 0) {
        awaitWork(helped);
        pending = pendingWork.find(frame);
      }
    }
  }
  // Only frames pushed before this one have products here; the frame's own
  // (its first partitions) arrive with its push and are added by pop.
  flushFrontSpectra();
  if (lockHere) unlockAccumulators("State::prepareOutputFrame");
}

const float* State::owedOutput() const {
  if (timeAccumulator.frames.empty()) return nullptr;
  return timeAccumulator.frames.front()->samples.data();
}

FreqBlock& State::getAccumulator(unsigned framesAhead, unsigned bins, bool* fresh) {
  if (framesAhead >= spectra.size()) spectra.resize(static_cast<std::size_t>(framesAhead) + 1);
  boost::shared_ptr<FreqBlock>& spectrum = spectra[framesAhead][bins];
  const bool made = !spectrum;
  if (made) spectrum = spectrumPool.acquire(bins & ~kRenderSide, fresh == nullptr);
  if (fresh) *fresh = made;
  return *spectrum;
}

void State::waitForWorker() {
  // Items queued but never handed to a thread would be waited for in vain.
  if (!accumulatorsHeld) {
    lockAccumulators("State::setBlockPattern");
    accumulatorsHeld = true;
  }
  bool needsThread = false;
  for (auto& worker : workers) needsThread = needsThread || worker->queued;
  if (needsThread) {
    unlockAccumulators("State::setBlockPattern");
    accumulatorsHeld = false;
    signalThreadWorkAvailable();
    lockAccumulators("State::setBlockPattern");
    accumulatorsHeld = true;
  }
  bool helped = false;
  while (itemsOutstanding > 0) awaitWork(helped);
}

bool State::helpPooledWorkers() {
  if (!pool) return false;
  bool did = false;
  for (auto& worker : workers) {
    if (!worker->pooled) continue;
    unlockAccumulators("State::helpPooledWorkers");
    did = pool->runHere(*worker, kernel) || did;
    lockAccumulators("State::helpPooledWorkers");
  }
  return did;
}

void State::awaitWork(bool& helped) {
  // A pooled worker still in line is done here at once rather than waited
  // for: every pool thread may be busy with other states' work. Helping
  // lets the lock go, and a pool thread may finish the awaited work in that
  // moment, signalling while nobody waits: so the caller looks at what it
  // waits for again before this waits, holding the lock from that look on.
  if (pool && !helped) {
    helped = true;
    helpPooledWorkers();
    return;
  }
  helped = false;
  pthread_cond_wait(&workDone, &accumulatorMutex);
}

void State::setBlockPattern(const boost::shared_ptr<BlockPattern>& pattern, const float* lead,
                            std::size_t leadCount) {
  const bool locked = workerStarted || itemsOutstanding > 0;
  if (locked) waitForWorker();
  workQueued = false;

  // Requests still waiting for input were made for frames of the old size:
  // convolve what has arrived of them now (the rest counts as silence), so
  // their products land at the right time instead of being lost.
  std::vector<boost::shared_ptr<FrameRequest>> waiting;
  for (auto& entry : frameRequests->requestsByRange) waiting.push_back(entry.second);
  for (auto& request : frameRequests->maskedRequests) waiting.push_back(request);
  for (auto& request : waiting) {
    boost::shared_ptr<TimeBlock> block = frameBuffer->fulfill(*request, frameSize, true);
    kernel.convolve(*this, *block, *request, currentFrame.load(std::memory_order_relaxed), false);
  }
  frameRequests->clear();
  frameBuffer->flushFramesBefore(frameBuffer->nextFrame);

  // Pending spectra become time output at the old frame size; the time
  // output is then re-chunked, so nothing moves in time.
  for (std::size_t k = 0; k < spectra.size(); ++k) {
    for (auto& entry : spectra[k]) {
      boost::shared_ptr<TimeBlock> block = kernel.getFFTI(entry.first & ~kRenderSide)->fftri(*entry.second);
      timeAccumulator.accumulateAt(block->samples.data(), block->samples.size(), k * frameSize);
    }
  }
  spectra.clear();
  spectrumPool.clear();
  pendingWork.clear();

  frameSize = pattern->minimumBlockSize();
  timeAccumulator.setFrameSize(frameSize, lead, leadCount);
  // Nothing waits for input any more: the large partitions take up the
  // cycle of the new sizes at the place this state's frame count is in it
  // (the states of a host keep their offsets from each other).
  makeLevels(*pattern);
  const unsigned cycle = cycleFrames();
  phase = cycle ? static_cast<unsigned>(currentFrame.load(std::memory_order_relaxed) % cycle) : 0;

  if (locked && accumulatorsHeld) {
    unlockAccumulators("State::setBlockPattern");
    accumulatorsHeld = false;
  }
}

bool State::idle() {
  if (!frameRequests->requestsByRange.empty() || !frameRequests->maskedRequests.empty()) return false;
  const bool lockHere = workerStarted && !accumulatorsHeld;
  if (lockHere) lockAccumulators("State::idle");
  bool none = itemsOutstanding == 0 && timeAccumulator.frames.empty();
  for (std::size_t k = 0; k < spectra.size(); ++k) none = none && spectra[k].empty();
  if (lockHere) unlockAccumulators("State::idle");
  return none;
}

bool State::rest() {
  if (!resting && idle()) resting = true;
  return resting;
}

void State::skipFrame() {
  // Nothing is pending, so no held input frame is needed any more.
  frameBuffer->frames.clear();
  frameBuffer->firstFrame = ++frameBuffer->nextFrame;
  frameRequests->currentFrame = frameBuffer->nextFrame - 1;
  currentFrame.store(frameBuffer->nextFrame, std::memory_order_relaxed);
  advancePhase();
}

void State::advancePhase() {
  if (phase == 0) {
    phase = 1;
  } else if (phase + 1 == cycleFrames()) {
    phase = 0;
  } else {
    ++phase;
  }
}

void State::reset() {
  spectra.clear();
  timeAccumulator.frames.clear();
}

// ---- worker threads ----

State::Worker& State::workerFor(const WorkItem& item) {
  const boost::shared_ptr<TimeBlock>& block = boost::get<0>(item);
  const int level = block ? levelOfBins(FFT::getFreqDomainSize(block->size())) : -1;
  if (level >= 0 && levels[static_cast<std::size_t>(level)].worker)
    return *levels[static_cast<std::size_t>(level)].worker;
  if (workers.empty()) workers.emplace_back(new Worker(*this));  // a pattern without large sizes
  return *workers.front();
}

bool State::queueFrameRequestForWorkThread(WorkItem* item) {
  Worker& worker = workerFor(*item);
  // Checked before counting, so a refused item leaves no count behind.
  if (!worker.queue.enqueue(item)) return false;
  const std::uint64_t due = boost::get<2>(*item);
  for (const ConvolutionOp& op : boost::get<1>(*item)->getLazyConvolutions())
    if (workerOwns(op, due)) {
      ++pendingWork[op.outputFrame];
      worker.firstDue = std::min(worker.firstDue, op.outputFrame);
    }
  ++itemsOutstanding;
  worker.queued = true;
  return true;
}

void State::signalThreadWorkAvailable() {
  for (auto& worker : workers) {
    if (!worker->queued) continue;
    worker->queued = false;
    if (!worker->running.load() && !worker->started && !worker->pooled) startWorkThread(*worker);
    if (worker->pooled) {
      // The deadline is counted at 48 kHz: it only orders the work of the
      // process's states among themselves.
      const std::uint64_t now = currentFrame.load(std::memory_order_relaxed);
      const std::uint64_t frames = worker->firstDue > now && worker->firstDue != kNoFrame ? worker->firstDue - now : 0;
      worker->firstDue = kNoFrame;
      pool->post(*worker, std::int64_t(frames * frameSize * 1000000000ull / 48000));
      continue;
    }
    // A worker still busy takes the new items without being woken: it looks
    // at its queue again (after saying it would sleep) before it waits.
    // Both sides exchange the flag, so whichever comes second sees the
    // other's doing: the worker the item, or this thread that it sleeps.
    if (!worker->sleeping.exchange(false, std::memory_order_acq_rel)) continue;
    pthread_mutex_lock(&worker->mutex);
    pthread_cond_signal(&worker->available);
    pthread_mutex_unlock(&worker->mutex);
  }
}

bool State::workerRunning() const {
  for (const auto& worker : workers)
    if (worker->running.load()) return true;
  return false;
}

bool State::workQueuesEmpty() const {
  for (const auto& worker : workers)
    if (!worker->queue.empty()) return false;
  return true;
}

void State::startWorkThread() {
  if (!levels.empty() && !levels.back().worker->started) startWorkThread(*levels.back().worker);
}

void State::startWorkThread(Worker& worker) {
  if (pool) {
    // The pool's threads run already; the worker only joins it.
    worker.pooled = true;
    worker.running.store(true);
    workerStarted = true;
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int policy = SCHED_OTHER;
  sched_param parameters;
  pthread_attr_getschedpolicy(&attributes, &policy);
  pthread_attr_getschedparam(&attributes, &parameters);
  parameters.sched_priority = sched_get_priority_max(policy);
  pthread_attr_setschedparam(&attributes, &parameters);
  worker.running.store(true);
  const int result = pthread_create(&worker.thread, &attributes, workerThreadEntry, &worker);
  pthread_attr_destroy(&attributes);
  if (result == 0) {
    worker.started = true;
    workerStarted = true;
    return;
  }
  // Without a worker the queued products can never be made: give them up so
  // that pop does not wait for them.
  worker.running.store(false);
  LogSink::Line(LogSink::Stream::Err) << "State::startWorkThread(): could not create the worker thread, error "
                                      << result;
  const bool lockHere = !accumulatorsHeld;
  if (lockHere) lockAccumulators("State::startWorkThread");
  WorkItem* item = nullptr;
  while (worker.queue.dequeue(item)) {
    abandonOps(*boost::get<1>(*item), 0, boost::get<2>(*item));
    --itemsOutstanding;
    recycleWorkItem(worker, item);
  }
  pthread_cond_broadcast(&workDone);
  if (lockHere) unlockAccumulators("State::startWorkThread");
}

WorkItem* State::newWorkItem(const Level& level, const boost::shared_ptr<TimeBlock>& block,
                             const boost::shared_ptr<FrameRequest>& request, std::uint64_t frame) {
  WorkItem* item = nullptr;
  if (level.worker && level.worker->spareItems.dequeue(item)) {
    *item = WorkItem(block, request, frame);
    return item;
  }
  return new WorkItem(block, request, frame);
}

void State::recycleWorkItem(Worker& worker, WorkItem* item) {
  // Let go of the block and the request here, so their pools see them free.
  boost::get<0>(*item).reset();
  boost::get<1>(*item).reset();
  if (!worker.spareItems.enqueue(item)) delete item;
}

void* workerThreadEntry(void* worker) {
  State::Worker& self = *static_cast<State::Worker*>(worker);
  self.state.workThreadLoop(self);
  // A worker started ahead (for a set-up that was never installed, say)
  // and never given work ends as quietly as if it had never run.
  if (self.worked) LogSink::Line(LogSink::Stream::Out) << "workerThreadEntry() THREAD EXITING";
  return nullptr;
}

void State::workThreadLoop(Worker& worker) {
  // A worker has periods of slack; the render thread has none. Under the
  // ordinary policy, waking the worker could have it preempt the render
  // thread that woke it on the same processor, for as long as the block
  // takes; the batch policy never preempts on waking and keeps the same
  // share of time. A real-time policy (inherited from a host's real-time
  // thread) is left as it is.
  int policy = SCHED_OTHER;
  sched_param parameters{};
  if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 && policy == SCHED_OTHER) {
    parameters.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
  }
  {
    // Made with the first item, so that a worker started ahead and never
    // given work leaves no trace.
    std::unique_ptr<Kernel> workerKernel;
    while (worker.running.load()) {
      WorkItem* item = nullptr;
      if (!worker.queue.dequeue(item)) {
        pthread_mutex_lock(&worker.mutex);
        worker.sleeping.exchange(true, std::memory_order_acq_rel);
        if (worker.queue.empty() && worker.running.load()) pthread_cond_wait(&worker.available, &worker.mutex);
        worker.sleeping.store(false, std::memory_order_relaxed);
        pthread_mutex_unlock(&worker.mutex);
        continue;
      }
      worker.worked = true;
      if (!workerKernel) workerKernel.reset(new Kernel());
      runItem(worker, item, *workerKernel);
    }
    if (worker.worked) LogSink::Line(LogSink::Stream::Out) << "State::workerThread(): thread exiting";
  }
}

void State::runItem(Worker& worker, WorkItem* item, Kernel& itemKernel) {
  FrameRequest& request = *boost::get<1>(*item);
  testing::WorkerHook hook = workerHook.load(std::memory_order_acquire);
  if (hook) hookItemBins = FFT::getFreqDomainSize(boost::get<0>(*item)->size());
  if (hook && hook(*this, boost::get<2>(*item)) == testing::WorkerAction::Abandon) {
    lockAccumulators("Kernel::convolve(thread)");
    alertUnderrun();
    abandonOps(request, 0, boost::get<2>(*item));
    unlockAccumulators("Kernel::convolve(thread) underrun");
  } else {
    itemKernel.convolve(*this, *boost::get<0>(*item), request, boost::get<2>(*item), true);
  }
  recycleWorkItem(worker, item);
  lockAccumulators("Kernel::convolve(thread)");
  --itemsOutstanding;
  pthread_cond_broadcast(&workDone);
  unlockAccumulators("Kernel::convolve(thread)");
}

void State::abandonOps(FrameRequest& request, std::size_t firstOp, std::uint64_t dueFrame) {
  std::vector<ConvolutionOp>& ops = request.getLazyConvolutions();
  for (std::size_t i = firstOp; i < ops.size(); ++i) {
    if (!workerOwns(ops[i], dueFrame)) continue;
    auto pending = pendingWork.find(ops[i].outputFrame);
    if (pending != pendingWork.end()) --pending->second;
  }
  pthread_cond_broadcast(&workDone);
}

void State::lockAccumulators(const char* caller) {
  const int result = pthread_mutex_lock(&accumulatorMutex);
  if (result == 0) return;
  if (result == EDEADLK) {
    LogSink::Line(LogSink::Stream::Err) << "Deadlock reported locking by " << caller;
    return;
  }
  LogSink::Line(LogSink::Stream::Err) << "UNEXPECTED RESULT " << result
                                      << " LOCKING ACCUMULATORS in State::tryToLockAccumulators";
  LogSink::Line(LogSink::Stream::Err) << "Called by " << caller;
}

bool State::tryToLockAccumulators(const char* caller) {
  if (accumulatorsHeld) return true;
  const int result = pthread_mutex_trylock(&accumulatorMutex);
  if (result == 0) return true;
  if (result == EBUSY) return false;
  LogSink::Line(LogSink::Stream::Err) << "UNEXPECTED RESULT " << result
                                      << " TRYING TO LOCK ACCUMULATORS in State::tryToLockAccumulators";
  LogSink::Line(LogSink::Stream::Err) << "Called by " << caller;
  return false;
}

void State::unlockAccumulators(const char* caller) {
  const int result = pthread_mutex_unlock(&accumulatorMutex);
  if (result == 0) return;
  if (result == EPERM) {
    LogSink::Line(LogSink::Stream::Err) << "State(" << static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this))
                                        << ") " << "Mutex not held by this thread, called by " << caller;
    return;
  }
  LogSink::Line(LogSink::Stream::Err) << "UNEXPECTED RESULT " << result
                                      << " LOCKING ACCUMULATORS in State::tryToLockAccumulators";
  LogSink::Line(LogSink::Stream::Err) << "Called by " << caller;
}

void State::alertUnderrun() {
  LogSink::Line(LogSink::Stream::Err) << "State(" << static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this))
                                      << "WARNING: thread underrun!";
}

}  // namespace Convolver
