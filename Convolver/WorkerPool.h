// One set of worker threads shared by every channel state of a process that
// asks for it, instead of a thread per state: about one thread per core,
// whatever the number of instances, and the state whose work is due first
// served first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Convolver/ConvolverState.h"

namespace Convolver {

// A state's Worker is posted when it was given items; one pool thread at a
// time takes it and does its items in order (so its accumulators still have
// a single writer), then posts it again if more came meanwhile. Posted
// workers wait in the order of their deadline: the frame time at which the
// product of their first item is due, from when it was posted.
class WorkerPool {
 public:
  // threads > 0. Made by any thread but the render thread (it starts them).
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool: one thread fewer than the processors this process
  // may run on (at least one), so that a render thread keeps a core. It
  // lives while someone holds it: made by the first call while there is
  // none, its threads joined when the last holder lets go (so that a
  // plug-in library unloaded leaves no thread in its code). Any thread but
  // the render thread, also for letting go.
  static std::shared_ptr<WorkerPool> shared();

  // Render thread, after worker was given items: has a pool thread take it.
  // slackNanoseconds: how long from now until its first item's product is
  // due. Allocates nothing.
  void post(State::Worker& worker, std::int64_t slackNanoseconds);
  // Render thread, waiting for worker's items: does them on the calling
  // thread with kernel if no pool thread has taken the worker yet. True
  // when it did.
  bool runHere(State::Worker& worker, Kernel& kernel);
  // Before worker goes away (the thread destroying its state): takes it out
  // of the queue and waits until no pool thread runs it.
  void detach(State::Worker& worker);

  unsigned threadCount() const { return unsigned(threads.size()); }

 private:
  struct Posted {
    State::Worker* worker;
    std::int64_t deadline;  // steady clock, nanoseconds
  };
  void run();
  void insert(State::Worker& worker, std::int64_t deadline);
  void remove(State::Worker& worker);
  // Does the worker's queued items (no lock held).
  static void drain(State::Worker& worker, Kernel& kernel);

  std::mutex mutex;
  std::condition_variable available;  // posted workers or stopping
  std::condition_variable finished;   // a worker stopped running
  std::vector<Posted> posted;         // by deadline, earliest first
  unsigned idle = 0;                  // threads waiting on available
  bool stopping = false;
  std::vector<std::thread> threads;
};

}  // namespace Convolver
