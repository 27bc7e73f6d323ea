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
  // The render thread waits for the worker at the frame a request's products
  // are due, so a State never has more than a few requests alive at once (a
  // punctual worker three, one late by many cycles four). The pool holds
  // twice that from the start: warming up with a punctual worker would leave
  // spares for three only, and a worker later than it ever was would make
  // the render thread allocate.
  pool.reserve(2 * kPooled);
  for (std::size_t i = 0; i < kPooled; ++i) pool.push_back(boost::shared_ptr<FrameRequest>(new FrameRequest(Range(0, 0))));
}

void FrameRequests::adopt(std::vector<boost::shared_ptr<FrameRequest>>& spares, unsigned ops) {
  std::size_t next = 0;
  for (auto& pooled : pool) {
    if (pooled->ops.capacity() >= ops) continue;
    while (next < spares.size() && (!spares[next] || spares[next]->ops.capacity() < ops)) ++next;
    if (next == spares.size()) break;
    pooled.swap(spares[next++]);
  }
  reservedOps = std::max(reservedOps, ops);
}

void FrameRequests::forgetFinishedOps() {
  for (auto& pooled : pool)
    if (pooled.use_count() == 1) pooled->ops.clear();
}

boost::shared_ptr<FrameRequest> FrameRequests::fresh(const Range& range) {
  // The pooled requests got their room for a set-up's ops when it was
  // swapped in (adopt), made by the thread that queued it.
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
// The index in gone of the filter that op belongs to, or count.
std::size_t goneIndex(const ConvolutionOp& op, const Filter* const* gone, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (op.owner == gone[i]) return i;
  return count;
}

// Ops of one partition of one filter among ops[from, until).
std::size_t sameOps(const std::vector<ConvolutionOp>& ops, std::size_t from, std::size_t until,
                    const ConvolutionOp& op) {
  std::size_t n = 0;
  for (std::size_t j = from; j < until; ++j)
    if (ops[j].owner == op.owner && ops[j].filterBlock == op.filterBlock) ++n;
  return n;
}

unsigned budget(const unsigned* left, std::size_t g) { return left ? left[g] : FrameRequests::kAllCopies; }

// Cuts request at frame, or moves the ops that stop to a request cut there
// (made by cut()). Of a gone filter with a copy budget (left, when given),
// the first left[g] ops of each of its partitions stop, and left[g] is then
// charged with the copies this request held.
template <typename MakeCut>
void stopFeedingRequest(FrameRequest& request, std::uint64_t frame, const Filter* const* gone, std::size_t count,
                        unsigned* left, MakeCut cut) {
  if (request.liveUntil <= frame) return;  // already sees nothing from frame on
  std::vector<ConvolutionOp>& ops = request.ops;
  std::size_t goneOps = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::size_t g = goneIndex(ops[i], gone, count);
    if (g == count) continue;
    const unsigned b = budget(left, g);
    if (b == FrameRequests::kAllCopies || sameOps(ops, 0, i, ops[i]) < b) ++goneOps;
  }
  if (goneOps == 0) return;
  // Charges each budget with the copies of ops[from, until): the ops of the
  // filter's first partition there.
  auto charge = [&](const std::vector<ConvolutionOp>& stopped, std::size_t from) {
    if (!left) return;
    for (std::size_t g = 0; g < count; ++g) {
      if (left[g] == FrameRequests::kAllCopies) continue;
      for (std::size_t i = from; i < stopped.size(); ++i) {
        if (stopped[i].owner != gone[g]) continue;
        left[g] -= std::min<unsigned>(left[g], static_cast<unsigned>(sameOps(stopped, i, stopped.size(), stopped[i])));
        break;
      }
    }
  };
  if (goneOps == ops.size()) {
    charge(ops, 0);
    request.liveUntil = frame;
    return;
  }
  FrameRequest& target = *cut(request.liveFrom);
  const std::size_t base = target.ops.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::size_t g = goneIndex(ops[i], gone, count);
    bool stops = false;
    if (g < count) {
      // The first copies of each partition stop: as long as fewer than the
      // budget of this partition have moved, this one moves too.
      const unsigned b = budget(left, g);
      stops = b == FrameRequests::kAllCopies || sameOps(target.ops, base, target.ops.size(), ops[i]) < b;
    }
    if (stops)
      target.lazilyConvolveWith(ops[i].filterBlock, ops[i].outputFrame, ops[i].owner);
    else
      ops[kept++] = ops[i];
  }
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(kept), ops.end());
  charge(target.ops, base);
}
}  // namespace

void FrameRequests::stopFeeding(std::uint64_t start, std::uint64_t end, std::uint64_t frame,
                                const Filter* const* gone, std::size_t count, unsigned* copies) {
  if (count == 0) return;
  auto cut = [&](std::uint64_t liveFrom) {
    // A copy: making the cut request may move the list's entries.
    return boost::shared_ptr<FrameRequest>(maskedRequest(start, end, liveFrom, frame));
  };
  auto found = requestsByRange.find(Range(start, end));
  if (found != requestsByRange.end()) {
    boost::shared_ptr<FrameRequest> request = found->second;
    stopFeedingRequest(*request, frame, gone, count, copies, cut);
  }
  // Masked requests made by a cut are already cut at frame and are skipped.
  for (std::size_t i = 0; i < maskedRequests.size(); ++i) {
    boost::shared_ptr<FrameRequest> request = maskedRequests[i];
    if (request->start != start || request->end != end) continue;
    stopFeedingRequest(*request, frame, gone, count, copies, cut);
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
  if (anyNonZero(frame->samples.data(), frame->samples.size())) {
    anySignal = true;
    lastSignalFrame = nextFrame;
  }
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
