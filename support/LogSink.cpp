#include "support/LogSink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <mutex>
#include <thread>
#include <vector>

namespace LogSink {
namespace {

// A bounded multi-producer queue of fixed-size slots (sequence-numbered ring).
// Producers claim a slot with one compare-exchange, copy the text in and
// publish it; a single consumer at a time (the drain thread, or flush())
// takes slots in order.
//
// A text longer than one slot goes in several pieces that share a message id.
// Pieces of different threads may interleave, so the consumer joins them per
// id and delivers the text with its last piece. A piece that finds the queue
// full loses its whole text: the producer posts nothing more of it but an
// abandon mark (so the consumer lets go of what it holds) and counts it as
// dropped once.
constexpr std::size_t kSlotCount = 1024;  // a power of two

enum class Piece : unsigned char {
  Whole,    // a text in one slot
  Part,     // a piece of a longer text, more to come
  Last,     // its last piece
  Abandon,  // the rest of that text was lost
};

struct Slot {
  std::atomic<std::size_t> sequence{0};
  Stream stream = Stream::Out;
  Piece piece = Piece::Whole;
  std::uint32_t index = 0;    // of the piece within its text
  std::uint64_t message = 0;  // id of the text (pieces only)
  std::size_t length = 0;
  char text[kPieceLength];
};

// Texts being joined at most at a time (threads in the middle of a long line,
// and lines whose last piece was lost); beyond that the oldest is let go.
constexpr std::size_t kMaxOpenTexts = 64;

void defaultSink(Stream stream, const char* text, std::size_t length, void*) {
  std::FILE* file = stream == Stream::Err ? stderr : stdout;
  std::fwrite(text, 1, length, file);
  std::fflush(file);
}

class Queue {
 public:
  Queue() {
    for (std::size_t i = 0; i < kSlotCount; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    level_.store(static_cast<int>(levelFromEnvironment()), std::memory_order_relaxed);
  }

  static Level levelFromEnvironment() {
    const char* setting = std::getenv("CATHEDRIX_LOG");
    if (!setting) return Level::Warning;
    auto is = [setting](std::initializer_list<const char*> names) {
      for (const char* name : names)
        if (!strcasecmp(setting, name)) return true;
      return false;
    };
    if (is({"off", "0", "no", "quiet", "none"})) return Level::Off;
    if (is({"debug", "on", "1", "yes", "verbose", "all", "trace"})) return Level::Debug;
    return Level::Warning;
  }

  // Any thread; wait-free apart from the compare-exchange retry. False when
  // the queue is full.
  bool post(Stream stream, Piece piece, std::uint64_t message, std::uint32_t index, const char* text,
            std::size_t length) {
    ensureDrainThread();
    std::size_t position = enqueuePosition_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
      slot = &slots_[position & (kSlotCount - 1)];
      std::size_t sequence = slot->sequence.load(std::memory_order_acquire);
      std::intptr_t difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
      if (difference == 0) {
        if (enqueuePosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
      } else if (difference < 0) {
        return false;  // full
      } else {
        position = enqueuePosition_.load(std::memory_order_relaxed);
      }
    }
    slot->stream = stream;
    slot->piece = piece;
    slot->index = index;
    slot->message = message;
    slot->length = length;
    if (length > 0) std::memcpy(slot->text, text, length);
    slot->sequence.store(position + 1, std::memory_order_release);
    return true;
  }

  std::uint64_t newMessage() { return nextMessage_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void countDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }

  void flush() {
    std::size_t target = enqueuePosition_.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(consumerMutex_);
    drainUpTo(target, /*waitForPublish=*/true);
  }

  void setSink(SinkFunction sink, void* context) {
    std::lock_guard<std::mutex> lock(consumerMutex_);
    sink_ = sink ? sink : defaultSink;
    context_ = sink ? context : nullptr;
  }

  void setLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  // Whether a text that begins with these characters goes out. Any thread.
  bool admits(Stream stream, const char* text, std::size_t length) const {
    return static_cast<int>(levelOf(stream, text, length)) <= level_.load(std::memory_order_relaxed);
  }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // At process exit: deliver what is left and stop the drain thread.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(wakeMutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (drainThread_.joinable()) drainThread_.join();
    flush();
  }

 private:
  // A text whose pieces are being joined; consumerMutex_.
  struct OpenText {
    std::uint64_t message;
    std::string text;
  };

