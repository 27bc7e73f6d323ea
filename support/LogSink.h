// The one place every log line of the engine, the effect and the platform
// layer goes through.
//
// Lines keep their exact texts; only where they end up is switchable. Posting
// is wait-free and allocation-free, so the render thread may log: text is
// copied into the fixed-size slots of a bounded multi-producer queue that a
// background thread drains to standard output / standard error (or to a sink
// installed by a host or a test). A line longer than one slot is posted as
// several pieces, which the drain thread joins (with memory of its own) and
// delivers as one. A full queue drops the line and counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace LogSink {

enum class Stream { Out, Err };

// Longest line kept, its line end included; longer ones are cut to this
// length and end with "...\n". Far beyond any path, small against the queue.
constexpr std::size_t kMaxLineLength = 65536;

// Text of one queue slot; longer lines take several.
constexpr std::size_t kPieceLength = 1000;

// Posts text exactly as given (include "\n" yourself). Any thread.
void write(Stream stream, const char* text);
void write(Stream stream, const char* text, std::size_t length);

// printf-style; the formatted text is posted as is. Any thread; a text longer
// than kPieceLength is formatted a second time into memory from the heap, so
// the render thread keeps to short texts here (Line and write never
// allocate).
void printf(Stream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Builds one line with stream-like formatting and posts it, followed by a line
// end, when destroyed. Numbers format as a default std::ostream would (doubles
// as %g with six significant digits). Never allocates: text beyond one slot is
// posted as the line grows. Any thread.
//   LogSink::Line() << "IR::IR(): scaling filters by " << scale;
class Line {
 public:
  explicit Line(Stream stream = Stream::Out) : Line(stream, true) {}
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& operator<<(const char* text);
  Line& operator<<(const std::string& text);
  Line& operator<<(char c);
  Line& operator<<(bool value);
  Line& operator<<(int value);
  Line& operator<<(unsigned value);
  Line& operator<<(long value);
  Line& operator<<(unsigned long value);
  Line& operator<<(long long value);
  Line& operator<<(unsigned long long value);
  Line& operator<<(double value);
  Line& operator<<(float value) { return *this << static_cast<double>(value); }
  Line& operator<<(const void* pointer);

 private:
  friend void write(Stream, const char*, std::size_t);
  Line(Stream stream, bool lineEnd) : stream_(stream), lineEnd_(lineEnd) {}
  void append(const char* text, std::size_t length);
  void take(const char* text, std::size_t length);
  void spill(bool last);

  enum class State : unsigned char { Posting, Off, Lost };
  Stream stream_;
  bool lineEnd_;                 // ends with "\n" (Line) or as given (write)
  bool cut_ = false;             // text beyond kMaxLineLength arrived
  State state_ = State::Posting; // Off: logging was off; Lost: a piece found the queue full
  std::uint64_t message_ = 0;    // once spilled: the id its pieces carry
  std::uint32_t pieces_ = 0;     // pieces posted so far
  std::size_t total_ = 0;        // characters taken so far
  std::size_t length_ = 0;       // of those, in buffer_
  // The last few characters a line may hold are kept back until it ends, so
  // that a line cut after them can still end in "...\n" within
  // kMaxLineLength.
  std::size_t heldLength_ = 0;
  char held_[4];
  char buffer_[kPieceLength];
};

// Where drained text goes. Called on the drain thread (or in flush()) with
// one whole posted text at a time (a line, or what one write or printf
// posted, joined when it took several slots), in posting order (a text
// spread over several slots counts from its last one). The default sink
// writes to stdout/stderr.
using SinkFunction = void (*)(Stream stream, const char* text, std::size_t length, void* context);
void setSink(SinkFunction sink, void* context);
void resetSink();

// Which lines go out. Warnings are the lines posted to Stream::Err and those
// that begin with "WARNING"; every other line is a trace of the engine's and
// the effect's work, which programs show only when asked (-v). Lines below the
// level are discarded when posted.
enum class Level { Off, Warning, Debug };

// The level at start-up comes from the environment variable CATHEDRIX_LOG:
// "off" (or 0, no, quiet), "warning" (the default when it is unset or
// unknown), "debug" (or on, 1, yes, verbose, all). Each copy of the sink in a
// process (a program's, its plug-in's) reads it when first used, so a
// program's -v sets the variable before it loads the effect. Any thread.
void setLevel(Level level);
Level level();

// The level a text belongs to, as the filter sees it; for sinks that pass
// the level on (a host's log). Any thread.
Level levelOf(Stream stream, const char* text, std::size_t length);

// setEnabled(true) shows every line (Debug), setEnabled(false) none (Off);
// isEnabled() tells whether every line is shown.
void setEnabled(bool enabled);
bool isEnabled();

// Blocks until everything posted before the call has reached the sink.
// Not for the render thread.
void flush();

// Lines lost because the queue was full.
std::uint64_t droppedLines();

}  // namespace LogSink
