// The worker thread of a State: its queue, when it starts and ends, the
// underrun wait in pop, and abandoned work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/weak_ptr.hpp>

#include "Convolver/WorkerPool.h"
#include "EngineTestSupport.h"

using namespace Convolver;
using namespace enginetest;

namespace {

// Test hooks: configured through globals, since a hook is a plain function.
std::atomic<int> hookDelayMs{0};
std::atomic<long long> abandonDueFrame{-2};  // -1: every item; -2: none
std::atomic<int> hookCalls{0};

Convolver::testing::WorkerAction testHook(const State&, std::uint64_t dueFrame) {
  hookCalls.fetch_add(1);
  if (int ms = hookDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const long long abandon = abandonDueFrame.load();
  if (abandon == -1 || (abandon >= 0 && static_cast<std::uint64_t>(abandon) == dueFrame))
    return Convolver::testing::WorkerAction::Abandon;
  return Convolver::testing::WorkerAction::Proceed;
}

class WorkerHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hookDelayMs = 0;
    abandonDueFrame = -2;
    hookCalls = 0;
    Convolver::testing::setWorkerHook(&testHook);
  }
  void TearDown() override { Convolver::testing::setWorkerHook(nullptr); }
};

// Runs f on another thread and fails (without hanging the suite) if it has
// not finished within the bound.
template <typename F>
void finishesWithin(std::chrono::seconds bound, F f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, f]() mutable {
    f();
    done->set_value();
  }).detach();
  if (finished.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << bound.count() << " s";
    std::abort();  // a hung worker would hang the whole suite
  }
}

// The two-size pattern at slice 64 (8 partitions of 64, then 512): its
// large size is its largest, so every large block goes to the worker. (In
// the pattern with growing sizes only the largest size does.)
boost::shared_ptr<BlockPattern> twoSize64() { return boost::make_shared<TwoSizeBlockPattern>(64, 512, 8); }

struct Rig {
  unsigned slice = 64;
  boost::shared_ptr<BlockPattern> pattern;
  Kernel kernel{pattern};
  std::vector<float> h;
  boost::shared_ptr<Filter> filter;
  explicit Rig(unsigned irLength, boost::shared_ptr<BlockPattern> p = twoSize64()) : pattern(p), kernel(p) {
    slice = p->minimumBlockSize();
    h = decayingIR(irLength, 5);
    filter = boost::make_shared<Filter>(kernel, pattern, h.data(), irLength, "f");
  }
  boost::shared_ptr<TimeBlock> frame(const std::vector<float>& x, std::size_t index) {
    boost::shared_ptr<TimeBlock> block(new TimeBlock(slice));
    for (unsigned i = 0; i < slice; ++i) {
      const std::size_t k = index * slice + i;
      block->samples[i] = k < x.size() ? x[k] : 0.0f;
    }
    return block;
  }
  // Output of frames [0, count) through one threaded State.
  std::vector<float> render(State& state, const std::vector<float>& x, std::size_t count) {
    std::vector<float> y;
    for (std::size_t f = 0; f < count; ++f) {
      state.push(frame(x, f));
      kernel.schedule_convolution(*filter, state);
      kernel.process_convolutions(state, true);
      auto out = state.pop(slice);
      y.insert(y.end(), out->samples.begin(), out->samples.end());
    }
    return y;
  }
};

}  // namespace

TEST(LocklessQueue, HoldsOneLessThanItsSlots) {
  LocklessQueue<int> queue(401);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(queue.enqueue(i)) << i;
  EXPECT_FALSE(queue.enqueue(400));
  int first = -1;
  ASSERT_TRUE(queue.dequeue(first));
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(queue.enqueue(400));
  EXPECT_FALSE(queue.enqueue(401));
  for (int i = 1; i <= 400; ++i) {
    int value = -1;
    ASSERT_TRUE(queue.dequeue(value));
    ASSERT_EQ(value, i);
  }
  int value;
  EXPECT_FALSE(queue.dequeue(value));
}

