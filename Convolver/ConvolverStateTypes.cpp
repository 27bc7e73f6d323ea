#include "Convolver/ConvolverStateTypes.h"

#include <algorithm>
#include <cstring>

#include "support/LogSink.h"

namespace Convolver {

std::atomic<unsigned> FrameRequest::maxRequests{0};

FrameRequest::FrameRequest(std::pair<std::uint64_t, std::uint64_t> range)
    : start(range.first), end(range.second), liveFrom(range.first), liveUntil(kNoEnd) {
  ops.reserve(maxRequests.load(std::memory_order_relaxed));
}

void FrameRequest::reuse(std::pair<std::uint64_t, std::uint64_t> range) {
  ops.clear();
  start = range.first;
  end = range.second;
  liveFrom = range.first;
  liveUntil = kNoEnd;
  const unsigned hint = maxRequests.load(std::memory_order_relaxed);
  if (ops.capacity() < hint) ops.reserve(hint);
}

void FrameRequest::lazilyConvolveWith(boost::shared_ptr<FreqBlock>& filterBlock, std::uint64_t outputFrame,
                                      const Filter* owner) {
  ops.push_back(ConvolutionOp{filterBlock, outputFrame, owner});
  const unsigned count = static_cast<unsigned>(ops.size());
  unsigned seen = maxRequests.load(std::memory_order_relaxed);
  while (count > seen && !maxRequests.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
  }
}

FrameRequests::FrameRequests(std::uint64_t currentFrame)
    : requestsByEnd(50), requestsByRange(50), currentFrame(currentFrame) {
  // Room for the masked requests of a few swaps, so that making them at a
  // swap does not grow the list on the render thread.
  maskedRequests.reserve(16);
}

boost::shared_ptr<FrameRequest> FrameRequests::fresh(const Range& range) {
  for (auto& candidate : pool) {
    if (candidate.use_count() == 1) {
      candidate->reuse(range);
      return candidate;
    }
  }
  boost::shared_ptr<FrameRequest> made(new FrameRequest(range));
  pool.push_back(made);
  // Headroom for requests a late worker still holds.
  for (int i = 0; i < 2; ++i) pool.push_back(boost::shared_ptr<FrameRequest>(new FrameRequest(Range(0, 0))));
  return made;
}

boost::shared_ptr<FrameRequest>& FrameRequests::request(std::uint64_t start, std::uint64_t end) {
  const Range range(start, end);
  auto found = requestsByRange.find(range);
  if (found != requestsByRange.end()) return found->second;
  boost::shared_ptr<FrameRequest>& stored = requestsByRange[range];
  stored = fresh(range);
  requestsByEnd[end].push_back(range);
  return stored;
}

boost::shared_ptr<FrameRequest>& FrameRequests::maskedRequest(std::uint64_t start, std::uint64_t end,
                                                              std::uint64_t liveFrom, std::uint64_t liveUntil) {
  for (auto& pending : maskedRequests)
    if (pending->start == start && pending->end == end && pending->liveFrom == liveFrom &&
        pending->liveUntil == liveUntil)
      return pending;
  boost::shared_ptr<FrameRequest> made = fresh(Range(start, end));
  made->liveFrom = liveFrom;
  made->liveUntil = liveUntil;
  maskedRequests.push_back(made);
  return maskedRequests.back();
}

namespace {
bool isGone(const ConvolutionOp& op, const Filter* const* gone, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (op.owner == gone[i]) return true;
  return false;
}

// Cuts request at frame, or moves the ops of the gone filters to a request
// cut there (made by cut()). Returns nothing; request keeps the others.
template <typename MakeCut>
void stopFeedingRequest(FrameRequest& request, std::uint64_t frame, const Filter* const* gone, std::size_t count,
                        MakeCut cut) {
  if (request.liveUntil <= frame) return;  // already sees nothing from frame on
  std::size_t goneOps = 0;
  for (const ConvolutionOp& op : request.ops) goneOps += isGone(op, gone, count) ? 1 : 0;
  if (goneOps == 0) return;
  if (goneOps == request.ops.size()) {
    request.liveUntil = frame;
    return;
  }
  FrameRequest& target = *cut(request.liveFrom);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < request.ops.size(); ++i) {
    if (isGone(request.ops[i], gone, count))
      target.lazilyConvolveWith(request.ops[i].filterBlock, request.ops[i].outputFrame, request.ops[i].owner);
    else
      request.ops[kept++] = request.ops[i];
  }
  request.ops.erase(request.ops.begin() + static_cast<std::ptrdiff_t>(kept), request.ops.end());
}
}  // namespace

