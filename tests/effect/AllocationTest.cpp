// Once warm, rendering through the effect (the host's pull, the effect, the
// engine and its set-up) allocates nothing on the render thread, with an IR
// from a file that reaches into the large partitions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "tests/effect/TestHost.h"
#include "tests/support/AllocationTrap.h"

namespace {

using namespace effecttest;

struct AllocationCase {
  UInt32 channels;
  UInt32 slice;
  friend void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.channels << "ch_slice" << c.slice; }
};

class EffectAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(EffectAllocation, AWarmRenderAllocatesNothingOnTheRenderThread) {
#if !ALLOCATION_TRAP_AVAILABLE
  GTEST_SKIP() << "sanitizers keep their own allocator";
#endif
  const AllocationCase c = GetParam();
  const double rate = 48000.0;
  TempDir dir;
  const std::string ir = dir.file("room.wav");
  writeSoundFile(ir, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, makeIR(c.channels, 36000));

  TestUnit unit(c.channels, rate, c.slice);
  ASSERT_EQ(unit.initialize(), noErr);
  ASSERT_EQ(unit.setPath(ir), noErr);
  ASSERT_EQ(unit.waitForLoad(), 2);

  // The host's side through the shared client, as every host of ours renders.
  const std::vector<std::vector<float>> noise = makeNoise(c.channels, c.slice);
  std::vector<std::vector<float>> buffers(c.channels, std::vector<float>(c.slice));
  std::vector<const float*> in(c.channels);
  std::vector<float*> out(c.channels);
  for (UInt32 ch = 0; ch < c.channels; ++ch) {
    in[ch] = noise[ch].data();
    out[ch] = buffers[ch].data();
  }
  auto renderSlice = [&] { return unit.client().render(in.data(), out.data(), c.slice).code; };

  // Warm up over more than the IR's length, so every pool has seen its
  // steady-state use.
  const int warmSlices = static_cast<int>(1.5 * rate / c.slice);
  for (int i = 0; i < warmSlices; ++i) ASSERT_EQ(renderSlice(), noErr);

  // Then render a second of audio paced like a host at four times real time,
  // which leaves the worker its share of the machine.
  const auto sliceTime = std::chrono::duration<double>(c.slice / rate / 4.0);
  const int trappedSlices = static_cast<int>(rate / c.slice);
  int failures = 0;
  unsigned allocations = 0;
  for (int i = 0; i < trappedSlices; ++i) {
    const auto due = std::chrono::steady_clock::now() + sliceTime;
    {
      allocation_trap::Scope trap;
      if (renderSlice() != noErr) ++failures;
      allocations += trap.count();
    }
    std::this_thread::sleep_until(due);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(allocations, 0u) << "allocations on the render thread over " << trappedSlices << " warm slices";
}

INSTANTIATE_TEST_SUITE_P(Slices, EffectAllocation,
                         ::testing::Values(AllocationCase{1, 64}, AllocationCase{2, 64}, AllocationCase{2, 512},
                                           AllocationCase{2, 1000}, AllocationCase{2, 4096}),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) {
                           return std::to_string(info.param.channels) + "ch_slice" + std::to_string(info.param.slice);
                         });

}  // namespace
