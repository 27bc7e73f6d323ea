// Scheduling and processing of partitioned convolutions by the Kernel.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"

using namespace Convolver;
using namespace enginetest;

namespace {

// A half-open range of input frames, [first, second), and the key of `requestsByRange`. Its width
// tells the partition sizes apart: [k, k + 1) is a request for partitions of one frame, [k, k + 8)
// one for partitions eight frames long.
typedef std::pair<std::uint64_t, std::uint64_t> Range;

// Looks up the request stored under exactly this input range and returns the output frame of each
// of its ops, in queue order. A range without a request gives an empty vector, so callers test for
// "nothing scheduled" with empty().
std::vector<std::uint64_t> outputFrames(State& state, Range range) {
  std::vector<std::uint64_t> frames;
  auto found = state.frameRequests->requestsByRange.find(range);
  if (found == state.frameRequests->requestsByRange.end()) return frames;
  for (auto& op : found->second->ops) frames.push_back(op.outputFrame);
  return frames;
}

boost::shared_ptr<TimeBlock> silence(unsigned n) { return boost::shared_ptr<TimeBlock>(new TimeBlock(n)); }
// A frame with signal in it (silent blocks are not convolved).
boost::shared_ptr<TimeBlock> signalFrame(unsigned n) {
  boost::shared_ptr<TimeBlock> frame(new TimeBlock(n));
  frame->samples.assign(n, 0.25f);
  return frame;
}

}  // namespace

TEST(Kernel, BinCountsFollowThePatternKind) {
  LogCapture log;
  // A partition of N samples has N + 1 bins, as a real FFT of twice its length gives: 512 makes
  // 513 and 4096 makes 4097. A fixed pattern has no second size and a kernel without a pattern has
  // neither, so those counts stay 0.
  Kernel twoSize(boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(512, 4096, 8)));
  EXPECT_EQ(twoSize.smallBins, 513u);
  EXPECT_EQ(twoSize.largeBins, 4097u);
  Kernel fixed(boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(2048)));
  EXPECT_EQ(fixed.smallBins, 2049u);
  EXPECT_EQ(fixed.largeBins, 0u);
  Kernel none;
  EXPECT_EQ(none.smallBins, 0u);
  EXPECT_EQ(none.largeBins, 0u);
  // A multi-size pattern says how many sizes it has; one without later sizes
  // is a two-size pattern and says that.
  Kernel multi(MultiSizeBlockPattern::make(512, 8));
  // Three sizes, but the kernel's two counts cover just the first two: 512, and 8 * 512 = 4096.
  EXPECT_EQ(multi.smallBins, 513u);
  EXPECT_EQ(multi.largeBins, 4097u);
  Kernel multiOfTwo(boost::shared_ptr<BlockPattern>(new MultiSizeBlockPattern(512, 8, {})));
  EXPECT_EQ(multiOfTwo.largeBins, 4097u);
  // In order of construction. Each kernel logs its pattern's kind and then the SSE3 line; the one
  // without a pattern logs the SSE3 line alone, which is why that line stands by itself in the
  // middle.
  const std::vector<std::string> expected = {
      "out: Kernel::Kernel() Its a twoSizeBlockPattern", "out: Kernel::Kernel(): SSE3 enabled",
      "out: Kernel::Kernel() its a FixedSizeBlockPattern", "out: Kernel::Kernel(): SSE3 enabled",
      "out: Kernel::Kernel(): SSE3 enabled",
      "out: Kernel::Kernel() Its a multiSizeBlockPattern of 3 sizes", "out: Kernel::Kernel(): SSE3 enabled",
      "out: Kernel::Kernel() Its a twoSizeBlockPattern", "out: Kernel::Kernel(): SSE3 enabled"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(Kernel, SchedulesSmallPartitionsEveryFrameAndLargeOnesEveryRatioFrames) {
  auto pattern = boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(512, 4096, 8));
  Kernel kernel(pattern);
  State state(kernel, pattern);
  std::vector<float> h = decayingIR(8 * 512 + 2 * 4096, 1);  // 8 small + 2 large partitions
  Filter filter(kernel, pattern, h.data(), static_cast<unsigned>(h.size()), "f");

  // Nine frames are one whole cycle of the ratio 8 and the first frame of the next, so the large
  // partitions are seen coming round again at k = 8.
  for (std::uint64_t k = 0; k < 9; ++k) {
    state.push(signalFrame(512));
    kernel.schedule_convolution(filter, state);
    std::vector<std::uint64_t> small;
    // Small partition p of input frame k is heard from output frame k + p on: frame 3 feeds frames
    // 3 to 10.
    for (std::uint64_t o = k; o < k + 8; ++o) small.push_back(o);
    EXPECT_EQ(outputFrames(state, Range(k, k + 1)), small) << k;
    // The eight small partitions cover the first 4096 samples, so the large ones start 8 and 16
    // frames after their input. The request is queued at the first frame of its range, before the
    // other seven have been pushed, and waits in the map for them.
    if (k == 0 || k == 8)
      EXPECT_EQ(outputFrames(state, Range(k, k + 8)), (std::vector<std::uint64_t>{k + 8, k + 16})) << k;
    else
      EXPECT_TRUE(outputFrames(state, Range(k, k + 8)).empty()) << k;
    if (k == 7) {
      // The large request [0, 8) falls due in the processing pass of frame 7.
      ASSERT_EQ(state.frameRequests->requestsByRange.count(Range(0, 8)), 1u);
      kernel.process_convolutions(state, false);
      EXPECT_EQ(state.frameRequests->requestsByRange.count(Range(0, 8)), 0u);
      // Entry 0 is output frame 7: the large products start at frames 8 and 16.
      ASSERT_EQ(state.spectra.size(), 10u);
      // Each entry holds its spectra by bin count, so the 4097-bin products are looked up apart
      // from the 513-bin ones. The ten entries are output frames 7 to 16, hence index 8 - 7 = 1
      // and index 16 - 7 = 9.
      EXPECT_EQ(state.spectra[1].count(4097), 1u);
      EXPECT_EQ(state.spectra[9].count(4097), 1u);
    } else {
      kernel.process_convolutions(state, false);
    }
    // Popping comes after processing: it moves the state on to the next frame, and the frame's own
    // products have to be accumulated by then.
    state.pop(512);
  }
}

