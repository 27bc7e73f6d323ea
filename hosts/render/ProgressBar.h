// A one-line progress bar on standard error, drawn only when standard error
// is a terminal, redrawn at most a few times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace render {

class ProgressBar {
 public:
  // enabled: false draws nothing (quiet, or standard error is not a terminal).
  // totalFrames 0: the length is not known (a stream); the bar shows the
  // seconds done instead of a share.
  ProgressBar(bool enabled, std::uint64_t totalFrames, double sampleRate);
  ~ProgressBar();  // clears the bar

  void update(std::uint64_t framesDone);
  void clear();

  static bool standardErrorIsTerminal();

 private:
  void draw(std::uint64_t framesDone);

  bool enabled_;
  bool shown_ = false;
  std::uint64_t total_;
  double sampleRate_;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace render
