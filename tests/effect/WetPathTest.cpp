// The wet path after the convolution (pre-delay, equaliser, width) and the
// smoothing of every real-time parameter: the shaped output against a
// double-precision shaping of the engine's own wet signal at several slice
// sizes, and a step of each parameter without a click.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effect/CathedrixParameters.h"
#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

constexpr double kRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;

using Settings = std::vector<std::pair<std::uint32_t, float>>;

float valueIn(const Settings& settings, std::uint32_t id) {
  for (const auto& [which, value] : settings)
    if (which == id) return value;
  return cathedrixParameter(id).defaultValue;
}

// ---- the reference: the standard biquads and the rest, in double --------

struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  // Direct form I, unlike the effect's transposed form.
  void run(std::vector<double>& x) const {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = y;
    }
  }
};

Biquad cookbook(const char* kind, double hz, double gainDb, double q, double rate) {
  const double w0 = 2 * kPi * hz / rate, cw = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  const double a = std::pow(10.0, gainDb / 40.0);
  double b[3], d[3];
  if (std::string(kind) == "lowcut") {
    b[0] = (1 + cw) / 2, b[1] = -(1 + cw), b[2] = (1 + cw) / 2, d[0] = 1 + alpha, d[1] = -2 * cw, d[2] = 1 - alpha;
  } else if (std::string(kind) == "highcut") {
    b[0] = (1 - cw) / 2, b[1] = 1 - cw, b[2] = (1 - cw) / 2, d[0] = 1 + alpha, d[1] = -2 * cw, d[2] = 1 - alpha;
  } else {
    b[0] = 1 + alpha * a, b[1] = -2 * cw, b[2] = 1 - alpha * a;
    d[0] = 1 + alpha / a, d[1] = -2 * cw, d[2] = 1 - alpha / a;
  }
  return {b[0] / d[0], b[1] / d[0], b[2] / d[0], d[1] / d[0], d[2] / d[0]};
}

// wet (the engine's, channels x frames) shaped as the settings say.
std::vector<std::vector<double>> shaped(const std::vector<std::vector<float>>& wet, const Settings& s, double rate) {
  std::vector<std::vector<double>> out;
  const std::size_t taps = static_cast<std::size_t>(std::lround(valueIn(s, kCathedrixParam_PreDelay) * rate / 1000));
  const double butterworth = 1 / std::sqrt(2.0);
  for (const auto& channel : wet) {
    std::vector<double> x(channel.size(), 0.0);
    for (std::size_t j = taps; j < x.size(); ++j) x[j] = channel[j - taps];
    const float low = valueIn(s, kCathedrixParam_LowCut), high = valueIn(s, kCathedrixParam_HighCut);
    const float peakGain = valueIn(s, kCathedrixParam_PeakGain);
    if (low > 20.0f) cookbook("lowcut", low, 0, butterworth, rate).run(x);
    if (high < 20000.0f) cookbook("highcut", high, 0, butterworth, rate).run(x);
    if (peakGain != 0.0f)
      cookbook("peak", valueIn(s, kCathedrixParam_PeakFrequency), peakGain, valueIn(s, kCathedrixParam_PeakQ), rate)
          .run(x);
    out.push_back(std::move(x));
  }
  const double w = valueIn(s, kCathedrixParam_Width) / 100.0;
  if (out.size() == 2)
    for (std::size_t j = 0; j < out[0].size(); ++j) {
      const double mid = (out[0][j] + out[1][j]) / 2, side = (out[0][j] - out[1][j]) / 2;
      out[0][j] = mid + w * side;
      out[1][j] = mid - w * side;
    }
  return out;
}

// ---- exactness --------------------------------------------------------------

