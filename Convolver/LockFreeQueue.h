// Bounded single-producer single-consumer ring, lock-free and allocation-free
// after construction.
#pragma once

#include <atomic>

namespace Convolver {

// One slot always stays empty to tell full from empty, so capacity-1
// elements fit. The producer publishes a slot before advancing writeIndex
// (release), the consumer reads it after loading writeIndex (acquire), and
// the other way round for readIndex. The queue owns its slots, not what the
// elements point to.
template <typename T>
class LocklessQueue {
 public:
  explicit LocklessQueue(int capacity) : slots(new T[capacity]()), writeIndex(0), readIndex(0), capacity(capacity) {}
  ~LocklessQueue() { delete[] slots; }
  LocklessQueue(const LocklessQueue&) = delete;
  LocklessQueue& operator=(const LocklessQueue&) = delete;

  // False when full. Producer thread only.
  bool enqueue(const T& element) {
    int w = writeIndex.load(std::memory_order_relaxed);
    int next = (w + 1) % capacity;
    if (next == readIndex.load(std::memory_order_acquire)) return false;
    slots[w] = element;
    writeIndex.store(next, std::memory_order_release);
    return true;
  }

  // False when empty. Consumer thread only.
  bool dequeue(T& element) {
    int r = readIndex.load(std::memory_order_relaxed);
    if (r == writeIndex.load(std::memory_order_acquire)) return false;
    element = slots[r];
    readIndex.store((r + 1) % capacity, std::memory_order_release);
    return true;
  }

  // A snapshot; exact only on the consumer thread (or with both sides idle).
  bool empty() const {
    return readIndex.load(std::memory_order_acquire) == writeIndex.load(std::memory_order_acquire);
  }

 private:
  T* slots;
  std::atomic<int> writeIndex;
  std::atomic<int> readIndex;
  int capacity;
};

}  // namespace Convolver
