// Frame requests (lazy convolutions waiting for a range of input frames) and
// the input frame buffer of a channel state.
#pragma once

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>
#include <boost/unordered_map.hpp>

#include "Convolver/ConvolverTypes.h"
#include "Convolver/RenderStorage.h"

namespace Convolver {

class Filter;

// One partition spectrum and the output frame its product starts at. owner is
// the filter the partition belongs to; it is only compared, never followed.
struct ConvolutionOp {
  boost::shared_ptr<FreqBlock> filterBlock;
  std::uint64_t outputFrame;
  const Filter* owner = nullptr;
};

// A range of input frames [start, end) and the partitions waiting for it.
// Built on the render thread; the worker only reads the ops of a request
// that has fallen due.
//
// Only the frames in [liveFrom, liveUntil) of the range are joined; the others
// count as silence. A request is masked when a set-up swap happens inside a
// large-partition cycle: a filter routed from frame k on must not see the
// cycle's frames before k, a filter routed until frame k must not see those
// from k on, and both keep the output frames of the cycle's start.
class FrameRequest {
 public:
  static constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

  explicit FrameRequest(std::pair<std::uint64_t, std::uint64_t> range);
  // Makes a used request new for another range (keeps the op capacity).
  void reuse(std::pair<std::uint64_t, std::uint64_t> range);

  void lazilyConvolveWith(boost::shared_ptr<FreqBlock>& filterBlock, std::uint64_t outputFrame,
                          const Filter* owner = nullptr);
  std::vector<ConvolutionOp>& getLazyConvolutions() { return ops; }
  bool masked() const { return liveFrom > start || liveUntil < end; }

  std::vector<ConvolutionOp> ops;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t liveFrom;   // first frame joined
  std::uint64_t liveUntil;  // first frame no longer joined

  // Largest op count any request held so far (process-wide capacity hint).
  static std::atomic<unsigned> maxRequests;
};

// One State's table of pending requests, by range and by end frame.
// Render thread only.
class FrameRequests {
 public:
  typedef std::pair<std::uint64_t, std::uint64_t> Range;
  typedef std::vector<boost::shared_ptr<FrameRequest>> RequestList;
  typedef std::vector<Range, RecyclingAllocator<Range>> RangeList;

  explicit FrameRequests(std::uint64_t currentFrame);

  // The request for [start, end), created on first use.
  boost::shared_ptr<FrameRequest>& request(std::uint64_t start, std::uint64_t end);
  // The request for [start, end) that joins only its frames in
  // [liveFrom, liveUntil), created on first use; kept apart from the
  // unmasked request of the same range.
  boost::shared_ptr<FrameRequest>& maskedRequest(std::uint64_t start, std::uint64_t end, std::uint64_t liveFrom,
                                                 std::uint64_t liveUntil);
  // Stops the ops of the given filters from seeing input frames from frame
  // on, in every pending request of [start, end) that still joins them: a
  // request whose ops all belong to those filters is cut in place, the ops
  // are moved to a request cut at frame otherwise. gone has count entries.
  // A filter routed more than once on the channel has one copy of its ops
  // per routing entry; copies, when given, says how many copies of gone[i]
  // stop (kAllCopies: every one), the others being fed on, and is used up
  // as they are cut.
  static constexpr unsigned kAllCopies = ~0u;
  void stopFeeding(std::uint64_t start, std::uint64_t end, std::uint64_t frame, const Filter* const* gone,
                   std::size_t count, unsigned* copies = nullptr);
  // The requests whose last frame is frame, removed from the table, in the
  // order first requested.
  RequestList advanceToFrame(std::uint64_t frame);
  // The same into a list the caller keeps (cleared first), without allocating
  // once the list has grown.
  void advanceToFrame(std::uint64_t frame, RequestList& due);
  std::uint64_t getOldestFrameRequested();
  // Forgets every pending request (block pattern change).
  void clear();
  // Render thread, allocates nothing: takes spares (requests with room for
  // ops ops each, made by the thread queueing a set-up) in place of the
  // pooled requests with less room; those (some may still be pending) go
  // into spares, to be released off the render thread.
  void adopt(std::vector<boost::shared_ptr<FrameRequest>>& spares, unsigned ops);
  static constexpr std::size_t kPooled = 8;
  // Render thread: the pooled requests nobody holds let go of their ops
  // (keeping the room), so that they keep no filter's partitions alive.
  void forgetFinishedOps();

