// Notifications from the plug-in's non-real-time threads (the worker, state
// restore, the effect's loader thread) to its audio thread, which writes them
// to the notify port. A fixed ring of fixed records: the audio thread reads
// without lock or allocation; writers are serialised among themselves by a
// mutex the audio thread never takes. A full ring drops the newest record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace cathedrix_lv2 {

struct Note {
  enum Kind : std::uint32_t {
    kReport,   // path, status, description and error text of the IR in use
    kStatus,   // the loading status alone (a load has started)
    kMissing,  // the error text alone: a restored IR was not found
  };
  Kind kind = kReport;
  std::int32_t status = 0;
  char path[1024] = {};
  char description[256] = {};
  char error[1024] = {};
  char waveform[192] = {};  // kReport: SharedWaveform's line
  // kReport: the effect's IRSource of the IR in use.
  double fileSampleRate = 0, convertedSampleRate = 0;
  float normalisationGain = 1;
  std::uint32_t fileChannels = 0;

  static void copy(char* target, std::size_t capacity, const std::string& text) {
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
  }
};

class NoteQueue {
 public:
  static constexpr std::size_t kCapacity = 16;

  // Non-real-time threads.
  bool push(const Note& note) {
    std::lock_guard<std::mutex> lock(writers_);
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head - tail >= kCapacity) return false;
    slots_[head % kCapacity] = note;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Audio thread: the oldest record, or null. release() hands it back.
  const Note* front() const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[tail % kCapacity];
  }
  void release() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  std::mutex writers_;
  Note slots_[kCapacity];
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

}  // namespace cathedrix_lv2
