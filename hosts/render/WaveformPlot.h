// The --plot picture: input, impulse response and output as waveforms, one
// labelled panel each, on one time axis in seconds, drawn with cairo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render {

// The smallest and largest sample of each stretch of frames, per channel,
// filled slice by slice while audio streams past, so the whole signal never
// needs to be kept, nor its length known beforehand: the stretches double in
// length (neighbours merged) whenever the audio outgrows them.
class WaveformEnvelope {
 public:
  // columns: the picture's width; the envelope keeps four times as many
  // stretches, so that each column is drawn from one stretch or more.
  WaveformEnvelope(unsigned channels, unsigned columns);

  // Adds frames [start, start + count) of each channel. Non-finite samples
  // are left out.
  void add(const std::vector<const float*>& channels, std::uint64_t start, std::size_t count);
  void add(const std::vector<float*>& channels, std::uint64_t start, std::size_t count);

  unsigned channels() const { return static_cast<unsigned>(low_.size()); }
  // The smallest and largest sample of frames [first, last) of a channel;
  // false when none fell there.
  bool range(unsigned channel, std::uint64_t first, std::uint64_t last, float& low, float& high) const;
  float peak() const;

 private:
  void makeRoomFor(std::uint64_t frame);

  unsigned stretches_;
  std::uint64_t stretchFrames_ = 1;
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
// makes that a temporary file); `shownPath` names the picture in messages
// (the file the user asked for). axisFrames: the frames the width spans, at
// sampleRate. Throws RunError.
void writeWaveformPlot(const std::string& path, const std::string& shownPath, const std::string& heading,
                       const std::vector<PlotPanel>& panels, std::uint64_t axisFrames, double sampleRate);

}  // namespace render
