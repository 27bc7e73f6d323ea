// Once warmed up, a block of Convolver::convolve makes no heap allocation on
// the render thread, threaded or not. operator new of this test binary counts
// the allocations of a thread while its trap is armed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "../EngineTestSupport.h"
#include "Convolver/ConvolverState.h"
#include "Convolver/WorkerPool.h"
#include "tests/support/AllocationTrap.h"

using namespace enginetest;
using Convolver::Filter;

namespace {

struct Case {
  unsigned slice;
  bool threaded;
  bool varying = false;  // render calls of 1 to slice frames instead of slice
  int lateWorkerMs = 0;  // the worker sleeps this long before each item of the checked pass
  bool gaps = false;     // bursts of noise between silences long enough for the states to rest
  bool pooled = false;   // threaded, the workers served by a shared pool (the render thread helps a late one)
};

std::atomic<int> workerDelayMs{0};
Convolver::testing::WorkerAction lateWorker(const Convolver::State&, std::uint64_t) {
  if (const int ms = workerDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Convolver::testing::WorkerAction::Proceed;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << "slice " << c.slice << (c.threaded ? ", threaded" : "") << (c.varying ? ", varying" : "")
      << (c.gaps ? ", gaps" : "") << (c.pooled ? ", pooled" : "");
}

class AllocationTrap : public ::testing::TestWithParam<Case> {};

TEST_P(AllocationTrap, WarmBlocksAllocateNothingOnTheRenderThread) {
  const Case c = GetParam();
  LogSink::setEnabled(false);
  auto pattern = patternFor(c.slice);
  // One pool thread for two workers, so that work queues up behind it.
  std::unique_ptr<Convolver::WorkerPool> pool(c.pooled ? new Convolver::WorkerPool(1) : nullptr);
  Convolver::Convolver engine(pattern, c.threaded, pool.get());
  // The largest partition size starts 2 * large into the response, so
  // every size the pattern has takes part.
  const unsigned large = pattern->maximumBlockSize();
  const unsigned irLength = 2 * large + 123;
  std::vector<std::vector<float>> h{decayingIR(irLength, 1), decayingIR(irLength, 2)};
  std::vector<boost::shared_ptr<Filter>> filters;
  for (auto& ir : h) filters.push_back(boost::make_shared<Filter>(engine.kernel, pattern, ir.data(), irLength, "f"));
  bool mayChange = false;
  unsigned outputs = 2;
  engine.setupStereoIn(filters, mayChange, outputs, 1.0f);

  std::vector<float> l = noise(c.slice, 1), r = noise(c.slice, 2), a(c.slice), b(c.slice), zeros(c.slice);
  std::vector<const float*> in{l.data(), r.data()};
  std::vector<float*> out{a.data(), b.data()};
  // With gaps, the input is noise for a while, then silence until both
  // states have rested for a while; both passes see two such periods.
  const std::size_t noiseLength = large + 5 * c.slice;
  const std::size_t gapPeriod = noiseLength + irLength + 3 * large + 20 * c.slice;
  std::size_t position = 0;
  std::size_t rests = 0;
  // Blocks come at the pace of a 48 kHz host, as the worker's share of the
  // work is sized for (run flat out, a late worker holds more blocks).
  // Varying calls follow a fixed cycle of lengths (split cycles, single
  // frames, calls that cross a frame boundary), the same in both passes.
  std::vector<unsigned> lengths{c.slice};
  if (c.varying) {
    lengths = {c.slice, 100 % c.slice + 1, c.slice - 100 % c.slice - 1, 1, 1, 1, c.slice - 3, c.slice / 3 + 1};
    std::uint64_t seed = 12345;
    for (int i = 0; i < 64; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      lengths.push_back(1 + static_cast<unsigned>((seed >> 33) % c.slice));
    }
  }
  std::size_t call = 0;
  auto next = std::chrono::steady_clock::now();
  auto render = [&] {
    const unsigned n = lengths[call++ % lengths.size()];
    const bool silent = c.gaps && position % gapPeriod >= noiseLength;
    in[0] = silent ? zeros.data() : l.data();
    in[1] = silent ? zeros.data() : r.data();
    const bool resting = !engine.states.empty() && engine.states[0]->dormant();
    engine.convolve(in, out, n, 0.3f, 0.8f);
    if (!resting && !engine.states.empty() && engine.states[0]->dormant()) ++rests;
    position += n;
    return n;
  };
  auto pace = [&](unsigned n) {
    next += std::chrono::microseconds(n * 1000000ull / 48000);
    std::this_thread::sleep_until(next);
  };
  // Warm up: the response's whole length and a few partitions more.
  const std::size_t warm = c.gaps ? 2 * gapPeriod : irLength + 2 * large + 16 * c.slice;
  for (std::size_t done = 0; done < warm;) {
    const unsigned n = render();
    done += n;
    pace(n);
  }

  workerDelayMs = c.lateWorkerMs;
  if (c.lateWorkerMs) Convolver::testing::setWorkerHook(&lateWorker);
  unsigned allocations = 0;
  rests = 0;
  for (std::size_t done = 0; done < warm;) {
    allocation_trap::Scope trap;
    const unsigned n = render();
    allocations += trap.count();
    trap.pause();
    done += n;
    pace(n);
  }
  Convolver::testing::setWorkerHook(nullptr);
  workerDelayMs = 0;
  LogSink::setEnabled(true);
  EXPECT_EQ(allocations, 0u) << "slice " << c.slice << (c.threaded ? " threaded" : "");
  if (c.gaps) {
    EXPECT_GE(rests, 2u);  // the checked pass rested and restarted
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return "slice" + std::to_string(info.param.slice) + (info.param.threaded ? "_threaded" : "") +
         (info.param.varying ? "_varying" : "") + (info.param.gaps ? "_gaps" : "") +
         (info.param.lateWorkerMs ? "_late" + std::to_string(info.param.lateWorkerMs) + "ms" : "") +
         (info.param.pooled ? "_pooled" : "");
}

INSTANTIATE_TEST_SUITE_P(Engine, AllocationTrap,
                         ::testing::Values(Case{64, false}, Case{64, true}, Case{512, false}, Case{512, true},
                                           Case{1156, false}, Case{1156, true}, Case{512, false, true},
                                           Case{512, true, true}, Case{1156, true, true},
                                           Case{64, true, false, 0, true}, Case{512, true, true, 0, true},
                                           Case{64, true, false, 0, false, true}, Case{512, true, true, 0, false, true},
                                           Case{64, true, false, 0, true, true}),
                         CaseName);

// A worker later than it ever was while warming up (a loaded machine, here
// by many cycles) holds more frame requests than the warm-up needed; the
// render thread still takes them from its pool.
INSTANTIATE_TEST_SUITE_P(LateWorker, AllocationTrap,
                         ::testing::Values(Case{64, true, false, 30}, Case{512, true, false, 200},
                                           Case{64, true, false, 30, false, true}), CaseName);

}  // namespace

namespace {

// The call that swaps a queued set-up in allocates nothing either, for a
// new response on the same lanes (every load of a mono or stereo file on a
// stereo unit): states, scratch and log lines of the swap are ready, and
// what the swap lets go is released off the render thread (SwapAllocationTest
// covers set-ups that add, drop or lengthen lanes).
TEST(AllocationTrapSwap, TheCallThatSwapsASetUpInAllocatesNothing) {
  for (bool threaded : {false, true}) {
    LogSink::setEnabled(false);
    const unsigned slice = 512;
    auto pattern = patternFor(slice);
    Convolver::Convolver engine(pattern, threaded);
    const unsigned irLength = 2 * pattern->maximumBlockSize() + 77;
    std::vector<std::vector<float>> h;
    for (unsigned f = 0; f < 4; ++f) h.push_back(decayingIR(irLength, 10 + f));
    auto filtersOf = [&](unsigned count) {
      std::vector<boost::shared_ptr<Filter>> filters;
      for (unsigned f = 0; f < count; ++f)
        filters.push_back(boost::make_shared<Filter>(engine.kernel, pattern, h[f].data(), irLength, "f"));
      return filters;
    };
    auto queue = [&](unsigned count) {
      std::vector<boost::shared_ptr<Filter>> filters = filtersOf(count);
      bool mayChange = false;
      unsigned outputs = 2;
      engine.setupStereoIn(filters, mayChange, outputs, 1.0f);
    };
    queue(2);
    std::vector<float> l = noise(slice, 1), r = noise(slice, 2), a(slice), b(slice);
    std::vector<const float*> in{l.data(), r.data()};
    std::vector<float*> out{a.data(), b.data()};
    auto next = std::chrono::steady_clock::now();
    auto pace = [&] {
      next += std::chrono::microseconds(slice * 1000000ull / 48000);
      std::this_thread::sleep_until(next);
    };
    // Warm up through a few swaps of both kinds, then count.
    const unsigned spacing = irLength / slice + 12;
    const unsigned counts[] = {2, 2, 2, 2, 2, 2, 2, 2};
    unsigned allocations = 0, swaps = 0;
    for (unsigned round = 0; round < 8; ++round) {
      queue(counts[round]);
      for (unsigned f = 0; f < spacing; ++f) {
        const bool counted = round >= 4;
        allocation_trap::Scope trap;
        if (!counted) trap.pause();
        engine.convolve(in, out, slice, 0.3f, 0.8f);
        if (counted && f == 0) allocations += trap.count();
        trap.pause();
        if (counted && f == 0) ++swaps;
        pace();
      }
    }
    LogSink::setEnabled(true);
    EXPECT_EQ(swaps, 4u);
    EXPECT_EQ(allocations, 0u) << (threaded ? "threaded" : "single thread");
  }
}

}  // namespace