void FrameRequests::stopFeeding(std::uint64_t start, std::uint64_t end, std::uint64_t frame,
                                const Filter* const* gone, std::size_t count) {
  if (count == 0) return;
  auto cut = [&](std::uint64_t liveFrom) {
    // A copy: making the cut request may move the list's entries.
    return boost::shared_ptr<FrameRequest>(maskedRequest(start, end, liveFrom, frame));
  };
  auto found = requestsByRange.find(Range(start, end));
  if (found != requestsByRange.end()) {
    boost::shared_ptr<FrameRequest> request = found->second;
    stopFeedingRequest(*request, frame, gone, count, cut);
  }
  // Masked requests made by a cut are already cut at frame and are skipped.
  for (std::size_t i = 0; i < maskedRequests.size(); ++i) {
    boost::shared_ptr<FrameRequest> request = maskedRequests[i];
    if (request->start != start || request->end != end) continue;
    stopFeedingRequest(*request, frame, gone, count, cut);
  }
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
  if (ending != requestsByEnd.end()) {
    for (const Range& range : ending->second) {
      auto found = requestsByRange.find(range);
      if (found == requestsByRange.end()) continue;
      due.push_back(found->second);
      requestsByRange.erase(found);
    }
    requestsByEnd.erase(ending);
  }
  if (maskedRequests.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < maskedRequests.size(); ++i) {
    if (maskedRequests[i]->end == frame + 1)
      due.push_back(maskedRequests[i]);
    else
      maskedRequests[kept++].swap(maskedRequests[i]);
  }
  maskedRequests.erase(maskedRequests.begin() + static_cast<std::ptrdiff_t>(kept), maskedRequests.end());
}

std::uint64_t FrameRequests::getOldestFrameRequested() {
  std::uint64_t oldest = currentFrame;
  for (const auto& entry : requestsByRange) oldest = std::min(oldest, entry.first.first);
  // A masked request needs its frames from its first live one on only (those
  // before may be gone already).
  for (const auto& request : maskedRequests) oldest = std::min(oldest, std::max(request->start, request->liveFrom));
  return oldest;
}

void FrameRequests::clear() {
  requestsByEnd.clear();
  requestsByRange.clear();
  maskedRequests.clear();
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
  const std::size_t count = request.end > request.start ? static_cast<std::size_t>(request.end - request.start) : 0;
  boost::shared_ptr<TimeBlock> block = joinedBlocks.acquire(static_cast<unsigned>(count * frameSize * (zeroPad ? 2 : 1)));
  // Frames outside the request's live part stay zero, and so do frames no
  // longer (or not yet) held: a masked request may start before the oldest
  // held frame, since it needs none of the frames before its live part.
  const std::uint64_t from = std::max({request.start, request.liveFrom, firstFrame});
  const std::uint64_t until = std::min({request.end, request.liveUntil, nextFrame});
  for (std::uint64_t f = from; f < until; ++f) {
    const int index = indexOf(f);
    if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) break;
    const TimeBlock& frame = *frames[static_cast<std::size_t>(index)];
    const std::size_t n = std::min<std::size_t>(frameSize, frame.samples.size());
    std::memcpy(block->samples.data() + static_cast<std::size_t>(f - request.start) * frameSize, frame.samples.data(),
                n * sizeof(float));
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
