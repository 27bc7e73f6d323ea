/*
 * Gives the crash check a fault inside this object, or a thread parked in it.
 */
#include "tests/support/CrashFixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {

void crash_fixture_fault() {
  // Both volatiles keep the compiler from dropping the store or reasoning from the null value.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void crash_fixture_start_waiting() {
  std::thread([] {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
  }).detach();
}
}
