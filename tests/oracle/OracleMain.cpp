// Test main of the oracle suites: the engine's log lines are dropped, so a
// failing case's message is not buried under statistics and set-up print-outs.
#include <gtest/gtest.h>

#include "support/LogSink.h"

namespace {
void discardLine(LogSink::Stream, const char*, std::size_t, void*) {}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  LogSink::setSink(discardLine, nullptr);
  const int result = RUN_ALL_TESTS();
  LogSink::flush();
  LogSink::resetSink();
  return result;
}
