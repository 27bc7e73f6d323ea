/*
 * Checks the log sink from the outside: lines are posted in its different ways, flushed, and
 * compared with what a capturing callback received. The fixture routes delivery into a list of
 * stream and text pairs, which has no lock of its own, so each test flushes, and joins any writer
 * threads, before it reads or clears that list. Exact text, piece boundaries, length limits,
 * levels and concurrent posting are covered in turn. Level and sink are state shared by the whole
 * program, so every test starts from the fixture's settings.
 */
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Captured {
  std::vector<std::pair<LogSink::Stream, std::string>> pieces;
  // Joins the pieces of one stream in delivery order. This hides where one piece ends and the next
  // begins, so tests that care about the boundaries look at pieces itself.
  std::string all(LogSink::Stream stream) const {
    std::string text;
    for (auto& piece : pieces)
      if (piece.first == stream) text += piece.second;
    return text;
  }
};

// Copies exactly length characters, so the stored piece does not depend on the sink's buffer after
// the call returns.
void capture(LogSink::Stream stream, const char* text, std::size_t length, void* context) {
  static_cast<Captured*>(context)->pieces.emplace_back(stream, std::string(text, length));
}

class LogSinkTest : public ::testing::Test {
 protected:
  // The flush comes before the switch of sink, so that lines posted earlier cannot turn up in this
  // test's capture.
  void SetUp() override {
    LogSink::flush();
    LogSink::setSink(capture, &captured);
    LogSink::setEnabled(true);
  }
  // Flushing first delivers what is still queued while captured exists; the reset then removes the
  // sink's pointer to it before the fixture is destroyed.
  void TearDown() override {
    LogSink::flush();
    LogSink::resetSink();
  }
  Captured captured;
};

TEST_F(LogSinkTest, LinesFormatNumbersLikeADefaultStream) {
  LogSink::Line() << "IR::IR(): scaling filters by " << 0.70710677f;
  LogSink::Line() << "Frames/s = " << 48000u << " " << -3 << " " << 18446744073709551615ull;
  // Six significant digits, as a default stream prints: 1.0e7 has too many digits before the point
  // and becomes 1e+07, while 0.000123456789 stays in fixed notation and rounds to 0.000123457.
  LogSink::Line() << "big " << 1.0e7 << " small " << 0.000123456789 << " one " << 1.0;
  LogSink::flush();
  EXPECT_EQ(captured.all(LogSink::Stream::Out),
            "IR::IR(): scaling filters by 0.707107\n"
            "Frames/s = 48000 -3 18446744073709551615\n"
            "big 1e+07 small 0.000123457 one 1\n");
}

TEST_F(LogSinkTest, KeepsStreamsApartAndTextsVerbatim) {
  // write and printf carry their own newline; Line adds one at its end.
  LogSink::write(LogSink::Stream::Err, "State::pop() underrun, waiting on a thread\n");
  LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON OPEN: %s (%c%c%c%c)\n", "not found", 'w', 'h', 'a', 't');
  LogSink::Line(LogSink::Stream::Err) << "QUEUE WAS FULL";
  LogSink::flush();
  EXPECT_EQ(captured.all(LogSink::Stream::Err), "State::pop() underrun, waiting on a thread\nQUEUE WAS FULL\n");
  EXPECT_EQ(captured.all(LogSink::Stream::Out), "FilterLab: ERROR ON OPEN: not found (what)\n");
}

// Long lines (paths above all) arrive whole and in one piece, whichever way
// they are posted and wherever their length falls against the queue's slots.
TEST_F(LogSinkTest, DeliversLongLinesWholeInOnePiece) {
  std::vector<std::pair<LogSink::Stream, std::string>> expected;
  for (std::size_t length : {0u, 1u, 998u, 999u, 1000u, 1001u, 1999u, 2000u, 2001u, 4096u, 30011u}) {
    std::string text(length, 'a');
    // The repeating alphabet makes a lost or swapped stretch show up as a mismatch, unless it
    // shifts the text by a multiple of 26; a run of one letter would reveal only a wrong length.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    LogSink::Line() << text;
    expected.emplace_back(LogSink::Stream::Out, text + "\n");
    // The empty text is posted through Line alone, which must still deliver a piece holding just
    // the newline.
    if (length == 0) continue;
    LogSink::write(LogSink::Stream::Err, text.c_str());
    expected.emplace_back(LogSink::Stream::Err, text);
  }
  const std::string path = "/" + std::string(4000, 'p') + "/impulse response.wav";
  LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): loading " << path << " at " << 48000u << " Hz";
  expected.emplace_back(LogSink::Stream::Err, "Cathedrix::LoadIR(): loading " + path + " at 48000 Hz\n");
  LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON OPEN: %s (%c%c%c%c)\n", path.c_str(), 'w', 'h', 'a', 't');
  expected.emplace_back(LogSink::Stream::Out, "FilterLab: ERROR ON OPEN: " + path + " (what)\n");
  LogSink::flush();
  // Comparing the whole list checks the order across both streams and that no line was split or
  // merged, which the joined text would not show.
  EXPECT_EQ(captured.pieces, expected);
}