struct ShapeCase {
  const char* name;
  UInt32 channels;
  Settings settings;
  double rate = kRate;
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

// A unit of the case's channels and rate, the room's IR loaded.
void loadRoom(TestUnit& unit, const TempDir& dir) {
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(dir.file("room.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
}

// Largest difference of actual from expected over [from, end), in dB of
// expected's peak there.
double errorBelowPeak(const std::vector<double>& expected, const std::vector<float>& actual, std::size_t from = 0) {
  double peak = 0, error = 0;
  for (std::size_t j = from; j < expected.size(); ++j) {
    peak = std::max(peak, std::fabs(expected[j]));
    error = std::max(error, std::fabs(expected[j] - actual[j]));
  }
  EXPECT_GT(peak, 0.0);
  return 20 * std::log10(std::max(error, 1e-30) / std::max(peak, 1e-30));
}

class WetPathExact : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(WetPathExact, IsTheDoublePrecisionShapingOfTheEngineWetAtEverySliceSize) {
  const ShapeCase& c = GetParam();
  TempDir dir;
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.rate, makeIR(c.channels, 2000));
  const auto input = makeNoise(c.channels, 30000);
  const float mix = 60.0f, gainDb = -3.0f;
  const double g = std::pow(10.0, gainDb / 20.0);
  const double wetGain = std::sqrt(mix / 100.0) * g, dryGain = std::sqrt(1 - mix / 100.0) * g;
  for (UInt32 slice : {512u, 100u, 37u, 1u}) {
    SCOPED_TRACE("slices of " + std::to_string(slice));
    // The engine's wet signal alone (neutral settings, full mix), and the
    // shaped unit, in the same slices.
    std::vector<std::vector<float>> outputs[2];
    for (int shapedUnit = 0; shapedUnit < 2; ++shapedUnit) {
      TestUnit unit(c.channels, c.rate, 512);
      ASSERT_NO_FATAL_FAILURE(loadRoom(unit, dir));
      unit.setParameter(kCathedrixParam_DryWetMix, shapedUnit ? mix : 100.0f);
      unit.setParameter(kCathedrixParam_OutputGain, shapedUnit ? gainDb : 0.0f);
      if (shapedUnit)
        for (const auto& [id, value] : c.settings) unit.setParameter(id, value);
      unit.setInput(input);
      outputs[shapedUnit] = unit.renderAll(slice);
    }
    auto expected = shaped(outputs[0], c.settings, c.rate);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      for (std::size_t j = 0; j < expected[ch].size(); ++j)
        expected[ch][j] = wetGain * expected[ch][j] + dryGain * input[ch][j];
      EXPECT_LT(errorBelowPeak(expected[ch], outputs[1][ch]), -120.0) << "channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WetPathExact,
    ::testing::Values(
        ShapeCase{"PreDelay", 2, {{kCathedrixParam_PreDelay, 123.4f}}},
        ShapeCase{"LongestPreDelay", 1, {{kCathedrixParam_PreDelay, 500.0f}}},
        // At 32 kHz the longest tap and a slice only just fit the line.
        ShapeCase{"LongestPreDelayAt32k", 2, {{kCathedrixParam_PreDelay, 500.0f}}, 32000.0},
        ShapeCase{"Narrow", 2, {{kCathedrixParam_Width, 30.0f}}},
        ShapeCase{"Wide", 2, {{kCathedrixParam_Width, 200.0f}}},
        ShapeCase{"LowCut", 2, {{kCathedrixParam_LowCut, 250.0f}}},
        ShapeCase{"HighCut", 1, {{kCathedrixParam_HighCut, 3000.0f}}},
        ShapeCase{"PeakBoost", 2, {{kCathedrixParam_PeakFrequency, 150.0f}, {kCathedrixParam_PeakGain, 16.0f}}},
        ShapeCase{"NarrowPeakCut", 1,
                  {{kCathedrixParam_PeakFrequency, 5000.0f}, {kCathedrixParam_PeakGain, -20.0f}, {kCathedrixParam_PeakQ, 10.0f}}},
        ShapeCase{"Everything", 2,
                  {{kCathedrixParam_PreDelay, 20.0f},
                   {kCathedrixParam_Width, 150.0f},
                   {kCathedrixParam_LowCut, 80.0f},
                   {kCathedrixParam_HighCut, 12000.0f},
                   {kCathedrixParam_PeakFrequency, 800.0f},
                   {kCathedrixParam_PeakGain, -6.0f},
                   {kCathedrixParam_PeakQ, 0.5f}}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// Stages that come in while the unit plays: once the glide is over (and a
// filter's start has rung out), the output is the reference shaping of the
// whole wet signal, the part before the change included: the pre-delay
// reads what the line kept while it was at 0, and no stage is left out of
// step by the hand-over from the neutral path.
class WetPathComingIn : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(WetPathComingIn, SettlesOnTheDoublePrecisionShapingOfTheWholeWetSignal) {
  const ShapeCase& c = GetParam();
  TempDir dir;
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.rate, makeIR(c.channels, 2000));
  const std::size_t length = 50000, settle = static_cast<std::size_t>(0.25 * c.rate);
  const auto input = makeNoise(c.channels, length);
  for (UInt32 slice : {256u, 37u}) {
    SCOPED_TRACE("slices of " + std::to_string(slice));
    const std::size_t change = (20000 / slice) * slice;  // at the start of a slice
    std::vector<std::vector<float>> outputs[2];
    for (int changed = 0; changed < 2; ++changed) {
      TestUnit unit(c.channels, c.rate, 512);
      ASSERT_NO_FATAL_FAILURE(loadRoom(unit, dir));
      unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
      unit.setInput(input);
      outputs[changed].assign(c.channels, {});
      std::vector<std::vector<float>> block;
      for (std::size_t done = 0; done < length; done += slice) {
        if (changed && done == change)
          for (const auto& [id, value] : c.settings) unit.setParameter(id, value);
        ASSERT_EQ(noErr, unit.render(slice, block));
        for (std::size_t ch = 0; ch < c.channels; ++ch)
          outputs[changed][ch].insert(outputs[changed][ch].end(), block[ch].begin(), block[ch].end());
      }
    }
    const auto reference = shaped(outputs[0], c.settings, c.rate);
    for (std::size_t ch = 0; ch < c.channels; ++ch)
      EXPECT_LT(errorBelowPeak(reference[ch], outputs[1][ch], change + settle), -120.0) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WetPathComingIn,
    ::testing::Values(
        // Longer than the settling time: what it plays after it was in the
        // line before the change.
        ShapeCase{"PreDelay", 2, {{kCathedrixParam_PreDelay, 400.0f}}},
        ShapeCase{"Everything", 2,
                  {{kCathedrixParam_PreDelay, 300.0f},
                   {kCathedrixParam_Width, 150.0f},
                   {kCathedrixParam_LowCut, 80.0f},
                   {kCathedrixParam_HighCut, 12000.0f},
                   {kCathedrixParam_PeakFrequency, 800.0f},
                   {kCathedrixParam_PeakGain, -6.0f},
                   {kCathedrixParam_PeakQ, 0.5f}}},
        ShapeCase{"CutsMono", 1, {{kCathedrixParam_LowCut, 120.0f}, {kCathedrixParam_HighCut, 5000.0f}}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// ---- smoothing --------------------------------------------------------------

// Largest difference of neighbouring samples over [from, until): a
// high-pass that leaves a low tone small and shows a jump (a click) at once.
double roughness(const std::vector<float>& x, std::size_t from, std::size_t until) {
  double largest = 0;
  for (std::size_t j = std::max<std::size_t>(from, 1); j < until && j < x.size(); ++j)
    largest = std::max(largest, std::fabs(double(x[j]) - x[j - 1]));
  return largest;
}

struct StepCase {
  const char* name;
  Settings before, after;
  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class WetPathStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(WetPathStep, AStepOfTheParameterIsNoRougherThanTheSignal) {
  const StepCase& c = GetParam();
  // The unit impulse: the wet signal is the input, two low tones (one per
  // channel), so a click stands far above the tones' own differences.
  const std::size_t length = 44032, change = 86 * 256;  // the change at the start of a slice
  std::vector<std::vector<float>> input(2, std::vector<float>(length));
  for (std::size_t j = 0; j < length; ++j) {
    input[0][j] = static_cast<float>(0.5 * std::sin(2 * kPi * 220.0 * j / kRate));
    input[1][j] = static_cast<float>(0.5 * std::sin(2 * kPi * 330.0 * j / kRate + 1.0));
  }
  TestUnit unit(2, kRate, 256);
  ASSERT_EQ(noErr, unit.initialize());
  for (const auto& [id, value] : c.before) unit.setParameter(id, value);
  unit.setInput(input);
  std::vector<std::vector<float>> out(2), block;
  for (std::size_t done = 0; done < length; done += 256) {
    if (done == change)
      for (const auto& [id, value] : c.after) unit.setParameter(id, value);
    ASSERT_EQ(noErr, unit.render(256, block));
    for (int ch = 0; ch < 2; ++ch) out[ch].insert(out[ch].end(), block[ch].begin(), block[ch].end());
  }
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    // The signal's own, well before and well after the change (at the new
    // settings), against the stretch of the change and its glide.
    const double own = std::max(roughness(out[ch], change - 8000, change - 100),
                                roughness(out[ch], change + 8000, change + 16000));
    const double around = roughness(out[ch], change - 100, change + 4000);
    EXPECT_LE(around, 1.5 * own + 1e-6) << "own " << own;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, WetPathStep,
    ::testing::Values(
        // (Through the unit impulse dry and wet are the same signal: the mix
        // changes its level by the equal-power law.)
        StepCase{"Mix", {{kCathedrixParam_DryWetMix, 50.0f}}, {{kCathedrixParam_DryWetMix, 100.0f}}},
        StepCase{"Gain", {}, {{kCathedrixParam_OutputGain, -20.0f}}},
        StepCase{"PreDelayOn", {{kCathedrixParam_DryWetMix, 100.0f}}, {{kCathedrixParam_PreDelay, 3.3f}}},
        StepCase{"PreDelayMoves", {{kCathedrixParam_DryWetMix, 100.0f}, {kCathedrixParam_PreDelay, 250.0f}},
                 {{kCathedrixParam_PreDelay, 1.7f}}},
        StepCase{"Width", {{kCathedrixParam_DryWetMix, 100.0f}}, {{kCathedrixParam_Width, 0.0f}}},
        StepCase{"LowCutOn", {{kCathedrixParam_DryWetMix, 100.0f}}, {{kCathedrixParam_LowCut, 1000.0f}}},
        StepCase{"HighCutOn", {{kCathedrixParam_DryWetMix, 100.0f}}, {{kCathedrixParam_HighCut, 1000.0f}}},
        StepCase{"PeakOn", {{kCathedrixParam_DryWetMix, 100.0f}, {kCathedrixParam_PeakFrequency, 250.0f}},
                 {{kCathedrixParam_PeakGain, 20.0f}}},
        StepCase{"PeakMoves",
                 {{kCathedrixParam_DryWetMix, 100.0f}, {kCathedrixParam_PeakFrequency, 150.0f}, {kCathedrixParam_PeakGain, 12.0f}},
                 {{kCathedrixParam_PeakFrequency, 400.0f}, {kCathedrixParam_PeakGain, -12.0f}, {kCathedrixParam_PeakQ, 4.0f}}}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace effecttest
