// Collects what the log sink delivers while a test runs, and can react to a
// line as soon as it is delivered (to cancel a measurement mid-run).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "support/LogSink.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    LogSink::flush();
    LogSink::setEnabled(true);
    LogSink::setSink(&LogCapture::deliver, this);
  }
  ~LogCapture() {
    LogSink::flush();
    LogSink::resetSink();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything delivered so far, after waiting for what was posted.
  std::string text() {
    LogSink::flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool contains(const std::string& piece) { return text().find(piece) != std::string::npos; }
  std::size_t count(const std::string& piece) {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) ++n;
    return n;
  }
  // Called on the sink's thread with every piece delivered from now on.
  void onDelivery(std::function<void(const std::string&)> watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    watcher_ = std::move(watcher);
  }

 private:
  static void deliver(LogSink::Stream, const char* text, std::size_t length, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_.append(text, length);
    if (self->watcher_) self->watcher_(std::string(text, length));
  }

  std::mutex mutex_;
  std::string text_;
  std::function<void(const std::string&)> watcher_;
};

}  // namespace testsupport
