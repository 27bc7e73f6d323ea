// The channel state: frame numbering, time accumulator, spectrum
// accumulators, and the accumulator lock diagnostics.
#include <gtest/gtest.h>

#include <cstdint>

#include "EngineTestSupport.h"

using namespace Convolver;
using enginetest::LogCapture;

namespace {

boost::shared_ptr<BlockPattern> pattern512() {
  return boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(512, 4096, 8));
}

// Consecutive values make each sample tell its own position, so a shifted, lost or repeated sample
// shows up as a wrong number.
boost::shared_ptr<TimeBlock> ramp(unsigned n, float from) {
  boost::shared_ptr<TimeBlock> block(new TimeBlock(n));
  for (unsigned i = 0; i < n; ++i) block->samples[i] = from + static_cast<float>(i);
  return block;
}

// Renders the address as a decimal number, the form in which the state names itself in its log
// lines.
std::string identity(const State& state) {
  return std::to_string(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&state)));
}

}  // namespace

TEST(State, FrameNumbersAdvanceByPushThenPop) {
  Kernel kernel;
  State state(kernel, pattern512());
  EXPECT_EQ(state.currentFrame.load(), 0u);
  // The push alone leaves the number at 0; it reads 1 only once the frame has been popped.
  state.push(ramp(512, 0));
  EXPECT_EQ(state.currentFrame.load(), 0u);
  state.pop(512);
  EXPECT_EQ(state.currentFrame.load(), 1u);
}

TEST(State, PopWithNothingPendingReturnsAFrameOfZeros) {
  Kernel kernel;
  State state(kernel, pattern512());
  // The ramp starts at 1 so that no input sample is zero: input leaking into the output could not
  // pass for silence.
  state.push(ramp(512, 1));
  auto frame = state.pop(512);
  ASSERT_EQ(frame->size(), 512u);
  for (float s : frame->samples) ASSERT_EQ(s, 0.0f);
}

TEST(State, PushingAWrongSizeWarnsWithBothSizesAndStillAdvances) {
  LogCapture log;
  Kernel kernel;
  State state(kernel, pattern512());
  // Drops what construction logged, since the whole log is compared below and must hold the
  // warning alone.
  log.clear();
  state.push(ramp(100, 0));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"err: ConvolverState::push() WARNING block being pushed has size 100, but we "
                                     "were initialized with frame size 512"});
  state.pop(512);
  state.push(ramp(100, 0));
  EXPECT_EQ(state.currentFrame.load(), 1u);
  // Records the size actually pushed, not the 512 the state was set up with.
  EXPECT_EQ(lastInputBlockSize.load(), 100u);
}

TEST(TimeAccumulator, ALongBlockSpreadsOverFramesAndLeavesOneMore) {
  LogCapture log;
  State::TimeAccumulator accumulator(512);
  EXPECT_TRUE(log.contains("out: TimeAccumulator::TimeAccumulator() Initialized to frame size 512"));
  accumulator.accumulate(ramp(2048, 0));
  // 2048 samples fill four frames of 512 exactly, yet a fifth frame of zeros follows them.
  ASSERT_EQ(accumulator.frames.size(), 5u);
  for (unsigned f = 0; f < 4; ++f)
    for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(accumulator.frames[f]->samples[i], float(512 * f + i));
  for (float s : accumulator.frames[4]->samples) ASSERT_EQ(s, 0.0f);
  auto first = accumulator.pop();
  EXPECT_EQ(first->samples[511], 511.0f);
  EXPECT_EQ(accumulator.frames.size(), 4u);
}

TEST(TimeAccumulator, ReChunkingKeepsEverySampleInPlace) {
  // The accumulator holds five frames before the change, and the new count is their total length
  // divided by the new size, rounded up. From 512 to 100 that is 2560 / 100 = 25.6, so 26 frames;
  // from 100 to 412 it is 500 / 412, so 2.
  struct Row {
    unsigned from, to;
    std::size_t frames;
  } rows[] = {{512, 256, 10}, {512, 1024, 3}, {512, 100, 26}, {100, 412, 2}};
  for (const Row& row : rows) {
    State::TimeAccumulator accumulator(row.from);
    accumulator.accumulate(ramp(row.from * 4, 1));  // frames 0..3 hold 1..4F, frame 4 zeros
    accumulator.setFrameSize(row.to);
    ASSERT_EQ(accumulator.frames.size(), row.frames) << row.from << " -> " << row.to;
    std::vector<float> all;
    for (auto& frame : accumulator.frames) {
      ASSERT_EQ(frame->size(), row.to);
      all.insert(all.end(), frame->samples.begin(), frame->samples.end());
    }
    // The ramp starts at 1, so a zero can only come from the empty fifth frame or from the padding
    // of the last new frame. Both lie past the first four old frames' worth of samples.
    for (unsigned i = 0; i < all.size(); ++i)
      ASSERT_EQ(all[i], i < row.from * 4 ? float(i + 1) : 0.0f) << row.from << " -> " << row.to << " at " << i;
  }
}

TEST(State, GetAccumulatorCreatesZeroedSpectraOnce) {
  Kernel kernel;
  State state(kernel, pattern512());
  // Asking for index 3 first grows the table to four entries, and the skipped index 0 stays empty
  // rather than getting a spectrum.
  FreqBlock& spectrum = state.getAccumulator(3, 513);
  EXPECT_EQ(state.spectra.size(), 4u);
  EXPECT_TRUE(state.spectra[0].empty());
  ASSERT_EQ(spectrum.size(), 513u);
  for (const auto& bin : spectrum.bins) ASSERT_TRUE(bin.r == 0 && bin.i == 0);
  // A second request has to return the same object, or products already added to it would be lost.
  EXPECT_EQ(&spectrum, &state.getAccumulator(3, 513));
}

TEST(State, AccumulatorLockDiagnostics) {
  LogCapture log;
  Kernel kernel;
  State state(kernel, pattern512());
  log.clear();

  // Held since an earlier pass of this frame: true without touching the mutex.
  state.accumulatorsHeld = true;
  EXPECT_TRUE(state.tryToLockAccumulators("test"));
  // Clears the flag so that the calls below reach the mutex itself.
  state.accumulatorsHeld = false;
  EXPECT_TRUE(log.lines().empty());

  // Collected step by step because the unlock message is left out under ThreadSanitizer; the order
  // must match the order of the calls.
  std::vector<std::string> expected;
#ifndef __SANITIZE_THREAD__
  // (ThreadSanitizer reports the unlock of an unlocked mutex itself.)
  state.unlockAccumulators("nobody");
  expected.push_back("err: State(" + identity(state) + ") Mutex not held by this thread, called by nobody");
#endif
  state.lockAccumulators("first");
  // Locking again on the same thread logs the deadlock and returns instead of hanging. It adds no
  // second hold, so the single unlock below is enough.
  state.lockAccumulators("second");
  expected.push_back("err: Deadlock reported locking by second");
  EXPECT_FALSE(state.tryToLockAccumulators("third")) << "an error-checking mutex reports busy to its owner";
  state.unlockAccumulators("first");
  // Comparing the whole log also shows that the failed try and the final unlock wrote nothing.
  EXPECT_EQ(log.lines(), expected);
}

TEST(State, AlertUnderrunNamesTheStateWithoutASeparator) {
  LogCapture log;
  Kernel kernel;
  State state(kernel, pattern512());
  log.clear();
  // Called directly, so the message can be checked without provoking a real underrun.
  state.alertUnderrun();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"err: State(" + identity(state) + "WARNING: thread underrun!"});
}
