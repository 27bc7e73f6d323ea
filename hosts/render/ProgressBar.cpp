/*
 * Draws progress over a single terminal line by starting each redraw with a carriage return.
 * update limits the rate and passes on to draw; shown_ records whether a line is standing, which
 * clear needs in order to erase it.
 */
#include "hosts/render/ProgressBar.h"

#include <unistd.h>

#include <cstdio>

namespace render {

ProgressBar::ProgressBar(bool enabled, std::uint64_t totalFrames, double sampleRate)
    : enabled_(enabled), total_(totalFrames), sampleRate_(sampleRate) {}

ProgressBar::~ProgressBar() {
  clear();
}

bool ProgressBar::standardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void ProgressBar::update(std::uint64_t framesDone) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw and one that reaches the total skip the 100 ms limit, so a finished bar shows
  // 100%.
  if (shown_ && now - lastDraw_ < std::chrono::milliseconds(100) && (total_ == 0 || framesDone < total_)) return;
  lastDraw_ = now;
  draw(framesDone);
}

void ProgressBar::draw(std::uint64_t framesDone) {
  if (total_ == 0) {
    std::fprintf(stderr, "\rrendering %.1f s", static_cast<double>(framesDone) / sampleRate_);
    std::fflush(stderr);
    shown_ = true;
    return;
  }
  constexpr int kWidth = 40;
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(framesDone) / static_cast<double>(total_);
  // Adding 0.5 rounds to nearest: two thirds done gives 27 of 40 marks and 67%.
  const int filled = static_cast<int>(fraction * kWidth + 0.5);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\rrendering [%s] %3d%%", bar, static_cast<int>(fraction * 100.0 + 0.5));
  std::fflush(stderr);
  shown_ = true;
}

void ProgressBar::clear() {
  // With nothing drawn, no escape codes reach standard error, and a second call does nothing.
  if (!shown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace render
