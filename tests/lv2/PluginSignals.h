// What the plug-in's output should be: the reference convolution of the
// input with the IR as the effect hears it (read at the host's rate through
// the same platform file service the effect uses), routed as the effect
// routes an IR of that many channels, and compared up to the one
// normalisation factor the effect applies.
#pragma once

#include <string>
#include <vector>

namespace lv2test {

using Signal = std::vector<std::vector<float>>;

// The file's channels at `rate`, as the effect reads them.
Signal readAtRate(const std::string& path, double rate);

// channels x frames of decaying noise, different per channel.
Signal makeIR(unsigned channels, std::size_t frames, unsigned seed);
Signal makeNoise(unsigned channels, std::size_t frames, unsigned seed);

// Wet output of a plug-in with `outputs` channels for an IR of ir.size()
// channels (1: every input through it; 2: split stereo; 4: true stereo,
// left to left, left to right, right to left, right to right).
std::vector<std::vector<double>> expectedWet(const Signal& input, const Signal& ir, unsigned outputs);

struct Match {
  double scale = 0, peak = 0, error = 0;
  bool ok(double tolerance = 1e-4) const { return scale > 0 && error <= tolerance * peak; }
  std::string describe() const;
};

// Fits one factor over all channels and measures the largest error.
Match compareScaled(const Signal& actual, const std::vector<std::vector<double>>& expected);

}  // namespace lv2test
