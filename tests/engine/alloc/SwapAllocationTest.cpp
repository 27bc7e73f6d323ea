// A set-up queued by another thread (the loader) swaps in without a heap
// allocation on the render thread: not in the call that installs it, nor in
// the frames after it while the new responses' work grows to their length
// and the lanes the new set-up drops ring out. operator new of this test
// binary counts the allocations of a thread while its trap is armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <boost/weak_ptr.hpp>

#include "../EngineTestSupport.h"
#include "tests/support/AllocationTrap.h"

using namespace enginetest;
using Convolver::Filter;

namespace {

// Filter counts of a stereo unit's set-ups: 1 a mono IR on both channels,
// 2 split stereo, 4 true stereo (four lanes).
struct SwapCase {
  const char* name;
  unsigned slice;
  bool threaded;
  unsigned fromFilters, fromPartitions;  // the installed set-up: IR length in large partitions
  unsigned toFilters, toPartitions;      // the set-up swapped in
  bool varying = false;                  // render calls of 1 to slice frames
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwapAllocation : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapAllocation, SwappingInAndRingingOutAllocatesNothingOnTheRenderThread) {
#if !ALLOCATION_TRAP_AVAILABLE
  GTEST_SKIP() << "sanitizers keep their own allocator";
#endif
  const SwapCase c = GetParam();
  LogSink::setEnabled(false);
  auto pattern = patternFor(c.slice);
  Convolver::Convolver engine(pattern, c.threaded);
  // Lengths count partitions of 8 times the two-size pattern's large size
  // (or the largest size, when smaller), so that they reach the larger sizes.
  const unsigned large = std::min(pattern->maximumBlockSize(), 8 * pattern->sizes()[1]);
  // Filters are built and set-ups queued on a thread of their own, as the
  // effect's loader does.
  auto queueFrom = [&](unsigned count, unsigned partitions, std::uint32_t seed) {
    std::thread loader([&] {
      const unsigned length = partitions * large + 77;
      std::vector<boost::shared_ptr<Filter>> filters;
      for (unsigned f = 0; f < count; ++f) {
        std::vector<float> h = decayingIR(length, seed + f);
        filters.push_back(boost::make_shared<Filter>(engine.kernel, pattern, h.data(), length, "f"));
      }
      bool mayChange = false;
      unsigned outputs = 2;
      engine.setupStereoIn(filters, mayChange, outputs, 1.0f);
    });
    loader.join();
  };

  std::vector<unsigned> lengths{c.slice};
  if (c.varying) {
    lengths = {c.slice, 100 % c.slice + 1, c.slice - 100 % c.slice - 1, 1, 1, 1, c.slice - 3, c.slice / 3 + 1};
    std::uint64_t seed = 777;
    for (int i = 0; i < 40; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      lengths.push_back(1 + static_cast<unsigned>((seed >> 33) % c.slice));
    }
  }
  std::vector<float> l = noise(c.slice, 1), r = noise(c.slice, 2), a(c.slice), b(c.slice);
  std::vector<const float*> in{l.data(), r.data()};
  std::vector<float*> out{a.data(), b.data()};
  std::size_t call = 0;
  auto next = std::chrono::steady_clock::now();
  // Paced at twice a 48 kHz host's rate, so the workers keep up as in a host.
  auto render = [&](allocation_trap::Scope* trap) {
    const unsigned n = lengths[call++ % lengths.size()];
    if (trap) trap->resume();
    engine.convolve(in, out, n, 0.3f, 0.8f);
    if (trap) trap->pause();
    next += std::chrono::microseconds(n * 1000000ull / 96000);
    std::this_thread::sleep_until(next);
    return n;
  };

  queueFrom(c.fromFilters, c.fromPartitions, 10);
  // Warm up: the installed responses' whole length and a few large
  // partitions more.
  const std::size_t warm = (c.fromPartitions + 4) * large + 16 * c.slice;
  for (std::size_t done = 0; done < warm;) done += render(nullptr);

  queueFrom(c.toFilters, c.toPartitions, 20);
  // From the swap on: the longer of the two lengths (the dropped lanes ring
  // out meanwhile) and a few large partitions more.
  const std::size_t after = (std::max(c.fromPartitions, c.toPartitions) + 4) * large + 16 * c.slice;
  allocation_trap::Scope trap;
  trap.pause();
  for (std::size_t done = 0; done < after;) done += render(&trap);
  const unsigned allocations = trap.count();
  LogSink::setEnabled(true);
  EXPECT_EQ(allocations, 0u) << c.name;
}

const SwapCase kSwapCases[] = {
    // The same lanes, a longer response (a new file of the same layout).
    {"LongerSplitStereo_slice64", 64, false, 2, 2, 2, 12},
    {"LongerSplitStereo_slice64_threaded", 64, true, 2, 2, 2, 12},
    {"LongerSplitStereo_slice512", 512, false, 2, 2, 2, 6},
    {"LongerSplitStereo_slice512_threaded", 512, true, 2, 2, 2, 6},
    {"LongerSplitStereo_slice1156_threaded", 1156, true, 2, 2, 2, 8},
    {"LongerMonoIR_slice512_threaded_varying", 512, true, 1, 2, 1, 6, true},
    // Far longer (tables past their first bucket arrays, chunk maps regrown).
    {"MuchLonger_slice64", 64, false, 2, 8, 2, 160},
    {"MuchLonger_slice64_threaded", 64, true, 2, 8, 2, 160},
    // More lanes: split stereo (or a mono IR) to true stereo.
    {"SplitToTrueStereo_slice64", 64, false, 2, 4, 4, 8},
    {"SplitToTrueStereo_slice512_threaded", 512, true, 2, 2, 4, 4},
    {"MonoIRToTrueStereo_slice256_threaded_varying", 256, true, 1, 4, 4, 6, true},
    // Fewer lanes: true stereo to split stereo; the two dropped lanes ring out.
    {"TrueToSplitStereo_slice64", 64, false, 4, 8, 2, 12},
    {"TrueToSplitStereo_slice512_threaded", 512, true, 4, 4, 2, 6},
    {"TrueStereoToMonoIR_slice1156_threaded", 1156, true, 4, 4, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Engine, SwapAllocation, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The responses a swap replaces are let go of off the render thread, also
// when the next set-up comes while their work is still under way and the
// engine holds the only references to them (two quick loads): no large
// block (a partition spectrum is one) is freed on the render thread from
// the first swap until both swaps' responses have rung out, and once they
// have, the next queueing thread releases their last partitions (none is
// left behind in the render thread's storage, to be freed there later).
TEST(SwapRelease, ReplacedResponsesAreNotFreedOnTheRenderThread) {
#if !ALLOCATION_TRAP_AVAILABLE
  GTEST_SKIP() << "sanitizers keep their own allocator";
#endif
  for (bool threaded : {false, true}) {
    LogSink::setEnabled(false);
    const unsigned slice = 512;
    auto pattern = patternFor(slice);
    Convolver::Convolver engine(pattern, threaded);
    // Lengths count partitions of 8 times the two-size pattern's large size
  // (or the largest size, when smaller), so that they reach the larger sizes.
  const unsigned large = std::min(pattern->maximumBlockSize(), 8 * pattern->sizes()[1]);
    boost::weak_ptr<Convolver::FreqBlock> lastPartition;
    auto queue = [&](unsigned partitions, std::uint32_t seed) {
      std::thread loader([&] {
        const unsigned length = partitions * large + 77;
        std::vector<boost::shared_ptr<Filter>> filters;
        for (unsigned f = 0; f < 2; ++f) {
          std::vector<float> h = decayingIR(length, seed + f);
          filters.push_back(boost::make_shared<Filter>(engine.kernel, pattern, h.data(), length, "f"));
        }
        lastPartition = filters[0]->getBlocks().back();
        bool mayChange = false;
        unsigned outputs = 2;
        engine.setupStereoIn(filters, mayChange, outputs, 1.0f);
      });
      loader.join();
    };
    std::vector<float> l = noise(slice, 1), r = noise(slice, 2), a(slice), b(slice);
    std::vector<const float*> in{l.data(), r.data()};
    std::vector<float*> out{a.data(), b.data()};
    auto next = std::chrono::steady_clock::now();
    allocation_trap::Scope trap;
    trap.pause();
    allocation_trap::bigFreeBytes = (large + 1) * sizeof(Convolver::Complex) - 64;
    allocation_trap::bigFrees = 0;
    auto render = [&](unsigned calls, bool counted) {
      for (unsigned i = 0; i < calls; ++i) {
        if (counted) trap.resume();
        engine.convolve(in, out, slice, 0.3f, 0.8f);
        trap.pause();
        next += std::chrono::microseconds(slice * 1000000ull / 96000);
        std::this_thread::sleep_until(next);
      }
    };
    const unsigned partitions = 6;
    const unsigned ringOut = (partitions + 4) * large / slice;
    queue(partitions, 30);
    boost::weak_ptr<Convolver::FreqBlock> first = lastPartition;
    render(ringOut + 3, false);  // inside a large partition's cycle
    queue(partitions, 40);
    boost::weak_ptr<Convolver::FreqBlock> second = lastPartition;
    render(1, true);  // the second set-up swaps in; the first one's work goes on
    queue(partitions, 50);  // releases what the render thread sent back
    render(3 * ringOut, true);
    queue(partitions, 60);
    EXPECT_TRUE(first.expired()) << (threaded ? "threaded" : "single thread");
    EXPECT_TRUE(second.expired()) << (threaded ? "threaded" : "single thread");
    const unsigned frees = allocation_trap::bigFrees;
    allocation_trap::bigFreeBytes = 0;
    LogSink::setEnabled(true);
    EXPECT_EQ(frees, 0u) << (threaded ? "threaded" : "single thread");
  }
}

}  // namespace
