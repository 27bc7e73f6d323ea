// The --plot picture: input, impulse response and output as waveforms, one
// labelled panel each, on one time axis in seconds, drawn with cairo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render {

// The smallest and largest sample of each pixel column, per channel, filled
// slice by slice while audio streams past, so the whole signal never needs to
// be kept.
class WaveformEnvelope {
 public:
  // axisFrames: the frame count that spans all columns.
  WaveformEnvelope(unsigned channels, unsigned columns, std::uint64_t axisFrames);

  // Adds frames [start, start + count) of each channel.
  void add(const std::vector<const float*>& channels, std::uint64_t start, std::size_t count);
  void add(const std::vector<float*>& channels, std::uint64_t start, std::size_t count);

  unsigned channels() const { return static_cast<unsigned>(low_.size()); }
  unsigned columns() const { return columns_; }
  // Columns no sample fell into are empty (nothing is drawn there).
  bool hasColumn(unsigned channel, unsigned column) const { return low_[channel][column] <= high_[channel][column]; }
  float low(unsigned channel, unsigned column) const { return low_[channel][column]; }
  float high(unsigned channel, unsigned column) const { return high_[channel][column]; }
  float peak() const;

 private:
  unsigned columns_;
  std::uint64_t axisFrames_;
  std::vector<std::vector<float>> low_, high_;
};

struct PlotPanel {
  std::string title;  // e.g. "Input: dry.wav, stereo, 48000 Hz, 4.00 s"
  const WaveformEnvelope* envelope;
  double red, green, blue;  // colour of the waveform
};

struct PlotLayout {
  static constexpr unsigned kWidth = 1200;
  static constexpr unsigned kPanelHeight = 260;
  static constexpr unsigned kLeftMargin = 70;
  static constexpr unsigned kRightMargin = 30;
  static constexpr unsigned plotColumns() { return kWidth - kLeftMargin - kRightMargin; }
};

// Draws the panels one above the other and writes a PNG to `path` (the caller
// makes that a temporary file). axisSeconds: the duration the width spans.
// Throws RunError.
void writeWaveformPlot(const std::string& path, const std::string& heading, const std::vector<PlotPanel>& panels,
                       double axisSeconds);

}  // namespace render