TEST(LocklessQueue, PassesEveryElementInOrderBetweenTwoThreads) {
  LocklessQueue<int> queue(8);
  const int count = 100000;
  std::thread consumer([&] {
    int expected = 0, value = 0;
    while (expected < count) {
      if (queue.dequeue(value)) {
        ASSERT_EQ(value, expected);
        ++expected;
      }
    }
  });
  for (int i = 0; i < count;)
    if (queue.enqueue(i)) ++i;
  consumer.join();
}

TEST(Worker, StartsAtThePopOfTheFirstFrameWithADueLargeRequest) {
  Rig rig(8 * 64 + 100);
  State state(rig.kernel, rig.pattern);
  std::vector<float> x = noise(16 * 64, 1);
  for (std::size_t f = 0; f < 10; ++f) {
    state.push(rig.frame(x, f));
    rig.kernel.schedule_convolution(*rig.filter, state);
    rig.kernel.process_convolutions(state, true);
    EXPECT_FALSE(f < 7 && state.workerRunning()) << "started before the pop of frame " << f;
    state.pop(64);
    EXPECT_EQ(state.workerRunning(), f >= 7) << "after the pop of frame " << f;
  }
}

TEST(Worker, NeverStartsWithAFixedPatternOrAResponseInsideTheSmallPartitions) {
  struct Row {
    boost::shared_ptr<BlockPattern> pattern;
    unsigned irLength;
  } rows[] = {{patternFor(2048), 5000}, {twoSize64(), 8 * 64},   {twoSize64(), 5},
              // Growing sizes: only the largest goes to a worker.
              {patternFor(64), 8 * 64 + 15 * 512 + 100}};
  for (const Row& row : rows) {
    Rig rig(row.irLength, row.pattern);
    State state(rig.kernel, rig.pattern);
    std::vector<float> x = noise(12 * rig.slice, 2);
    auto y = rig.render(state, x, 12);
    EXPECT_FALSE(state.workerRunning()) << row.irLength;
    EXPECT_LE(relativeError(y, direct(x, rig.h, y.size())), 1e-5);
  }
}

