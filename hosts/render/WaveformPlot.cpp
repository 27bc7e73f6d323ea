/*
 * Condenses streamed audio into the lowest and highest sample per stretch of frames, then draws
 * those ranges as waveform panels in a PNG. WaveformEnvelope::add() first has makeRoomFor() widen
 * the stretches until the new frames fit, then updates them; range() and peak() read them back.
 * writeWaveformPlot() sets up the cairo surface and calls drawPanel() for each panel with the same
 * time axis, so equal times line up. The envelopes must be filled before that, since the panels
 * only point to them.
 */
#include "hosts/render/WaveformPlot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "hosts/render/RenderOptions.h"

namespace render {

// An empty stretch holds +infinity as its low and -infinity as its high, so the first sample
// replaces both and low > high means no sample. A width of 1100 gives 4400 stretches; the factor 4
// also keeps the number even, which merging in pairs needs.
WaveformEnvelope::WaveformEnvelope(unsigned channels, unsigned columns)
    : stretches_(4 * std::max(1u, columns)),
      low_(channels, std::vector<float>(stretches_, std::numeric_limits<float>::infinity())),
      high_(channels, std::vector<float>(stretches_, -std::numeric_limits<float>::infinity())) {}

void WaveformEnvelope::makeRoomFor(std::uint64_t frame) {
  // With 4400 stretches of one frame, frame 10000 doubles the length twice: 10000 / 2 = 5000 is
  // still too far, 10000 / 4 = 2500 fits.
  while (frame / stretchFrames_ >= stretches_) {
    for (std::size_t c = 0; c < low_.size(); ++c) {
      std::vector<float>& low = low_[c];
      std::vector<float>& high = high_[c];
      // Merging in place works because entries 2k and 2k + 1 are read before any write reaches
      // them.
      for (unsigned k = 0; k < stretches_ / 2; ++k) {
        low[k] = std::min(low[2 * k], low[2 * k + 1]);
        high[k] = std::max(high[2 * k], high[2 * k + 1]);
      }
      // The upper half has been merged into the lower one, so it is marked empty again for the
      // audio to come.
      std::fill(low.begin() + stretches_ / 2, low.end(), std::numeric_limits<float>::infinity());
      std::fill(high.begin() + stretches_ / 2, high.end(), -std::numeric_limits<float>::infinity());
    }
    stretchFrames_ *= 2;
  }
}

void WaveformEnvelope::add(const std::vector<float*>& channels, std::uint64_t start, std::size_t count) {
  // A vector of float* does not convert to one of const float*, so the pointers are copied; the
  // samples are not.
  add(std::vector<const float*>(channels.begin(), channels.end()), start, count);
}

void WaveformEnvelope::add(const std::vector<const float*>& channels, std::uint64_t start, std::size_t count) {
  // With no frames, start + count - 1 below would wrap around at start 0 and the widening would
  // run far too long.
  if (count == 0) return;
  makeRoomFor(start + count - 1);
  const std::size_t channelCount = std::min(channels.size(), low_.size());
  for (std::size_t c = 0; c < channelCount; ++c) {
    float* low = low_[c].data();
    float* high = high_[c].data();
    for (std::size_t i = 0; i < count; ++i) {
      // Below stretches_, because makeRoomFor() has already made the last frame of this slice fit.
      const auto stretch = static_cast<std::size_t>((start + i) / stretchFrames_);
      const float value = channels[c][i];
      // A single infinity would make peak() infinite and shrink the whole trace to a flat line.
      if (!std::isfinite(value)) continue;
      low[stretch] = std::min(low[stretch], value);
      high[stretch] = std::max(high[stretch], value);
    }
  }
}

bool WaveformEnvelope::range(unsigned channel, std::uint64_t first, std::uint64_t last, float& low,
                             float& high) const {
  low = std::numeric_limits<float>::infinity();
  high = -std::numeric_limits<float>::infinity();
  if (last <= first) return false;
  const std::uint64_t from = first / stretchFrames_;
  // last is exclusive, hence last - 1. The result is rounded outward to whole stretches: at 4
  // frames each, [9, 13) reads stretches 2 and 3, frames 8 to 15. Past the last stretch the loop
  // does not run, and the result is false.
  const std::uint64_t to = std::min<std::uint64_t>((last - 1) / stretchFrames_, stretches_ - 1);
  for (std::uint64_t k = from; k <= to; ++k) {
    low = std::min(low, low_[channel][k]);
    high = std::max(high, high_[channel][k]);
  }
  return low <= high;
}

float WaveformEnvelope::peak() const {
  float peak = 0.0f;
  for (std::size_t c = 0; c < low_.size(); ++c)
    for (unsigned k = 0; k < stretches_; ++k)
      if (low_[c][k] <= high_[c][k]) peak = std::max({peak, std::fabs(low_[c][k]), std::fabs(high_[c][k])});
  return peak;
}

namespace {

// Heights in pixels. A 260-pixel panel keeps 260 - 26 - 30 = 204 for the waveform box.
constexpr double kHeadingHeight = 40.0;
constexpr double kTitleHeight = 26.0;
constexpr double kAxisHeight = 30.0;

// Rounds the step up to 1, 2, 5 or 10 times a power of ten. For 4 s and 10 steps, raw is 0.4 and
// power 0.1, which gives 0.5. span must be above 0 for the logarithm.
double niceStep(double span, int wanted) {
  const double raw = span / std::max(1, wanted);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0, 10.0})
    if (raw <= factor * power) return factor * power;
  return 10.0 * power;
}

