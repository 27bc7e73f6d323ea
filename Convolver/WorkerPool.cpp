/*
 * Pool threads and callers of runHere take workers from one deadline-ordered list and drain their
 * item queues. A worker goes from Idle through Posted to Running and back; the mutex guards these
 * changes and the list, while the draining itself runs unlocked. Whoever sets Running is the
 * queue's only consumer until it sets Idle again, which the single-consumer queue depends on.
 */
#include "Convolver/WorkerPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

#include "Convolver/ConvolverKernel.h"

namespace Convolver {

namespace {
std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the processors this process may use: pinned to 4 of 16, it gives 4. The fallback may
// report 0 when the number is unknown, hence the floor of 1.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}
}  // namespace

WorkerPool::WorkerPool(unsigned count) {
  // Room for every worker a process has, so that posting never allocates.
  posted.reserve(1024);
  threads.reserve(count);
  // The threads start inside the constructor; run() may use the other members at once because
  // threads is declared last.
  for (unsigned i = 0; i < std::max(count, 1u); ++i) threads.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so that a thread between its check of stopping and its wait cannot miss
    // the notification.
    stopping = true;
  }
  available.notify_all();
  for (std::thread& thread : threads) thread.join();
}

std::shared_ptr<WorkerPool> WorkerPool::shared() {
  // Never destroyed, so that holders released at exit still find them.
  static std::mutex* mutex = new std::mutex();
  static std::weak_ptr<WorkerPool>* current = new std::weak_ptr<WorkerPool>();
  std::lock_guard<std::mutex> lock(*mutex);
  std::shared_ptr<WorkerPool> pool = current->lock();
  if (!pool) {
    pool = std::make_shared<WorkerPool>(std::max(processors(), 2u) - 1);
    *current = pool;
  }
  return pool;
}

void WorkerPool::insert(State::Worker& worker, std::int64_t deadline) {
  // Equal deadlines keep their posting order: a new 20 goes behind 10, 20, 20.
  auto at = std::upper_bound(posted.begin(), posted.end(), deadline,
                             [](std::int64_t d, const Posted& p) { return d < p.deadline; });
  posted.insert(at, Posted{&worker, deadline});
  worker.poolStatus = State::Worker::PoolStatus::Posted;
}

void WorkerPool::remove(State::Worker& worker) {
  // Leaves poolStatus alone; the caller sets it under the same lock.
  posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const Posted& p) { return p.worker == &worker; }),
               posted.end());
}

void WorkerPool::post(State::Worker& worker, std::int64_t slackNanoseconds) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A running worker is looked at again by its pool thread before it lets
    // go of it, and a posted one is already in line.
    if (worker.poolStatus != State::Worker::PoolStatus::Idle) return;
    insert(worker, nowNanoseconds() + slackNanoseconds);
    // With no thread idle, no wake-up is needed: a busy one checks the list again before it waits.
    wake = idle > 0;
  }
  if (wake) available.notify_one();
}

bool WorkerPool::runHere(State::Worker& worker, Kernel& kernel) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (worker.poolStatus != State::Worker::PoolStatus::Posted) return false;
    remove(worker);
    worker.poolStatus = State::Worker::PoolStatus::Running;
  }
  drain(worker, kernel);
  {
    std::lock_guard<std::mutex> lock(mutex);
    worker.poolStatus = State::Worker::PoolStatus::Idle;
    if (!worker.queue.empty()) insert(worker, nowNanoseconds());
  }
  finished.notify_all();
  return true;
}

void WorkerPool::detach(State::Worker& worker) {
  std::unique_lock<std::mutex> lock(mutex);
  if (worker.poolStatus == State::Worker::PoolStatus::Posted) {
    remove(worker);
    worker.poolStatus = State::Worker::PoolStatus::Idle;
  }
  finished.wait(lock, [&] { return worker.poolStatus != State::Worker::PoolStatus::Running; });
}

void WorkerPool::drain(State::Worker& worker, Kernel& kernel) {
  WorkItem* item = nullptr;
  while (worker.queue.dequeue(item)) worker.state.runItem(worker, item, kernel);
}

void WorkerPool::run() {
  // As a state's own worker: the batch policy never preempts the render
  // thread on waking (see State::workThreadLoop).
  int policy = SCHED_OTHER;
  sched_param parameters{};
  if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 && policy == SCHED_OTHER) {
    parameters.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
  }
  Kernel kernel;
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    if (posted.empty()) {
      ++idle;
      // A wake-up may be spurious or another thread may have taken the worker, so the loop tests
      // both conditions again.
      available.wait(lock);
      --idle;
      continue;
    }
    State::Worker& worker = *posted.front().worker;
    posted.erase(posted.begin());
    worker.poolStatus = State::Worker::PoolStatus::Running;
    lock.unlock();
    drain(worker, kernel);
    lock.lock();
    // Status and queue are checked under one lock: an item whose post() found Running is seen
    // here, and a later post() finds Idle and inserts the worker itself.
    worker.poolStatus = State::Worker::PoolStatus::Idle;
    // Items queued while it ran: in line again, now due.
    if (!worker.queue.empty()) insert(worker, nowNanoseconds());
    finished.notify_all();
  }
}

}  // namespace Convolver