TEST(Worker, DestroyingAStateWhoseWorkerWaitsEndsItPromptlyWithBothExitLinesOnce) {
  LogCapture log;
  Rig rig(8 * 64 + 100);
  std::vector<float> x = noise(16 * 64, 1);
  auto state = std::make_unique<State>(rig.kernel, rig.pattern);
  rig.render(*state, x, 9);
  ASSERT_TRUE(state->workerRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it go to sleep on its queue
  finishesWithin(std::chrono::seconds(10), [&] { state.reset(); });
  EXPECT_EQ(log.count("out: State::workerThread(): thread exiting"), 1u);
  EXPECT_EQ(log.count("out: workerThreadEntry() THREAD EXITING"), 1u);
  auto lines = log.lines();
  auto first = std::find(lines.begin(), lines.end(), "out: State::workerThread(): thread exiting");
  auto second = std::find(lines.begin(), lines.end(), "out: workerThreadEntry() THREAD EXITING");
  EXPECT_LT(first, second);
}

TEST_F(WorkerHookTest, ASlowWorkerMakesPopWaitAndTheOutputStaysComplete) {
  LogCapture log;
  hookDelayMs = 30;
  Rig rig(8 * 64 + 3 * 512 + 17);
  std::vector<float> x = noise(48 * 64, 3);
  std::vector<float> y;
  {
    // Clears what earlier tests left in the process-wide count.
    State scratch(rig.kernel, rig.pattern);
    scratch.push(rig.frame(x, 0));
    Convolver::testing::resetStatisticsClock();
    rig.kernel.process_convolutions(scratch, false);
    scratch.pop(64);
  }
  log.clear();
  {
    State state(rig.kernel, rig.pattern);
    finishesWithin(std::chrono::seconds(30), [&] { y = rig.render(state, x, 48); });
  }
  {
    State scratch(rig.kernel, rig.pattern);
    scratch.push(rig.frame(x, 0));
    Convolver::testing::resetStatisticsClock();
    rig.kernel.process_convolutions(scratch, false);  // prints what is left of the count
    scratch.pop(64);
  }
  EXPECT_GT(hookCalls.load(), 0);
  EXPECT_LE(relativeError(y, direct(x, rig.h, y.size())), 1e-5);

  const std::size_t waits = log.count("err: State::pop() underrun, waiting on a thread");
  EXPECT_GE(waits, 1u);
  // Every wait is counted once across the statistics prints.
  unsigned long counted = 0;
  const std::string prefix = "out: number of underruns ";
  for (const auto& line : log.lines())
    if (line.compare(0, prefix.size(), prefix) == 0) counted += std::stoul(line.substr(prefix.size()));
  EXPECT_EQ(counted, waits);
}

TEST_F(WorkerHookTest, AbandonedRequestsDoNotHangPopAndLackExactlyTheirProducts) {
  LogCapture log;
  const unsigned small = 64, switchAt = 8 * small;
  Rig rig(switchAt + 3 * 512 + 17);
  std::vector<float> x = noise(64 * small, 4);

  // Only the request that falls due at frame 15 (input frames 8 to 15).
  abandonDueFrame = 15;
  std::vector<float> y;
  {
    State state(rig.kernel, rig.pattern);
    finishesWithin(std::chrono::seconds(30), [&] { y = rig.render(state, x, 64); });
  }
  // The first large partition's product is due at the frame after the
  // request falls due: the render thread makes it, so it is not missing.
  std::vector<float> masked(x.size(), 0.0f), largePart = rig.h;
  std::copy(x.begin() + 8 * small, x.begin() + 16 * small, masked.begin() + 8 * small);
  std::fill(largePart.begin(), largePart.begin() + switchAt + 512, 0.0f);
  std::vector<double> want = direct(x, rig.h, y.size());
  std::vector<double> missing = direct(masked, largePart, y.size());
  for (std::size_t k = 0; k < want.size(); ++k) want[k] -= missing[k];
  EXPECT_LE(relativeError(y, want), 1e-5);
  EXPECT_GE(log.lines().size(), 1u);

  // Every request: only the small partitions and the first large one remain.
  abandonDueFrame = -1;
  {
    State state(rig.kernel, rig.pattern);
    finishesWithin(std::chrono::seconds(30), [&] { y = rig.render(state, x, 64); });
  }
  std::vector<float> smallPart(rig.h.begin(), rig.h.begin() + switchAt + 512);
  EXPECT_LE(relativeError(y, direct(x, smallPart, y.size())), 1e-5);
}

namespace {
// Holds every item of one spectrum size until released, or gives up after
// 5 s (the render thread waited for it all that time).
std::atomic<unsigned> heldBins{0};
std::atomic<bool> released{false}, gaveUp{false};
std::atomic<int> heldItems{0};
Convolver::testing::WorkerAction holdOneSize(const State&, std::uint64_t) {
  if (Convolver::testing::itemBins() != heldBins.load()) return Convolver::testing::WorkerAction::Proceed;
  heldItems.fetch_add(1);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!released.load())
    if (std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      gaveUp = true;
      break;
    }
  return Convolver::testing::WorkerAction::Proceed;
}
}  // namespace