TEST(Kernel, WithAFixedPatternEveryPartitionIsScheduledEveryFrame) {
  auto pattern = boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(256));
  Kernel kernel(pattern);
  State state(kernel, pattern);
  std::vector<float> h = decayingIR(3 * 256, 2);
  Filter filter(kernel, pattern, h.data(), 3 * 256, "f");
  for (std::uint64_t k = 0; k < 3; ++k) {
    state.push(silence(256));
    kernel.schedule_convolution(filter, state);
    EXPECT_EQ(outputFrames(state, Range(k, k + 1)), (std::vector<std::uint64_t>{k, k + 1, k + 2}));
    kernel.process_convolutions(state, true);
    // Threading is allowed here, yet no work may remain queued after the pass: each request spans
    // just the current frame.
    EXPECT_FALSE(state.workQueued);
    state.pop(256);
  }
}

TEST(Kernel, APartitionThatIsNotAWholeNumberOfFramesIsReported) {
  LogCapture log;
  auto pattern = boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(512));
  // 768 is one and a half frames of 512. Only the filter uses this pattern; the kernel and the
  // state keep 512, and the 700 samples fit in a single partition.
  auto odd = boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(768));
  Kernel kernel(pattern);
  State state(kernel, pattern);
  std::vector<float> h = decayingIR(700, 3);
  Filter filter(kernel, odd, h.data(), 700, "f");
  log.clear();
  state.push(silence(512));
  kernel.schedule_convolution(filter, state);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"out: Block size 768 is not a multiple of 512"});
  // The report does not stop the scheduling: the partition is queued as if it were one frame long,
  // under [0, 1) with output frame 0.
  EXPECT_EQ(outputFrames(state, Range(0, 1)), std::vector<std::uint64_t>{0});
  kernel.process_convolutions(state, false);
  state.pop(512);
}

