#include "hosts/files/Interruption.h"

namespace render {

std::atomic<bool> interruptRequested{false};

namespace {
// A plain counter: only the main thread changes it; the handler reads it.
std::atomic<int> blockingWaits{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
}  // namespace

void throwIfInterrupted() {
  if (interruptRequested.load()) throw Interrupted();
}

BlockingWait::BlockingWait() {
  blockingWaits.fetch_add(1);
  // A signal that came just before the mark was only noted.
  if (interruptRequested.load()) {
    blockingWaits.fetch_sub(1);
    throw Interrupted();
  }
}

BlockingWait::~BlockingWait() {
  blockingWaits.fetch_sub(1);
}

bool BlockingWait::inProgress() {
  return blockingWaits.load() > 0;
}

}  // namespace render
