/*
 * Runs queued jobs one at a time on a single thread, fed through a ring of slots. written_ and
 * read_ count jobs since construction and are masked only to pick a slot, so waitUntilDone() can
 * compare read_ with a count taken from written_. ready_ wakes the thread for a job or for
 * stopping; done_ wakes the waiter.
 */
#include "hosts/lv2/OwnWorker.h"

#include <time.h>

#include <cerrno>
#include <cstring>

namespace cathedrix_lv2 {

OwnWorker::OwnWorker(Work work) : work_(std::move(work)) {
  sem_init(&ready_, 0, 0);
  sem_init(&done_, 0, 0);
  schedule_.handle = this;
  schedule_.schedule_work = &OwnWorker::scheduleWork;
  // Started last, because loop() uses the semaphores at once.
  thread_ = std::thread([this] { loop(); });
}

OwnWorker::~OwnWorker() {
  stopping_.store(true, std::memory_order_release);
  // Wakes a thread that has no job; without it join() would never return.
  sem_post(&ready_);
  thread_.join();
  sem_destroy(&ready_);
  sem_destroy(&done_);
}

LV2_Worker_Status OwnWorker::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<OwnWorker*>(handle);
  if (size > kMaxJob) return LV2_WORKER_ERR_NO_SPACE;
  const std::size_t written = self->written_.load(std::memory_order_relaxed);
  // read_ moves on only after a job has run, so the slot in use counts as taken: 40 written and 8
  // read leaves 32, and the job is refused.
  if (written - self->read_.load(std::memory_order_acquire) >= kSlots) return LV2_WORKER_ERR_NO_SPACE;
  Slot& slot = self->slots_[written & (kSlots - 1)];
  slot.size = size;
  std::memcpy(slot.data, data, size);
  self->written_.store(written + 1, std::memory_order_release);
  sem_post(&self->ready_);
  return LV2_WORKER_SUCCESS;
}

void OwnWorker::loop() {
  for (;;) {
    while (sem_wait(&ready_) != 0 && errno == EINTR) {
    }
    // Jobs left at cleanup are dropped: nobody is listening any more.
    if (stopping_.load(std::memory_order_acquire)) return;
    const std::size_t read = read_.load(std::memory_order_relaxed);
    if (read == written_.load(std::memory_order_acquire)) continue;
    const Slot& slot = slots_[read & (kSlots - 1)];
    work_(slot.data, slot.size);
    // Sequentially consistent with waitUntilDone(): either it sees the job
    // done, or this sees it waiting and wakes it.
    read_.store(read + 1);
    if (waiting_.load()) sem_post(&done_);
  }
}

bool OwnWorker::waitUntilDone(std::size_t count, std::chrono::milliseconds timeout) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The nanoseconds may pass one second and carry: 1500 ms from .7 s gives 1200000000, so 2 s are
  // added and 200000000 ns stay.
  const long long nanoseconds = deadline.tv_nsec + static_cast<long long>(timeout.count() % 1000) * 1000000;
  deadline.tv_sec += static_cast<time_t>(timeout.count() / 1000 + nanoseconds / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  waiting_.store(true);
  bool done = read_.load() >= count;
  while (!done) {
    const bool timedOut = sem_clockwait(&done_, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT;
    // Read again even after a timeout, so a job that finished at the last moment counts.
    done = read_.load() >= count;
    if (timedOut) break;
  }
  waiting_.store(false);
  // Wake-ups of jobs after the one waited for are not kept for the next wait.
  while (sem_trywait(&done_) == 0) {
  }
  return done;
}

}  // namespace cathedrix_lv2