void drawText(cairo_t* cr, double x, double y, const std::string& text, double size, bool bold,
              double alignRight = 0.0) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  // alignRight is the share of the text's width placed left of x: 0 starts the text there, 0.5
  // centres it and 1 ends it there. y is the baseline.
  cairo_move_to(cr, x - alignRight * extents.x_advance, y);
  cairo_show_text(cr, text.c_str());
}

std::string laneName(unsigned channel, unsigned channels) {
  if (channels == 2) return channel == 0 ? "L" : "R";
  if (channels == 1) return "";
  return std::to_string(channel + 1);
}

void drawPanel(cairo_t* cr, const PlotPanel& panel, double top, std::uint64_t axisFrames, double axisSeconds) {
  const double left = PlotLayout::kLeftMargin;
  const double width = PlotLayout::plotColumns();
  const double boxTop = top + kTitleHeight;
  const double boxHeight = PlotLayout::kPanelHeight - kTitleHeight - kAxisHeight;
  const WaveformEnvelope& envelope = *panel.envelope;
  // One peak for the whole panel keeps its channels comparable with each other, but each panel has
  // its own scale; the printed peak tells them apart.
  const float peak = envelope.peak();

  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, left, top + 18, panel.title, 15, true);
  char peakText[64];
  // Silence has no finite level in dB, so it gets a word instead. A peak of 0.5 reads -6.0 dBFS.
  if (peak > 0.0f)
    std::snprintf(peakText, sizeof peakText, "peak %.3g (%.1f dBFS)", peak, 20.0 * std::log10(peak));
  else
    std::snprintf(peakText, sizeof peakText, "silent");
  cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
  drawText(cr, left + width, top + 18, peakText, 12, false, 1.0);

  cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
  cairo_rectangle(cr, left, boxTop, width, boxHeight);
  cairo_fill(cr);

  // At least one lane, so that an envelope without channels does not divide by zero.
  const unsigned lanes = std::max(1u, envelope.channels());
  const double laneHeight = boxHeight / lanes;
  const double scale = peak > 0.0f ? 1.0 / peak : 1.0;
  for (unsigned c = 0; c < envelope.channels(); ++c) {
    const double middle = boxTop + laneHeight * (c + 0.5);
    const double half = laneHeight * 0.45;
    cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
    cairo_set_line_width(cr, 1.0);
    // A one-pixel line is sharp only when centred on a pixel, hence the half.
    cairo_move_to(cr, left, std::floor(middle) + 0.5);
    cairo_line_to(cr, left + width, std::floor(middle) + 0.5);
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, panel.red, panel.green, panel.blue);
    const unsigned columns = PlotLayout::plotColumns();
    for (unsigned k = 0; k < columns; ++k) {
      // A column ends where the next one begins, so no frame falls between them. With 192000
      // frames over 1100 columns, the first two are [0, 174) and [174, 349).
      const auto first = static_cast<std::uint64_t>(static_cast<double>(axisFrames) * k / columns);
      const auto last = static_cast<std::uint64_t>(static_cast<double>(axisFrames) * (k + 1) / columns);
      float low, high;
      // Leaves the column blank past the end of the audio, or when there are fewer frames than
      // columns and it spans none.
      if (!envelope.range(c, first, last, low, high)) continue;
      // y grows downwards, so positive samples are subtracted. The peak reaches 0.45 of the lane:
      // 45.9 of 102 pixels in stereo.
      const double yHigh = middle - high * scale * half;
      const double yLow = middle - low * scale * half;
      const double x = left + k + 0.5;
      // Stretches the bar across the middle line, so that even silence shows as one pixel.
      cairo_move_to(cr, x, std::min(yHigh, middle - 0.5));
      cairo_line_to(cr, x, std::max(yLow, middle + 0.5));
    }
    // The columns form one path, drawn by this single stroke.
    cairo_stroke(cr);

    const std::string name = laneName(c, envelope.channels());
    if (!name.empty()) {
      cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
      drawText(cr, left - 10, middle + 5, name, 13, true, 1.0);
    }
    if (c > 0) {
      cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
      cairo_move_to(cr, left, std::floor(boxTop + laneHeight * c) + 0.5);
      cairo_line_to(cr, left + width, std::floor(boxTop + laneHeight * c) + 0.5);
      cairo_stroke(cr);
    }
  }

  cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
  cairo_set_line_width(cr, 1.0);
  // Drawn after the lanes, so the frame stays visible over waveforms that touch it.
  cairo_rectangle(cr, left + 0.5, boxTop + 0.5, width - 1, boxHeight - 1);
  cairo_stroke(cr);

  // Time axis in seconds.
  const double step = niceStep(axisSeconds, 10);
  const double bottom = boxTop + boxHeight;
  for (int i = 0;; ++i) {
    // Multiplied rather than summed, so rounding errors do not build up from tick to tick. The
    // small tolerance below keeps a last tick that falls on the end of the axis.
    const double t = i * step;
    if (t > axisSeconds * (1.0 + 1e-9)) break;
    const double x = std::floor(left + t / axisSeconds * width) + 0.5;
    cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
    cairo_move_to(cr, x, bottom);
    cairo_line_to(cr, x, bottom + 5);
    cairo_stroke(cr);
    char label[32];
    // The decimals follow the step, so that neighbouring labels differ: a step of 0.5 gives "0.5",
    // "1.0", "1.5".
    std::snprintf(label, sizeof label, step < 0.01 ? "%.3f" : step < 0.1 ? "%.2f" : step < 1 ? "%.1f" : "%.0f", t);
    drawText(cr, x, bottom + 18, label, 11, false, 0.5);
  }
  cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
  drawText(cr, left - 22, bottom + 18, "s", 11, false, 1.0);
}

}  // namespace