  boost::unordered_map<std::uint64_t, RangeList, boost::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                       RecyclingAllocator<std::pair<const std::uint64_t, RangeList>>>
      requestsByEnd;
  boost::unordered_map<Range, boost::shared_ptr<FrameRequest>, boost::hash<Range>, std::equal_to<Range>,
                       RecyclingAllocator<std::pair<const Range, boost::shared_ptr<FrameRequest>>>>
      requestsByRange;
  // Pending masked requests (a few, and only around a set-up swap), in the
  // order made; they fall due after the unmasked ones of the same end.
  RequestList maskedRequests;
  std::uint64_t currentFrame;

 private:
  // Requests that nobody holds any more are used again.
  std::vector<boost::shared_ptr<FrameRequest>> pool;
  unsigned reservedOps = 0;  // op capacity the free requests were given
  boost::shared_ptr<FrameRequest> fresh(const Range& range);
};

// The input frames of a State, numbered from 0 as pushed. Render thread only.
class FrameBuffer {
 public:
  FrameBuffer() = default;

  std::uint64_t addFrame(const boost::shared_ptr<TimeBlock>& frame);
  // The request's frames joined (each at most frameSize samples), doubled in
  // length with zeros when zeroPad.
  boost::shared_ptr<TimeBlock> fulfill(FrameRequest& request, unsigned frameSize, bool zeroPad);
  void flushFramesBefore(std::uint64_t frame);
  // Free joined blocks of n samples for later fulfils (the thread that
  // builds the buffer, before it is shared).
  void primeJoined(unsigned n, std::size_t count) { joinedBlocks.prime(n, count); }
  // Whether every frame from frame on that was added holds zeros only: a
  // request joining no other frames contributes exactly nothing.
  bool silentFrom(std::uint64_t frame) const { return !anySignal || lastSignalFrame < frame; }
  // Whether the last frame added held a sample other than zero.
  bool lastFrameHadSignal() const { return anySignal && lastSignalFrame + 1 == nextFrame; }

  int invalidIndex = -1;
  std::deque<boost::shared_ptr<TimeBlock>, RecyclingAllocator<boost::shared_ptr<TimeBlock>>> frames;
  std::uint64_t firstFrame = 0;
  std::uint64_t nextFrame = 0;

 private:
  int indexOf(std::uint64_t frame) const;
  BlockPool joinedBlocks;
  bool anySignal = false;              // some frame added held a sample other than zero
  std::uint64_t lastSignalFrame = 0;  // the last such frame
};

// The accumulators of one output frame, by bin count, in ascending order.
// A frame has one per partition size at most (a few), so they are kept in
// place and found by a short scan; only an unusual mix of sizes (filters of
// two patterns in flight at once, beyond kInline of them) goes to the heap.
// Moving a FrameSpectra keeps the spectra where they are.
class FrameSpectra {
 public:
  typedef std::pair<unsigned, boost::shared_ptr<FreqBlock>> Entry;
  static constexpr std::size_t kInline = 8;

  FrameSpectra() = default;
  FrameSpectra(const FrameSpectra&) = delete;
  FrameSpectra& operator=(const FrameSpectra&) = delete;
  FrameSpectra(FrameSpectra&& other) noexcept { take(other); }
  FrameSpectra& operator=(FrameSpectra&& other) noexcept {
    if (this != &other) {
      clear();
      more.clear();
      take(other);
    }
    return *this;
  }

