// Posting a line never allocates, however long it is: the render thread may
// log. (The drain thread joins long lines with memory of its own.)
#include "tests/support/AllocationTrap.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LogSink.h"

namespace {

void discard(LogSink::Stream, const char*, std::size_t, void*) {}

TEST(LogSinkAllocation, PostingLongLinesAllocatesNothing) {
  if (!ALLOCATION_TRAP_AVAILABLE) GTEST_SKIP() << "sanitizers bring their own allocator";
  LogSink::setEnabled(true);
  LogSink::setSink(discard, nullptr);
  LogSink::Line() << "warm";  // starts the drain thread
  LogSink::flush();
  const std::string path = "/" + std::string(5000, 'p') + "/end.wav";
  {
    allocation_trap::Scope trap;
    for (int i = 0; i < 10; ++i) {
      LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): loading " << path.c_str() << " " << i << " "
                                          << 0.5;
      LogSink::write(LogSink::Stream::Out, path.c_str(), path.size());
    }
    EXPECT_EQ(trap.count(), 0u);
  }
  LogSink::flush();
  LogSink::resetSink();
}

}  // namespace