  void ensureDrainThread() {
    if (drainStarted_.load(std::memory_order_acquire)) return;
    std::call_once(drainOnce_, [this] {
      drainThread_ = std::thread([this] { drainLoop(); });
      drainStarted_.store(true, std::memory_order_release);
    });
  }

  void drainLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(consumerMutex_);
        drainUpTo(enqueuePosition_.load(std::memory_order_acquire), /*waitForPublish=*/false);
      }
      std::unique_lock<std::mutex> lock(wakeMutex_);
      if (stopping_) return;
      // Producers never signal (that would be a system call on the render
      // thread); a short poll keeps latency low enough for a log.
      wake_.wait_for(lock, std::chrono::milliseconds(10));
      if (stopping_) return;
    }
  }

  // Consumer side; consumerMutex_ held.
  void drainUpTo(std::size_t target, bool waitForPublish) {
    while (dequeuePosition_ < target) {
      Slot& slot = slots_[dequeuePosition_ & (kSlotCount - 1)];
      std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
      if (sequence != dequeuePosition_ + 1) {
        // Claimed but not yet published by its producer.
        if (!waitForPublish) return;
        std::this_thread::yield();
        continue;
      }
      take(slot);
      slot.sequence.store(dequeuePosition_ + kSlotCount, std::memory_order_release);
      ++dequeuePosition_;
    }
  }

  // One published slot; consumerMutex_ held.
  void take(const Slot& slot) {
    if (slot.piece == Piece::Whole) {
      sink_(slot.stream, slot.text, slot.length, context_);
      return;
    }
    std::size_t i = 0;
    while (i < open_.size() && open_[i].message != slot.message) ++i;
    const bool known = i < open_.size();
    if (slot.piece == Piece::Abandon) {
      if (known) open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    if (!known) {
      if (slot.index != 0) {
        // Its beginning was let go: the text is lost (counted here, with
        // its last piece, which its producer did post).
        if (slot.piece == Piece::Last) countDropped();
        return;
      }
      if (open_.size() == kMaxOpenTexts) open_.erase(open_.begin());
      open_.push_back(OpenText{slot.message, std::string()});
      i = open_.size() - 1;
    }
    OpenText& open = open_[i];
    open.text.append(slot.text, slot.length);
    if (slot.piece == Piece::Last) {
      sink_(slot.stream, open.text.data(), open.text.size(), context_);
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  Slot slots_[kSlotCount];
  alignas(64) std::atomic<std::size_t> enqueuePosition_{0};
  alignas(64) std::size_t dequeuePosition_ = 0;  // consumerMutex_
  std::atomic<int> level_{static_cast<int>(Level::Warning)};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> nextMessage_{0};

  std::mutex consumerMutex_;
  SinkFunction sink_ = defaultSink;  // consumerMutex_
  void* context_ = nullptr;          // consumerMutex_
  std::vector<OpenText> open_;       // consumerMutex_; oldest first

  std::once_flag drainOnce_;
  std::atomic<bool> drainStarted_{false};
  std::thread drainThread_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // wakeMutex_
};

// Never destroyed: lines may still be posted from other static destructors.
Queue& queue() {
  static Queue* instance = new Queue;
  return *instance;
}

struct ExitFlusher {
  ~ExitFlusher() { queue().shutdown(); }
} exitFlusher;

}  // namespace

void write(Stream stream, const char* text) { write(stream, text, std::strlen(text)); }

void write(Stream stream, const char* text, std::size_t length) {
  Line line(stream, /*lineEnd=*/false);
  line.append(text, length);
}

void printf(Stream stream, const char* format, ...) {
  char buffer[kPieceLength + 1];
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (written < 0) {
    va_end(again);
    return;
  }
  const std::size_t length = static_cast<std::size_t>(written);
  if (length < sizeof buffer) {
    va_end(again);
    write(stream, buffer, length);
    return;
  }
  // Longer than a slot: formatted again, whole (and cut to the longest line
  // kept by write).
  std::vector<char> whole(std::min(length, kMaxLineLength + 4) + 1);
  std::vsnprintf(whole.data(), whole.size(), format, again);
  va_end(again);
  write(stream, whole.data(), whole.size() - 1);
}

// Text flows: append() applies the length limit, take() copies into the
// buffer, spill() posts the buffer as one piece.

Line::~Line() {
  if (cut_) {
    take("...\n", 4);
  } else {
    take(held_, heldLength_);
    if (lineEnd_) take("\n", 1);
  }
  spill(/*last=*/true);
}

void Line::append(const char* text, std::size_t length) {
  // Characters up to four before the limit go out as they come; the next few
  // (up to the limit, less the line end) wait in held_; anything beyond cuts
  // the line.
  const std::size_t flowing = kMaxLineLength - 4;
  const std::size_t allowed = kMaxLineLength - (lineEnd_ ? 1 : 0);
  while (length > 0 && !cut_) {
    if (total_ < flowing) {
      const std::size_t n = std::min(length, flowing - total_);
      take(text, n);
      total_ += n;
      text += n;
      length -= n;
    } else if (total_ < allowed) {
      held_[heldLength_++] = *text++;
      ++total_;
      --length;
    } else {
      cut_ = true;
    }
  }
}

void Line::take(const char* text, std::size_t length) {
  while (length > 0) {
    if (length_ == kPieceLength) spill(/*last=*/false);
    const std::size_t n = std::min(length, kPieceLength - length_);
    std::memcpy(buffer_ + length_, text, n);
    length_ += n;
    text += n;
    length -= n;
  }
}

void Line::spill(bool last) {
  Queue& q = queue();
  const std::size_t length = length_;
  length_ = 0;
  if (state_ == State::Posting && pieces_ == 0) {
    if (!q.admits(stream_, buffer_, length)) {
      state_ = State::Off;
    } else if (last) {
      if (length > 0 && !q.post(stream_, Piece::Whole, 0, 0, buffer_, length)) q.countDropped();
      return;
    } else {
      message_ = q.newMessage();
    }
  }
  if (state_ == State::Off) return;
  if (state_ == State::Posting) {
    if (q.post(stream_, last ? Piece::Last : Piece::Part, message_, pieces_, buffer_, length)) {
      ++pieces_;
      return;
    }
    state_ = State::Lost;
    q.countDropped();
    if (last) return;  // nothing of it follows; the consumer lets the rest go in time
  }
  // Lost: the rest is not posted; the consumer is told to let go, once, at
  // the end (best effort: the queue may still be full).
  if (last && pieces_ > 0) q.post(stream_, Piece::Abandon, message_, pieces_, nullptr, 0);
}

Line& Line::operator<<(const char* text) {
  if (!text) text = "(null)";
  append(text, std::strlen(text));
  return *this;
}
Line& Line::operator<<(const std::string& text) {
  append(text.data(), text.size());
  return *this;
}
Line& Line::operator<<(char c) {
  append(&c, 1);
  return *this;
}
Line& Line::operator<<(bool value) { return *this << (value ? "1" : "0"); }

#define CATHEDRIX_LOG_NUMBER(Type, Format)          \
  Line& Line::operator<<(Type value) {              \
    char text[64];                                  \
    int n = std::snprintf(text, sizeof text, Format, value); \
    if (n > 0) append(text, static_cast<std::size_t>(n)); \
    return *this;                                   \
  }

CATHEDRIX_LOG_NUMBER(int, "%d")
CATHEDRIX_LOG_NUMBER(unsigned, "%u")
CATHEDRIX_LOG_NUMBER(long, "%ld")
CATHEDRIX_LOG_NUMBER(unsigned long, "%lu")
CATHEDRIX_LOG_NUMBER(long long, "%lld")
CATHEDRIX_LOG_NUMBER(unsigned long long, "%llu")
CATHEDRIX_LOG_NUMBER(double, "%g")
CATHEDRIX_LOG_NUMBER(const void*, "%p")
#undef CATHEDRIX_LOG_NUMBER

void setSink(SinkFunction sink, void* context) { queue().setSink(sink, context); }
void resetSink() { queue().setSink(nullptr, nullptr); }
Level levelOf(Stream stream, const char* text, std::size_t length) {
  static constexpr char kWarning[] = "WARNING";
  constexpr std::size_t n = sizeof kWarning - 1;
  if (stream == Stream::Err || (length >= n && !std::memcmp(text, kWarning, n))) return Level::Warning;
  return Level::Debug;
}
void setLevel(Level level) { queue().setLevel(level); }
Level level() { return queue().level(); }
void setEnabled(bool enabled) { queue().setLevel(enabled ? Level::Debug : Level::Off); }
bool isEnabled() { return queue().level() == Level::Debug; }
void flush() { queue().flush(); }
std::uint64_t droppedLines() { return queue().dropped(); }

}  // namespace LogSink