void writeWaveformPlot(const std::string& path, const std::string& shownPath, const std::string& heading,
                       const std::vector<PlotPanel>& panels, std::uint64_t axisFrames, double sampleRate) {
  const int width = PlotLayout::kWidth;
  // Three panels give 40 + 3 * 260 + 10 = 830 pixels.
  const int height = static_cast<int>(kHeadingHeight + panels.size() * PlotLayout::kPanelHeight + 10);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  drawText(cr, PlotLayout::kLeftMargin, 26, heading, 17, true);

  // A silent, empty run still gets an axis: one second.
  const std::uint64_t frames = axisFrames > 0 ? axisFrames : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sampleRate));
  // Taken from the adjusted frame count, so drawPanel() never divides by a zero length. sampleRate
  // must be above 0.
  const double seconds = static_cast<double>(frames) / sampleRate;
  for (std::size_t i = 0; i < panels.size(); ++i)
    drawPanel(cr, panels[i], kHeadingHeight + i * PlotLayout::kPanelHeight, frames, seconds);

  cairo_destroy(cr);
  // The status is kept and reported only after the clean-up, so a failed write releases the
  // surface and caches too.
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  // The picture is drawn once per run: give back the font caches cairo and
  // fontconfig keep for the whole process, so that leak checkers see none.
  cairo_debug_reset_static_data();
  // Follows cairo's reset, because cairo's font caches hold fontconfig objects that must be let go
  // first.
  FcFini();
  if (status != CAIRO_STATUS_SUCCESS)
    throw RunError(shownPath + ": cannot write the picture: " + cairo_status_to_string(status));
}

}  // namespace render
