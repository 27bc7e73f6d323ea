#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Captured {
  std::vector<std::pair<LogSink::Stream, std::string>> pieces;
  std::string all(LogSink::Stream stream) const {
    std::string text;
    for (auto& piece : pieces)
      if (piece.first == stream) text += piece.second;
    return text;
  }
};

void capture(LogSink::Stream stream, const char* text, std::size_t length, void* context) {
  static_cast<Captured*>(context)->pieces.emplace_back(stream, std::string(text, length));
}

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogSink::flush();
    LogSink::setSink(capture, &captured);
    LogSink::setEnabled(true);
  }
  void TearDown() override {
    LogSink::flush();
    LogSink::resetSink();
  }
  Captured captured;
};

TEST_F(LogSinkTest, LinesFormatNumbersLikeADefaultStream) {
  LogSink::Line() << "IR::IR(): scaling filters by " << 0.70710677f;
  LogSink::Line() << "Frames/s = " << 48000u << " " << -3 << " " << 18446744073709551615ull;
  LogSink::Line() << "big " << 1.0e7 << " small " << 0.000123456789 << " one " << 1.0;
  LogSink::flush();
  EXPECT_EQ(captured.all(LogSink::Stream::Out),
            "IR::IR(): scaling filters by 0.707107\n"
            "Frames/s = 48000 -3 18446744073709551615\n"
            "big 1e+07 small 0.000123457 one 1\n");
}

TEST_F(LogSinkTest, KeepsStreamsApartAndTextsVerbatim) {
  LogSink::write(LogSink::Stream::Err, "State::pop() underrun, waiting on a thread\n");
  LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON OPEN: %s (%c%c%c%c)\n", "not found", 'w', 'h', 'a', 't');
  LogSink::Line(LogSink::Stream::Err) << "QUEUE WAS FULL";
  LogSink::flush();
  EXPECT_EQ(captured.all(LogSink::Stream::Err), "State::pop() underrun, waiting on a thread\nQUEUE WAS FULL\n");
  EXPECT_EQ(captured.all(LogSink::Stream::Out), "FilterLab: ERROR ON OPEN: not found (what)\n");
}

TEST_F(LogSinkTest, CutsOverlongLinesAndStillEndsThem) {
  LogSink::Line() << std::string(3 * LogSink::kMaxLineLength, 'x');
  LogSink::flush();
  std::string text = captured.all(LogSink::Stream::Out);
  ASSERT_EQ(text.size(), LogSink::kMaxLineLength);
  EXPECT_EQ(text.substr(text.size() - 4), "...\n");
}

TEST_F(LogSinkTest, DiscardsLinesWhileDisabled) {
  LogSink::setEnabled(false);
  LogSink::Line() << "hidden";
  LogSink::setEnabled(true);
  LogSink::Line() << "shown";
  LogSink::flush();
  EXPECT_EQ(captured.all(LogSink::Stream::Out), "shown\n");
}

TEST_F(LogSinkTest, DeliversEveryLineOfConcurrentWritersInTheirOwnOrder) {
  constexpr int kThreads = 4, kLines = 200;  // within the queue's capacity
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogSink::Line() << t << ":" << i;
    });
  for (auto& writer : writers) writer.join();
  LogSink::flush();
  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  for (auto& piece : captured.pieces) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(piece.second.c_str(), "%d:%d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    ++lines;
  }
  EXPECT_EQ(lines + LogSink::droppedLines(), std::size_t(kThreads * kLines));
}

}  // namespace