TEST_F(LogSinkTest, CutsLinesBeyondTheLongestKeptAndStillEndsThem) {
  for (std::size_t extra : {0u, 1u, 3u, 4u, 5u, 100000u}) {
    captured.pieces.clear();
    // With its newline the line is kMaxLineLength + extra long: extra 0 fits exactly and must
    // arrive untouched, extra 1 is the first that has to be cut.
    const std::string text(LogSink::kMaxLineLength - 1 + extra, 'x');
    LogSink::Line() << text;
    LogSink::write(LogSink::Stream::Out, (text + "\n").c_str());
    LogSink::flush();
    ASSERT_EQ(captured.pieces.size(), 2u) << extra;
    for (const auto& piece : captured.pieces) {
      if (extra == 0) {
        EXPECT_EQ(piece.second, text + "\n");
      } else {
        ASSERT_EQ(piece.second.size(), LogSink::kMaxLineLength) << extra;
        // The ending counts towards the limit, so a cut line keeps kMaxLineLength - 4 characters
        // of its text.
        EXPECT_EQ(piece.second.substr(piece.second.size() - 4), "...\n") << extra;
      }
    }
  }
}

TEST_F(LogSinkTest, DiscardsLinesWhileDisabled) {
  LogSink::setEnabled(false);
  LogSink::Line() << "hidden";
  // There is no flush before logging is enabled again, so the hidden line may still be undelivered
  // here. It has to be rejected by the setting in force when it was posted.
  LogSink::setEnabled(true);
  LogSink::Line() << "shown";
  LogSink::flush();
  EXPECT_EQ(captured.all(LogSink::Stream::Out), "shown\n");
}

// Warnings (standard error, or a line beginning "WARNING") pass from the
// warning level on; trace lines only at the debug level.
TEST_F(LogSinkTest, EachLevelPassesItsLinesAndThoseAboveIt) {
  struct Case {
    LogSink::Level level;
    const char* out;  // what reaches standard output / standard error
    const char* err;
  };
  const Case cases[] = {
      {LogSink::Level::Off, "", ""},
      {LogSink::Level::Warning, "WARNING: IR::IR(): loud\n", "err trace\nWARNING on err\n"},
      {LogSink::Level::Debug, "Cathedrix::Initialize(): done\nWARNING: IR::IR(): loud\n1 of WARNING\n",
       "err trace\nWARNING on err\n"},
  };
  for (const Case& c : cases) {
    captured.pieces.clear();
    LogSink::setLevel(c.level);
    EXPECT_EQ(LogSink::level(), c.level);
    LogSink::Line() << "Cathedrix::Initialize(): done";
    LogSink::Line() << "WARNING: IR::IR(): " << "loud";
    // Contains the word but does not begin with it, so the warning level must drop this line while
    // the debug level keeps it.
    LogSink::printf(LogSink::Stream::Out, "%d of WARNING\n", 1);
    LogSink::write(LogSink::Stream::Err, "err trace\n");
    LogSink::Line(LogSink::Stream::Err) << "WARNING on err";
    LogSink::flush();
    EXPECT_EQ(captured.all(LogSink::Stream::Out), c.out) << static_cast<int>(c.level);
    EXPECT_EQ(captured.all(LogSink::Stream::Err), c.err) << static_cast<int>(c.level);
  }
  // A warning longer than one slot is judged by its beginning, and whole.
  captured.pieces.clear();
  LogSink::setLevel(LogSink::Level::Warning);
  const std::string longWarning = "WARNING " + std::string(3 * LogSink::kPieceLength, 'w');
  LogSink::Line() << longWarning;
  // Just as long but no warning: none of its later parts may slip through either.
  LogSink::Line() << std::string(3 * LogSink::kPieceLength, 't');
  LogSink::flush();
  EXPECT_EQ(captured.all(LogSink::Stream::Out), longWarning + "\n");
  // Enabling selects the debug level even when a narrower level was set before.
  LogSink::setEnabled(true);
  EXPECT_EQ(LogSink::level(), LogSink::Level::Debug);
}

TEST_F(LogSinkTest, DeliversEveryLineOfConcurrentWritersInTheirOwnOrder) {
  constexpr int kThreads = 4, kLines = 200;  // within the queue's capacity
  // The drop counter runs on across tests, so only its growth from here is compared.
  const std::uint64_t droppedBefore = LogSink::droppedLines();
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
    // Expects consecutive numbers from each thread, so a dropped line fails here even though the
    // sum at the end would allow for it. Threads may interleave freely.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    ++lines;
  }
  EXPECT_EQ(lines + (LogSink::droppedLines() - droppedBefore), std::size_t(kThreads * kLines));
}

// Long lines from several threads at once, more than the queue holds: every
// line that arrives is whole, each thread's in its order, and every other
// line is counted as dropped.
TEST_F(LogSinkTest, LongLinesOfConcurrentWritersArriveWholeOrCountAsDropped) {
  constexpr int kThreads = 4, kLines = 300;
  const std::uint64_t droppedBefore = LogSink::droppedLines();
  // Length and letter follow from t and i, so the reader can rebuild the expected line from its
  // prefix alone. Lengths cycle through 1500, 2200, 2900 and 3600; for t = 1, i = 2 the body is
  // 3600 times 'b'.
  auto body = [](int t, int i) { return std::string(1500 + 700 * ((t + i) % 4), static_cast<char>('a' + t)); };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &body] {
      for (int i = 0; i < kLines; ++i) LogSink::Line() << t << ":" << i << ":" << body(t, i);
    });
  for (auto& writer : writers) writer.join();
  LogSink::flush();
  std::vector<int> last(kThreads, -1);
  std::size_t lines = 0;
  for (auto& piece : captured.pieces) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(piece.second.c_str(), "%d:%d:", &t, &i), 2);
    // Stops the test before a garbled prefix could index outside last.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(piece.second, std::to_string(t) + ":" + std::to_string(i) + ":" + body(t, i) + "\n");
    EXPECT_GT(i, last[t]) << "thread " << t;
    last[t] = i;
    ++lines;
  }
  // Without this, a sink that dropped all 1200 lines and counted them would pass.
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(lines + (LogSink::droppedLines() - droppedBefore), std::size_t(kThreads * kLines));
}

}  // namespace