  // The entry of that bin count, made empty (null) when missing.
  boost::shared_ptr<FreqBlock>& operator[](unsigned bins) {
    Entry* first = begin();
    std::size_t i = 0;
    while (i < used && first[i].first < bins) ++i;
    if (i < used && first[i].first == bins) return first[i].second;
    if (used == kInline && more.empty()) {
      more.reserve(2 * kInline);
      for (std::size_t k = 0; k < used; ++k) more.push_back(std::move(local[k]));
    }
    if (!more.empty() || used > kInline) {
      more.insert(more.begin() + static_cast<std::ptrdiff_t>(i), Entry(bins, boost::shared_ptr<FreqBlock>()));
      ++used;
      return more[i].second;
    }
    for (std::size_t k = used; k > i; --k) local[k] = std::move(local[k - 1]);
    local[i] = Entry(bins, boost::shared_ptr<FreqBlock>());
    ++used;
    return local[i].second;
  }
  std::size_t count(unsigned bins) const {
    const Entry* first = begin();
    for (std::size_t i = 0; i < used; ++i)
      if (first[i].first == bins) return 1;
    return 0;
  }
  std::size_t size() const { return used; }
  bool empty() const { return used == 0; }
  Entry* begin() { return more.empty() ? local : more.data(); }
  Entry* end() { return begin() + used; }
  const Entry* begin() const { return more.empty() ? local : more.data(); }
  const Entry* end() const { return begin() + used; }
  // Keeps the heap room, if any, for the next frame that needs it.
  void clear() {
    for (std::size_t i = 0; i < used && more.empty(); ++i) local[i].second.reset();
    more.clear();
    used = 0;
  }

 private:
  void take(FrameSpectra& other) {
    used = other.used;
    if (!other.more.empty()) {
      more.swap(other.more);
    } else {
      for (std::size_t i = 0; i < used; ++i) local[i] = std::move(other.local[i]);
    }
    other.used = 0;
  }
  Entry local[kInline];
  std::vector<Entry> more;  // all entries, once there are more than kInline
  std::size_t used = 0;
};

// Per output frame, the oldest first, in a ring: frames come and go without
// allocating; the ring grows only when asked to hold more frames than it
// has room for (allocating then), or takes the storage of a larger ring
// made beforehand. Elements leave the ring empty (cleared), and moving one
// keeps what it holds in place (T is a node-based container).
template <typename T>
class FrameRing {
 public:
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  std::size_t capacity() const { return slots.size(); }
  T& operator[](std::size_t i) { return slots[wrap(head + i)]; }
  const T& operator[](std::size_t i) const { return slots[wrap(head + i)]; }
  T& front() { return slots[head]; }
  void pop_front() {
    slots[head].clear();
    head = wrap(head + 1);
    --count;
  }
  // New frames are empty.
  void resize(std::size_t n) {
    if (n > slots.size()) grow(std::max(n, 2 * slots.size()));
    while (count > n) (*this)[--count].clear();
    count = n;
  }
  void reserve(std::size_t n) {
    if (n > slots.size()) grow(n);
  }
  void clear() {
    for (std::size_t i = 0; i < count; ++i) (*this)[i].clear();
    head = 0;
    count = 0;
  }
  // Takes other's storage when it has more room, moving the frames over;
  // other is left with this ring's old storage.
  void adopt(FrameRing& other) {
    if (other.slots.size() <= slots.size()) return;
    other.clear();
    for (std::size_t i = 0; i < count; ++i) other.slots[i] = std::move((*this)[i]);
    other.count = count;
    clear();
    slots.swap(other.slots);
    std::swap(count, other.count);
  }

 private:
  std::size_t wrap(std::size_t i) const { return i < slots.size() ? i : i - slots.size(); }
  void grow(std::size_t n) {
    std::vector<T> bigger(n);
    for (std::size_t i = 0; i < count; ++i) bigger[i] = std::move((*this)[i]);
    slots.swap(bigger);
    head = 0;
  }
  std::vector<T> slots;
  std::size_t head = 0, count = 0;
};

// A large request handed to the worker: (joined input block, request, frame
// at which it fell due). Deleted by whoever takes it out of the queue.
typedef boost::tuple<boost::shared_ptr<TimeBlock>, boost::shared_ptr<FrameRequest>, std::uint64_t> WorkItem;

}  // namespace Convolver
