#include "support/LogSink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace LogSink {
namespace {

// A bounded multi-producer queue of fixed-size slots (sequence-numbered ring).
// Producers claim a slot with one compare-exchange, copy the text in and
// publish it; a single consumer at a time (the drain thread, or flush())
// takes slots in order.
constexpr std::size_t kSlotCount = 1024;  // a power of two

struct Slot {
  std::atomic<std::size_t> sequence{0};
  Stream stream = Stream::Out;
  std::size_t length = 0;
  char text[kMaxLineLength + 2];
};

void defaultSink(Stream stream, const char* text, std::size_t length, void*) {
  std::FILE* file = stream == Stream::Err ? stderr : stdout;
  std::fwrite(text, 1, length, file);
  std::fflush(file);
}

class Queue {
 public:
  Queue() {
    for (std::size_t i = 0; i < kSlotCount; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    const char* setting = std::getenv("CATHEDRIX_LOG");
    bool off = setting && (!std::strcmp(setting, "off") || !std::strcmp(setting, "0") ||
                           !std::strcmp(setting, "no") || !std::strcmp(setting, "quiet"));
    enabled_.store(!off, std::memory_order_relaxed);
  }

  // Any thread; wait-free apart from the compare-exchange retry.
  void post(Stream stream, const char* text, std::size_t length) {
    if (!enabled_.load(std::memory_order_relaxed) || length == 0) return;
    if (length > kMaxLineLength) length = kMaxLineLength;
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
        dropped_.fetch_add(1, std::memory_order_relaxed);  // full
        return;
      } else {
        position = enqueuePosition_.load(std::memory_order_relaxed);
      }
    }
    slot->stream = stream;
    slot->length = length;
    std::memcpy(slot->text, text, length);
    slot->sequence.store(position + 1, std::memory_order_release);
  }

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

  void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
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
      sink_(slot.stream, slot.text, slot.length, context_);
      slot.sequence.store(dequeuePosition_ + kSlotCount, std::memory_order_release);
      ++dequeuePosition_;
    }
  }

  Slot slots_[kSlotCount];
  alignas(64) std::atomic<std::size_t> enqueuePosition_{0};
  alignas(64) std::size_t dequeuePosition_ = 0;  // consumerMutex_
  std::atomic<bool> enabled_{true};
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex consumerMutex_;
  SinkFunction sink_ = defaultSink;  // consumerMutex_
  void* context_ = nullptr;          // consumerMutex_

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

void write(Stream stream, const char* text) { queue().post(stream, text, std::strlen(text)); }

void write(Stream stream, const char* text, std::size_t length) { queue().post(stream, text, length); }

void printf(Stream stream, const char* format, ...) {
  char buffer[kMaxLineLength + 2];
  va_list arguments;
  va_start(arguments, format);
  int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (written < 0) return;
  std::size_t length = static_cast<std::size_t>(written);
  if (length >= sizeof buffer) length = sizeof buffer - 1;
  queue().post(stream, buffer, length);
}

Line::~Line() {
  buffer_[length_++] = '\n';
  queue().post(stream_, buffer_, length_);
}

void Line::append(const char* text, std::size_t length) {
  std::size_t room = kMaxLineLength - 1 - length_;  // one byte kept for '\n'
  if (length > room) {
    length = room;
    std::memcpy(buffer_ + length_, text, length);
    length_ += length;
    if (length_ >= 3) std::memcpy(buffer_ + length_ - 3, "...", 3);
    return;
  }
  std::memcpy(buffer_ + length_, text, length);
  length_ += length;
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
void setEnabled(bool enabled) { queue().setEnabled(enabled); }
bool isEnabled() { return queue().isEnabled(); }
void flush() { queue().flush(); }
std::uint64_t droppedLines() { return queue().dropped(); }

}  // namespace LogSink