// A response long enough for the effect's pattern at slice 64 to use its
// largest size: while the worker of that size is stuck on a block, every
// smaller size keeps its deadlines on its own worker, so pop never waits
// on the stuck block until its first product is due, a whole period of its
// size after the block came in.
TEST(Worker, AStuckBlockOfTheLargestSizeHoldsUpNoSmallerSize) {
  auto pattern = patternFor(64);
  const unsigned largest = pattern->maximumBlockSize();
  ASSERT_GT(largest, 8u * 64u) << "a size above the two-size pattern's";
  Rig rig(2 * largest + 3 * largest / 2, pattern);
  const std::size_t cycle = largest / 64;
  std::vector<float> x = noise(5 * largest, 7);
  heldBins = largest + 1;
  released = false;
  gaveUp = false;
  heldItems = 0;
  Convolver::testing::setWorkerHook(&holdOneSize);
  std::vector<float> y;
  {
    State state(rig.kernel, rig.pattern);
    // The first block of the largest size falls due at frame cycle - 1 and
    // its first product at frame 2 * cycle: up to then nothing may wait.
    for (std::size_t f = 0; f < 2 * cycle; ++f) {
      state.push(rig.frame(x, f));
      rig.kernel.schedule_convolution(*rig.filter, state);
      rig.kernel.process_convolutions(state, true);
      auto out = state.pop(64);
      y.insert(y.end(), out->samples.begin(), out->samples.end());
      if (f == cycle) {
        // Let the stuck worker take the block before going on.
        while (heldItems.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_FALSE(gaveUp.load()) << "the render thread waited for the stuck block";
    EXPECT_EQ(heldItems.load(), 1) << "the second block of the largest size waits behind the first";
    released = true;
    for (std::size_t f = 2 * cycle; f < 5 * cycle; ++f) {
      state.push(rig.frame(x, f));
      rig.kernel.schedule_convolution(*rig.filter, state);
      rig.kernel.process_convolutions(state, true);
      auto out = state.pop(64);
      y.insert(y.end(), out->samples.begin(), out->samples.end());
    }
  }
  Convolver::testing::setWorkerHook(nullptr);
  EXPECT_LE(relativeError(y, direct(x, rig.h, y.size())), 1e-5);
}

TEST(Worker, AFullQueueReleasesTheRefusedItemAndReportsIt) {
  LogCapture log;
  const unsigned small = 64, switchAt = 8 * small;
  Rig rig(switchAt + 3 * 512);
  std::vector<float> x = noise(24 * small, 6);
  std::vector<float> y;
  boost::weak_ptr<FrameRequest> refused;
  {
    State state(rig.kernel, rig.pattern);
    // 400 items of no work fill the queue before the worker exists.
    for (int i = 0; i < 400; ++i) {
      boost::shared_ptr<FrameRequest> nothing(new FrameRequest(std::make_pair<std::uint64_t, std::uint64_t>(0, 1)));
      ASSERT_TRUE(state.queueFrameRequestForWorkThread(
          new WorkItem(boost::shared_ptr<TimeBlock>(new TimeBlock(2)), nothing, 0)));
    }
    for (std::size_t f = 0; f < 24; ++f) {
      state.push(rig.frame(x, f));
      rig.kernel.schedule_convolution(*rig.filter, state);
      if (f == 7) refused = state.frameRequests->requestsByRange[std::make_pair<std::uint64_t, std::uint64_t>(0, 8)];
      rig.kernel.process_convolutions(state, true);
      auto out = state.pop(small);
      y.insert(y.end(), out->samples.begin(), out->samples.end());
      // Let the worker (started by this pop) drain the queue, so that only
      // the first large request is refused.
      if (f == 7)
        while (!state.workQueuesEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(log.count("err: QUEUE WAS FULL"), 1u);
  EXPECT_TRUE(refused.expired());
  // The refused request (input frames 0 to 7) is missing from the output,
  // but for its first large partition, which the render thread made.
  std::vector<float> masked(x.size(), 0.0f), largePart = rig.h;
  std::copy(x.begin(), x.begin() + 8 * small, masked.begin());
  std::fill(largePart.begin(), largePart.begin() + switchAt + 512, 0.0f);
  std::vector<double> want = direct(x, rig.h, y.size());
  std::vector<double> missing = direct(masked, largePart, y.size());
  for (std::size_t k = 0; k < want.size(); ++k) want[k] -= missing[k];
  EXPECT_LE(relativeError(y, want), 1e-5);
}

namespace {
// Holds each item of the first large size until the render thread has
// popped the frame after the one it fell due at, or until released (or
// gives up after 5 s).
std::atomic<unsigned long long> framesPopped{0};
Convolver::testing::WorkerAction holdPastTheNextFrame(const State&, std::uint64_t dueFrame) {
  if (Convolver::testing::itemBins() != heldBins.load()) return Convolver::testing::WorkerAction::Proceed;
  heldItems.fetch_add(1);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (framesPopped.load() < dueFrame + 2 && !released.load()) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      gaveUp = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Convolver::testing::WorkerAction::Proceed;
}
}  // namespace

// The first large partition's product is due at the frame right after its
// block of input is complete. The render thread makes that product itself,
// so a worker of the first large size that does not get to run within that
// one frame (a busy machine) holds up nothing, and the output stays exact.
TEST(Worker, TheFirstLargeSizeNeedsNoWorkerWithinOneFrame) {
  LogCapture log;
  auto pattern = twoSize64();
  Rig rig(8 * 64 + 6 * 512 + 33, pattern);
  std::vector<float> x = noise(80 * 64, 8);
  heldBins = 8 * 64 + 1;
  gaveUp = false;
  released = false;
  heldItems = 0;
  framesPopped = 0;
  Convolver::testing::setWorkerHook(&holdPastTheNextFrame);
  std::vector<float> y;
  {
    State state(rig.kernel, rig.pattern);
    for (std::size_t f = 0; f < 80; ++f) {
      state.push(rig.frame(x, f));
      rig.kernel.schedule_convolution(*rig.filter, state);
      rig.kernel.process_convolutions(state, true);
      auto out = state.pop(64);
      framesPopped.store(f + 1);
      y.insert(y.end(), out->samples.begin(), out->samples.end());
    }
    released = true;  // the last block's frame after is never rendered
  }
  Convolver::testing::setWorkerHook(nullptr);
  EXPECT_GE(heldItems.load(), 8);
  // Had pop waited for the held worker at the next frame, neither could
  // have gone on until the hook gave up. (Later products may still have
  // to wait for the worker it held.)
  EXPECT_FALSE(gaveUp.load()) << "the render thread waited for the worker at the next frame";
  EXPECT_LE(relativeError(y, direct(x, rig.h, y.size())), 1e-5);
}

// ---- workers served by a shared pool ----

namespace {
std::atomic<const State*> heldState{nullptr};  // the pool thread holds this state's item until letGo
std::atomic<bool> holdingUp{false}, letGo{false};
Convolver::testing::WorkerAction holdHook(const State& state, std::uint64_t) {
  if (&state != heldState.load()) return Convolver::testing::WorkerAction::Proceed;
  holdingUp = true;
  for (int i = 0; i < 10000 && !letGo.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Convolver::testing::WorkerAction::Proceed;
}
}  // namespace

// The pool's only thread is held up in one state's work; another state's
// item waits in line behind it when its product falls due, and the render
// thread does it itself instead of waiting: its output is complete and on
// time. The held state then finishes too.
TEST(WorkerPool, WorkStillInLineWhenDueIsDoneByTheRenderThread) {
  WorkerPool pool(1);
  Rig rig(8 * 64 + 3 * 512 + 100);
  std::vector<float> x = noise(40 * 64, 3);
  State held(rig.kernel, rig.pattern, 0, &pool), other(rig.kernel, rig.pattern, 0, &pool);
  held.startWorkThread();
  other.startWorkThread();
  heldState = &held;
  holdingUp = false;
  letGo = false;
  Convolver::testing::setWorkerHook(&holdHook);
  std::vector<float> first = rig.render(held, x, 10);  // its first large block went to the pool
  for (int i = 0; i < 10000 && !holdingUp.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(holdingUp.load());
  std::vector<float> y;
  finishesWithin(std::chrono::seconds(5), [&] { y = rig.render(other, x, 40); });
  EXPECT_LE(relativeError(y, direct(x, rig.h, y.size())), 1e-5);
  letGo = true;
  std::vector<float> rest = rig.render(held, std::vector<float>(x.begin() + 10 * 64, x.end()), 30);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_LE(relativeError(first, direct(x, rig.h, first.size())), 1e-5);
  Convolver::testing::setWorkerHook(nullptr);
  heldState = nullptr;
}

// On a pool, the sizes with long cycles (4096 at slice 64: 64 frames) go to
// the worker as the largest does; with a thread of its own a state keeps
// them on the render thread. The short cycles (512: 8 frames) stay there.
TEST(WorkerPool, SizesWithLongCyclesGoToThePooledWorker) {
  WorkerPool pool(1);
  auto pattern = patternFor(64);
  Kernel kernel(pattern);
  State own(kernel, pattern), pooled(kernel, pattern, 0, &pool);
  ASSERT_EQ(own.levels.size(), 3u);  // 512, 4096, 16384
  EXPECT_FALSE(own.levelOnWorker(0));
  EXPECT_FALSE(own.levelOnWorker(1));
  EXPECT_TRUE(own.levelOnWorker(2));
  EXPECT_FALSE(pooled.levelOnWorker(0));
  EXPECT_TRUE(pooled.levelOnWorker(1));
  EXPECT_TRUE(pooled.levelOnWorker(2));
}
