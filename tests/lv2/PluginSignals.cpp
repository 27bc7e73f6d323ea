/*
 * Makes the input and impulse response for a plug-in test, works out what should come back, and
 * measures how far the real output is from it. Input and response are convolved along the routes
 * that expectedWet picks from the channel counts. compareScaled then fits a single gain between
 * actual and expected, so a test judges shape and routing, not absolute level.
 */
#include "tests/lv2/PluginSignals.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "hosts/client/BufferList.h"
#include "platform/CoreServices.h"
#include "platform/ExtendedAudioFile.h"
#include "tests/oracle/Reference.h"

namespace lv2test {

Signal readAtRate(const std::string& path, double rate) {
  FSRef ref;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
    throw std::runtime_error("no such file: " + path);
  ExtAudioFileRef file = nullptr;
  if (ExtAudioFileOpen(&ref, &file) != noErr) throw std::runtime_error("cannot open " + path);
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &format);
  const UInt32 channels = format.mChannelsPerFrame;
  AudioStreamBasicDescription client = AudioStreamBasicDescriptionMakeCanonical(rate, channels);
  ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client);
  SInt64 frames = 0;
  size = sizeof frames;
  ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &frames);
  // The frame count is at the file's own rate while the read delivers frames at `rate`, so the
  // buffer leaves room for a doubling: 1000 frames at 44100 become about 1088 at 48000, within
  // 2016.
  const std::size_t capacity = static_cast<std::size_t>(frames) * 2 + 16;
  Signal out(channels, std::vector<float>(capacity));
  cathedrix::BufferList list(channels);
  for (UInt32 c = 0; c < channels; ++c) list.point(c, out[c].data(), static_cast<UInt32>(capacity));
  // Goes in as the room available and comes back as the frames read, to which the channels are
  // then trimmed.
  UInt32 delivered = static_cast<UInt32>(capacity);
  ExtAudioFileRead(file, &delivered, list.list());
  ExtAudioFileDispose(file);
  for (auto& channel : out) channel.resize(delivered);
  return out;
}

Signal makeIR(unsigned channels, std::size_t frames, unsigned seed) {
  Signal ir;
  for (unsigned c = 0; c < channels; ++c) ir.push_back(Reference::decayingNoiseIR(seed * 31 + c, frames, 40.0));
  return ir;
}

Signal makeNoise(unsigned channels, std::size_t frames, unsigned seed) {
  Signal x;
  for (unsigned c = 0; c < channels; ++c) x.push_back(Reference::noise(seed * 17 + c, frames, 0.5f));
  return x;
}

std::vector<std::vector<double>> expectedWet(const Signal& input, const Signal& ir, unsigned outputs) {
  // Rows start empty and stay so for a channel count without a route, such as 3; compareScaled
  // then finds no energy and ok() fails.
  std::vector<std::vector<double>> y(outputs);
  auto add = [&](unsigned out, unsigned in, unsigned filter) {
    Reference::accumulate(y[out], Reference::convolution(input[in], ir[filter]));
  };
  if (outputs == 1) {
    add(0, 0, 0);
  } else if (ir.size() == 1) {
    add(0, 0, 0);
    add(1, 1, 0);
  } else if (ir.size() == 2) {
    add(0, 0, 0);
    add(1, 1, 1);
  } else if (ir.size() == 4) {
    add(0, 0, 0);
    add(1, 0, 1);
    add(0, 1, 2);
    add(1, 1, 3);
  }
  return y;
}

std::string Match::describe() const {
  std::ostringstream text;
  text << "scale " << scale << ", largest error " << error << " against peak " << peak << " ("
       << (peak > 0 ? error / peak : 0) << " of it)";
  return text.str();
}

Match compareScaled(const Signal& actual, const std::vector<std::vector<double>>& expected) {
  double cross = 0, energy = 0;
  for (std::size_t c = 0; c < actual.size() && c < expected.size(); ++c)
    for (std::size_t j = 0; j < actual[c].size(); ++j) {
      const double e = j < expected[c].size() ? expected[c][j] : 0.0;
      cross += e * actual[c][j];
      energy += e * e;
    }
  Match m;
  // Least-squares gain: expected 1, 2 against actual 2, 4 gives 10 / 5 = 2. Silence in `expected`
  // gives 0, which ok() rejects.
  m.scale = energy > 0 ? cross / energy : 0;
  for (std::size_t c = 0; c < actual.size(); ++c)
    for (std::size_t j = 0; j < actual[c].size(); ++j) {
      const double e = c < expected.size() && j < expected[c].size() ? m.scale * expected[c][j] : 0.0;
      m.peak = std::max(m.peak, std::fabs(e));
      // A NaN passed to std::max would leave the old error standing, so non-finite samples count
      // as infinitely wrong.
      const double error = std::isfinite(actual[c][j]) ? std::fabs(e - actual[c][j]) : INFINITY;
      m.error = std::max(m.error, error);
    }
  return m;
}

}  // namespace lv2test
