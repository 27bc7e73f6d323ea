// The plug-in's own worker thread, for hosts that give no worker
// (ecasound, ffmpeg, lv2apply): an LV2_Worker_Schedule whose jobs run, in
// order, on a thread of ours, so the plug-in's work() never runs on the
// audio thread.
//
// Threads: schedule() on the audio thread (wait-free: a copy into a fixed
// ring slot and a semaphore post; a full ring refuses the job); the thread
// calls the work function; scheduled() and waitUntilDone() on the audio
// thread; construction and destruction on the host's instantiate / cleanup
// thread (the destructor joins).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include <lv2/worker/worker.h>

namespace cathedrix_lv2 {

class OwnWorker {
 public:
  using Work = std::function<void(const void* data, std::uint32_t size)>;
  static constexpr std::size_t kMaxJob = 1040;  // one worker message of the plug-in's
  static constexpr std::size_t kSlots = 32;     // a power of two

  explicit OwnWorker(Work work);
  ~OwnWorker();
  OwnWorker(const OwnWorker&) = delete;
  OwnWorker& operator=(const OwnWorker&) = delete;

  // The feature's data, as a host's worker would give it.
  LV2_Worker_Schedule* schedule() { return &schedule_; }

  // Audio thread: how many jobs were scheduled so far.
  std::size_t scheduled() const { return written_.load(std::memory_order_acquire); }
  // Audio thread: waits until the first `count` jobs have run, at most
  // `timeout`; false when they have not. Allocates nothing and takes no
  // lock: the thread posts a semaphore after each job while someone waits.
  bool waitUntilDone(std::size_t count, std::chrono::milliseconds timeout);

 private:
  static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
  void loop();

  struct Slot {
    std::uint32_t size;
    unsigned char data[kMaxJob];
  };
  Work work_;
  LV2_Worker_Schedule schedule_{};
  Slot slots_[kSlots];
  std::atomic<std::size_t> written_{0}, read_{0};  // single producer, single consumer
  std::atomic<bool> stopping_{false};
  std::atomic<bool> waiting_{false};  // waitUntilDone() is waiting on done_
  sem_t ready_, done_;
  std::thread thread_;
};

}  // namespace cathedrix_lv2
