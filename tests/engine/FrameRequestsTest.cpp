// Frame requests and the input frame buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "EngineTestSupport.h"

using namespace Convolver;

// Checks how frame ranges become shared requests and how pushed frames become the samples for
// them. A test adds convolution ops to requests in the table, then advances it frame by frame;
// each advance hands back the requests whose last frame is the one reached. The buffer then joins
// the frames of a request's range into one block. Masked requests share a range with an unmasked
// one but see only part of its input, which is what a swap inside a range needs.
TEST(FrameRequests, TheSameRangeGivesTheSameRequestAndRaisesMaxRequests) {
  FrameRequests table(0);
  auto spectrum = boost::shared_ptr<FreqBlock>(new FreqBlock(3));
  boost::shared_ptr<FrameRequest> first = table.request(3, 4);
  first->lazilyConvolveWith(spectrum, 3);
  boost::shared_ptr<FrameRequest> second = table.request(3, 4);
  EXPECT_EQ(first, second);
  second->lazilyConvolveWith(spectrum, 4);
  EXPECT_EQ(first->getLazyConvolutions().size(), 2u);
  EXPECT_GE(FrameRequest::maxRequests.load(), 2u);
  // Requests come with the room a set-up swap handed over (made by the
  // queueing thread), and the requests they replace go back with it.
  std::vector<boost::shared_ptr<FrameRequest>> spares;
  for (std::size_t i = 0; i < 2 * FrameRequests::kPooled; ++i) {
    spares.push_back(boost::shared_ptr<FrameRequest>(new FrameRequest(FrameRequests::Range(0, 0))));
    spares.back()->ops.reserve(40);
  }
  // The call exchanges requests in both directions. Afterwards the table serves requests with room
  // for 40 ops, and the one made for [3, 4) has moved into spares.
  table.adopt(spares, 40);
  EXPECT_GE(table.request(9, 10)->ops.capacity(), 40u);
  EXPECT_TRUE(std::find(spares.begin(), spares.end(), first) != spares.end());
}

TEST(FrameRequests, RequestsFallDueAtTheirLastFrameInRequestOrder) {
  // The argument counts as the frame last advanced to. The largest 64-bit value therefore stands
  // just before frame 0, because adding one wraps round to 0.
  FrameRequests table(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(table.getOldestFrameRequested(), std::numeric_limits<std::uint64_t>::max());
  auto a = table.request(5, 6);
  auto b = table.request(5, 9);
  auto c = table.request(6, 7);
  auto d = table.request(2, 6);

  // Ranges are half-open, so [5, 6) and [2, 6) both end with frame 5. The result follows the order
  // of the request calls, not the range starts, which is why a comes before d. The request for [5,
  // 9) is still pending and keeps the oldest frame at 5.
  auto due = table.advanceToFrame(5);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0], a);
  EXPECT_EQ(due[1], d);
  EXPECT_EQ(table.getOldestFrameRequested(), 5u);

  EXPECT_TRUE(table.advanceToFrame(7).empty());
  EXPECT_EQ(table.currentFrame, 7u);
  // [6, 7) ended at frame 6, which was skipped: it stays pending.
  EXPECT_EQ(table.getOldestFrameRequested(), 5u);
  due = table.advanceToFrame(8);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], b);
  (void)c;
}

// What a set-up swap at frame 11 inside the cycle [8, 16) does to one State:
// the filter that leaves stops seeing input at 11, the one that comes sees it
// from 11 on, and the one that stays is left alone.
TEST(FrameRequests, ASwapInsideACycleMasksTheCyclesRequestPerFilter) {
  FrameRequests table(7);
  auto spectrum = boost::shared_ptr<FreqBlock>(new FreqBlock(3));
  // These addresses only serve as identities to compare owners by. No Filter lies behind them, so
  // table code that followed an op's owner pointer would break this test.
  const Filter* stays = reinterpret_cast<const Filter*>(0x10);
  const Filter* leaves = reinterpret_cast<const Filter*>(0x20);
  const Filter* comes = reinterpret_cast<const Filter*>(0x30);
  boost::shared_ptr<FrameRequest> cycle = table.request(8, 16);
  cycle->lazilyConvolveWith(spectrum, 16, stays);
  cycle->lazilyConvolveWith(spectrum, 16, leaves);
  cycle->lazilyConvolveWith(spectrum, 24, leaves);

  // A masked request is found by its live part as well as its range. The same four values give the
  // same object again, while a plain request for [8, 16) still gives the unmasked one.
  boost::shared_ptr<FrameRequest> joined = table.maskedRequest(8, 16, 11, FrameRequest::kNoEnd);
  joined->lazilyConvolveWith(spectrum, 16, comes);
  EXPECT_NE(joined, cycle);
  EXPECT_EQ(table.request(8, 16), cycle);
  EXPECT_EQ(table.maskedRequest(8, 16, 11, FrameRequest::kNoEnd), joined);

  // Both ops of the leaving filter move out of the shared request into a new masked one, live over
  // [8, 11). The filter that stays keeps its op in the unmasked request and goes on seeing all the
  // input.
  table.stopFeeding(8, 16, 11, &leaves, 1);
  ASSERT_EQ(cycle->ops.size(), 1u);
  EXPECT_EQ(cycle->ops[0].owner, stays);
  EXPECT_FALSE(cycle->masked());
  EXPECT_EQ(joined->ops.size(), 1u);
  ASSERT_EQ(table.maskedRequests.size(), 2u);
  boost::shared_ptr<FrameRequest> cut = table.maskedRequests[1];
  EXPECT_EQ(cut->liveFrom, 8u);
  EXPECT_EQ(cut->liveUntil, 11u);
  ASSERT_EQ(cut->ops.size(), 2u);
  EXPECT_EQ(cut->ops[1].outputFrame, 24u);
  // A request of one filter only is cut in place.
  table.stopFeeding(8, 16, 13, &comes, 1);
  EXPECT_EQ(joined->liveUntil, 13u);
  EXPECT_EQ(table.maskedRequests.size(), 2u);

  // All fall due together, the unmasked one first.
  EXPECT_EQ(table.getOldestFrameRequested(), 7u);
  table.advanceToFrame(10);
  EXPECT_EQ(table.getOldestFrameRequested(), 8u);
  auto due = table.advanceToFrame(15);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0], cycle);
  EXPECT_TRUE(table.maskedRequests.empty());
}