TEST(Kernel, AnOpForAFrameAlreadyOutputIsAnUnderrunAndTheRestOfTheRequestIsSkipped) {
  LogCapture log;
  auto pattern = boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(64));
  Kernel kernel(pattern);
  State state(kernel, pattern);
  // Three frames pushed and popped mean that output frames 0, 1 and 2 are gone before the request
  // below is convolved.
  for (int f = 0; f < 3; ++f) {
    state.push(silence(64));
    state.pop(64);
  }
  FrameRequest request(Range(0, 1));
  auto spectrum = boost::shared_ptr<FreqBlock>(new FreqBlock(65));
  // Frame 1 has already been output while frame 5 is still to come. The late op is put first, so
  // that the test shows what happens to the op behind it.
  request.lazilyConvolveWith(spectrum, 1);
  request.lazilyConvolveWith(spectrum, 5);
  TimeBlock input(128);
  log.clear();
  kernel.convolve(state, input, request, 3, false);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"err: State(" +
                                                  std::to_string(static_cast<unsigned long>(
                                                      reinterpret_cast<std::uintptr_t>(&state))) +
                                                  "WARNING: thread underrun!"});
  // Nothing was accumulated for frame 5 either, although it could still have been reached: the
  // first late op ends the whole request, with one warning.
  EXPECT_TRUE(state.spectra.empty());
}

// A pattern change puts the phase where the state's frame count is in the
// new cycle (from R = 8 at phase 5 to R = 4: frame 5 is at 1), and the new
// large partitions then tile the input from the next multiple of 4 on.
TEST(Kernel, AtAPatternChangeThePhaseFollowsTheFrameCountSoLargePartitionsKeepComing) {
  // Both patterns have large partitions of 512 samples, but these are 8 frames of 64 in one and 4
  // frames of 128 in the other, so the cycle length changes with the frame size.
  auto eight = boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(64, 512, 8));
  auto four = boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(128, 512, 4));
  Kernel kernel(eight);
  State state(kernel, eight);
  for (int f = 0; f < 5; ++f) {
    state.push(silence(64));
    kernel.process_convolutions(state, false);
    state.pop(64);
  }
  EXPECT_EQ(state.phase, 5u);
  // The kernel and the state have to change together, between a pop and the next push, as both
  // must agree on the frame size that the next block has.
  kernel.setBlockPattern(four);
  state.setBlockPattern(four);
  EXPECT_EQ(state.phase, 1u);
  std::vector<float> h = decayingIR(4 * 128 + 2 * 512, 4);
  Filter filter(kernel, four, h.data(), static_cast<unsigned>(h.size()), "f");
  unsigned largeRequests = 0;
  for (int f = 0; f < 16; ++f) {
    state.push(silence(128));
    const std::uint64_t cur = state.currentFrame;
    kernel.schedule_convolution(filter, state);
    // Large requests are recognised by their width of four frames. The loop runs over frames 5 to
    // 20, in which the multiples of 4 are 8, 12, 16 and 20: four requests, the first one three
    // frames after the change.
    if (!outputFrames(state, Range(cur, cur + 4)).empty()) {
      ++largeRequests;
      EXPECT_EQ(cur % 4, 0u) << "large requests tile the input";
    }
    kernel.process_convolutions(state, false);
    state.pop(128);
  }
  EXPECT_EQ(largeRequests, 4u);
}

TEST(Kernel, ConvolveOfOneFrameRunsPushScheduleProcessAndPop) {
  auto pattern = boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(32, 256, 8));
  Kernel kernel(pattern);
  State state(kernel, pattern);
  // 900 samples take 8 small partitions (256 samples) and 3 large ones, the last partly filled.
  // The 1280 samples of input are longer than the response, so all partitions contribute to the
  // output compared.
  std::vector<float> h = decayingIR(900, 9);
  Filter filter(kernel, pattern, h.data(), 900, "f");
  std::vector<float> x = noise(40 * 32, 8), y;
  for (int f = 0; f < 40; ++f) {
    boost::shared_ptr<TimeBlock> block(new TimeBlock(32));
    std::copy(x.begin() + f * 32, x.begin() + (f + 1) * 32, block->samples.begin());
    auto out = kernel.convolve(block, filter, state);
    y.insert(y.end(), out->samples.begin(), out->samples.end());
  }
  // The direct convolution is cut to the length of `y`; the tail after the last input block is not
  // compared.
  EXPECT_LE(relativeError(y, direct(x, h, y.size())), 1e-5);
}
