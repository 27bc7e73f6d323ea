#include "Convolver/ConvolverStateTypes.h"

#include <algorithm>
#include <cstring>

#include "support/LogSink.h"

namespace Convolver {

std::atomic<unsigned> FrameRequest::maxRequests{0};

FrameRequest::FrameRequest(std::pair<std::uint64_t, std::uint64_t> range) : start(range.first), end(range.second) {
  ops.reserve(maxRequests.load(std::memory_order_relaxed));
}

void FrameRequest::reuse(std::pair<std::uint64_t, std::uint64_t> range) {
  ops.clear();
  start = range.first;
  end = range.second;
  const unsigned hint = maxRequests.load(std::memory_order_relaxed);
  if (ops.capacity() < hint) ops.reserve(hint);
}

void FrameRequest::lazilyConvolveWith(boost::shared_ptr<FreqBlock>& filterBlock, std::uint64_t outputFrame) {
  ops.push_back(ConvolutionOp{filterBlock, outputFrame});
  const unsigned count = static_cast<unsigned>(ops.size());
  unsigned seen = maxRequests.load(std::memory_order_relaxed);
  while (count > seen && !maxRequests.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
  }
}

FrameRequests::FrameRequests(std::uint64_t currentFrame)
    : requestsByEnd(50), requestsByRange(50), currentFrame(currentFrame) {}

boost::shared_ptr<FrameRequest>& FrameRequests::request(std::uint64_t start, std::uint64_t end) {
  const Range range(start, end);
  auto found = requestsByRange.find(range);
  if (found != requestsByRange.end()) return found->second;
  boost::shared_ptr<FrameRequest>& stored = requestsByRange[range];
  for (auto& candidate : pool) {
    if (candidate.use_count() == 1) {
      candidate->reuse(range);
      stored = candidate;
      break;
    }
  }
  if (!stored) {
    stored.reset(new FrameRequest(range));
    pool.push_back(stored);
    // Headroom for requests a late worker still holds.
    for (int i = 0; i < 2; ++i)
      pool.push_back(boost::shared_ptr<FrameRequest>(new FrameRequest(Range(0, 0))));
  }
  requestsByEnd[end].push_back(range);
  return stored;
}

FrameRequests::RequestList FrameRequests::advanceToFrame(std::uint64_t frame) {
  RequestList due;
  advanceToFrame(frame, due);
  return due;
}

void FrameRequests::advanceToFrame(std::uint64_t frame, RequestList& due) {
  due.clear();
  currentFrame = frame;
  auto ending = requestsByEnd.find(frame + 1);
  if (ending == requestsByEnd.end()) return;
  for (const Range& range : ending->second) {
    auto found = requestsByRange.find(range);
    if (found == requestsByRange.end()) continue;
    due.push_back(found->second);
    requestsByRange.erase(found);
  }
  requestsByEnd.erase(ending);
}

std::uint64_t FrameRequests::getOldestFrameRequested() {
  std::uint64_t oldest = currentFrame;
  for (const auto& entry : requestsByRange) oldest = std::min(oldest, entry.first.first);
  return oldest;
}

void FrameRequests::clear() {
  requestsByEnd.clear();
  requestsByRange.clear();
}

std::uint64_t FrameBuffer::addFrame(const boost::shared_ptr<TimeBlock>& frame) {
  frames.push_back(frame);
  return nextFrame++;
}

int FrameBuffer::indexOf(std::uint64_t frame) const {
  if (frame < firstFrame) return invalidIndex;
  return static_cast<int>(static_cast<std::uint32_t>(frame - firstFrame));
}

boost::shared_ptr<TimeBlock> FrameBuffer::fulfill(FrameRequest& request, unsigned frameSize, bool zeroPad) {
  const int s = indexOf(request.start);
  const int e = indexOf(request.end);
  // A range older than the buffer or reaching past its end cannot be joined;
  // what is missing stays zero (callers never ask for such a range).
  const std::size_t count = (s >= 0 && e >= s) ? static_cast<std::size_t>(e - s) : 0;
  boost::shared_ptr<TimeBlock> block = joinedBlocks.acquire(static_cast<unsigned>(count * frameSize * (zeroPad ? 2 : 1)));
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t index = static_cast<std::size_t>(s) + j;
    if (index >= frames.size()) break;
    const TimeBlock& frame = *frames[index];
    const std::size_t n = std::min<std::size_t>(frameSize, frame.samples.size());
    std::memcpy(block->samples.data() + j * frameSize, frame.samples.data(), n * sizeof(float));
  }
  return block;
}

void FrameBuffer::flushFramesBefore(std::uint64_t frame) {
  if (frame < firstFrame) {
    LogSink::write(LogSink::Stream::Err, "Asked to flush before a negative buffer, skipping\n");
    return;
  }
  if (frame == firstFrame) return;
  const std::uint64_t drop = std::min<std::uint64_t>(frame - firstFrame, frames.size());
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(drop));
  firstFrame = std::min(frame, nextFrame);
}

}  // namespace Convolver