TEST(FrameBuffer, FulfillJoinsOnlyTheLivePartOfAMaskedRequestEvenWhenItsStartIsGone) {
  FrameBuffer buffer;
  for (int f = 0; f < 6; ++f) {
    boost::shared_ptr<TimeBlock> frame(new TimeBlock(2));
    frame->samples = {static_cast<float>(f), static_cast<float>(f)};
    buffer.addFrame(frame);
  }
  buffer.flushFramesBefore(3);
  // The range reaches back to frames 1 and 2, which the flush dropped. Only frame 4 is live, so
  // frames 1 to 3 come out as zeros, and without padding the block holds 4 * 2 samples.
  FrameRequest from4(std::make_pair<std::uint64_t, std::uint64_t>(1, 5));
  from4.liveFrom = 4;
  EXPECT_EQ(buffer.fulfill(from4, 2, false)->samples, (std::vector<float>{0, 0, 0, 0, 0, 0, 4, 4}));
  FrameRequest until5(std::make_pair<std::uint64_t, std::uint64_t>(3, 6));
  until5.liveUntil = 5;
  // Frames 3 and 4 are copied and frame 5 is masked to zeros. Padding then adds another 6 zeros,
  // 12 samples in all.
  EXPECT_EQ(buffer.fulfill(until5, 2, true)->samples, (std::vector<float>{3, 3, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FrameRequests, WithNothingPendingTheOldestFrameIsTheLastAdvancedTo) {
  FrameRequests table(0);
  table.advanceToFrame(41);
  EXPECT_EQ(table.getOldestFrameRequested(), 41u);
}

TEST(FrameBuffer, FulfillJoinsFramesAndPadsWithAsManyZeros) {
  FrameBuffer buffer;
  for (int f = 0; f < 10; ++f) {
    boost::shared_ptr<TimeBlock> frame(new TimeBlock(4));
    for (int i = 0; i < 4; ++i) frame->samples[i] = static_cast<float>(10 * f + i);
    EXPECT_EQ(buffer.addFrame(frame), static_cast<std::uint64_t>(f));
  }
  FrameRequest request(std::make_pair<std::uint64_t, std::uint64_t>(7, 9));
  auto block = buffer.fulfill(request, 4, true);
  EXPECT_EQ(block->samples,
            (std::vector<float>{70, 71, 72, 73, 80, 81, 82, 83, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FrameBuffer, FulfillCopiesAtMostAFrameOfEachPushedBlock) {
  FrameBuffer buffer;
  buffer.addFrame(boost::shared_ptr<TimeBlock>(new TimeBlock(6)));  // too long
  buffer.addFrame(boost::shared_ptr<TimeBlock>(new TimeBlock(2)));  // too short
  for (float& s : buffer.frames[0]->samples) s = 1;
  for (float& s : buffer.frames[1]->samples) s = 2;
  FrameRequest request(std::make_pair<std::uint64_t, std::uint64_t>(0, 2));
  // With a frame size of 4, the first block gives 4 of its 6 samples and the second gives its 2
  // followed by zeros, so neither shifts its neighbour.
  auto block = buffer.fulfill(request, 4, true);
  EXPECT_EQ(block->samples, (std::vector<float>{1, 1, 1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FrameBuffer, FlushingBeforeTheOldestFrameIsReportedAndIgnored) {
  enginetest::LogCapture log;
  FrameBuffer buffer;
  for (int f = 0; f < 6; ++f) buffer.addFrame(boost::shared_ptr<TimeBlock>(new TimeBlock(1)));
  buffer.flushFramesBefore(0);
  EXPECT_TRUE(log.lines().empty());
  buffer.flushFramesBefore(4);
  EXPECT_EQ(buffer.firstFrame, 4u);
  EXPECT_EQ(buffer.frames.size(), 2u);
  buffer.flushFramesBefore(4);
  EXPECT_TRUE(log.lines().empty());
  // Frame 3 lies before the first frame kept, 4. The call logs an error and leaves the buffer as
  // it was, whereas flushing to exactly 4 does nothing and stays silent.
  buffer.flushFramesBefore(3);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"err: Asked to flush before a negative buffer, skipping"});
  EXPECT_EQ(buffer.firstFrame, 4u);
}
