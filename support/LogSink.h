// The one place every log line of the engine, the effect and the platform
// layer goes through.
//
// Lines keep their exact texts; only where they end up is switchable. Posting
// is wait-free and allocation-free, so the render thread may log: a line is
// formatted into a fixed buffer and put on a bounded multi-producer queue that
// a background thread drains to standard output / standard error (or to a sink
// installed by a host or a test). A full queue drops the line and counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace LogSink {

enum class Stream { Out, Err };

// Longest line kept; longer ones are cut (and end with "...").
constexpr std::size_t kMaxLineLength = 1000;

// Posts text exactly as given (include "\n" yourself). Any thread.
void write(Stream stream, const char* text);
void write(Stream stream, const char* text, std::size_t length);

// printf-style; the formatted text is posted as is. Any thread.
void printf(Stream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Builds one line with stream-like formatting and posts it, followed by a line
// end, when destroyed. Numbers format as a default std::ostream would (doubles
// as %g with six significant digits). Never allocates. Any thread.
//   LogSink::Line() << "IR::IR(): scaling filters by " << scale;
class Line {
 public:
  explicit Line(Stream stream = Stream::Out) : stream_(stream) {}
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
  void append(const char* text, std::size_t length);
  Stream stream_;
  std::size_t length_ = 0;
  char buffer_[kMaxLineLength + 2];
};

// Where drained text goes. Called on the drain thread (or in flush()), one
// posted piece at a time, in posting order. The default sink writes to
// stdout/stderr.
using SinkFunction = void (*)(Stream stream, const char* text, std::size_t length, void* context);
void setSink(SinkFunction sink, void* context);
void resetSink();

// Switches output off or on; lines posted while off are discarded. The
// environment variable CATHEDRIX_LOG=off switches it off at start-up, which
// is how a host keeps a plug-in's engine quiet.
void setEnabled(bool enabled);
bool isEnabled();

// Blocks until everything posted before the call has reached the sink.
// Not for the render thread.
void flush();

// Lines lost because the queue was full.
std::uint64_t droppedLines();

}  // namespace LogSink
