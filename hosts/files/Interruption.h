// How a run ends when the user interrupts it (SIGINT, SIGTERM, SIGHUP).
//
// The signal handler only raises a flag; the job looks at it between slices
// and between steps, and unwinds with Interrupted (exit status 130), so that
// every temporary file goes. A wait that may block for good (opening a FIFO
// that nobody writes to, reading from a pipe that stalls) cannot look at the
// flag: it is marked with a BlockingWait, and a signal that arrives during
// one ends the process from the handler at once, the same way.
#pragma once

#include <atomic>
#include <stdexcept>

namespace render {

// Set by the signal handler (any thread may read it).
extern std::atomic<bool> interruptRequested;

// Thrown when the user interrupted the run (exit status 130).
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// Throws Interrupted when the flag is up. Main thread.
void throwIfInterrupted();

// Marks a blocking system call on the main thread; see the file comment.
class BlockingWait {
 public:
  BlockingWait();  // throws Interrupted when the flag is already up
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

  // True while a BlockingWait lives. Async-signal-safe.
  static bool inProgress();
};

// The line an interrupted run ends with, and its exit status.
constexpr const char* kInterruptedMessage = "cathedrix-render: interrupted; nothing was written\n";
constexpr int kExitInterrupted = 130;

}  // namespace render
