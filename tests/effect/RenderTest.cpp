// Render: dry and wet gains, the copy path, the block pattern chosen from the
// slice size and its changes, the silence tail, empty slices, and the audio
// itself against a double-precision convolution.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/effect/TestHost.h"
#include "tests/oracle/Reference.h"

namespace effecttest {
namespace {

// Two units fed the same noise through the unit impulse; `setup` sets each
// one's parameters.
struct Pair {
  TestUnit a, b;
  std::vector<std::vector<float>> input = makeNoise(2, 4096);
  Pair() {
    EXPECT_EQ(noErr, a.initialize());
    EXPECT_EQ(noErr, b.initialize());
    a.setInput(input);
    b.setInput(input);
  }
};

// Mix and gain as the host sets them, and the wet and dry gains the output
// must show (equal-power crossfade of the mix, then the output gain;
// values out of range are held to the range).
struct GainCase {
  const char* name;
  float mix, gainDb;
  double wet, dry;
  friend void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }
};

class EffectGains : public ::testing::TestWithParam<GainCase> {};

TEST_P(EffectGains, OutputIsTheWetBlockAndTheInputWeighedByTheGains) {
  const GainCase& c = GetParam();
  // A decaying IR, so that the wet block and the input are far apart and
  // both weights show in the output.
  TempDir dir;
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(2, 300));
  Pair units;
  for (TestUnit* unit : {&units.a, &units.b}) {
    ASSERT_EQ(noErr, unit->setPath(dir.file("room.wav")));
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit->waitForLoad());
  }
  // a at full mix and unity gain gives the wet block y itself.
  units.a.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  units.a.setParameter(kCathedrixParam_OutputGain, 0.0f);
  units.b.setParameter(kCathedrixParam_DryWetMix, c.mix);
  units.b.setParameter(kCathedrixParam_OutputGain, c.gainDb);
  const auto y = units.a.renderAll(512);
  const auto out = units.b.renderAll(512);

  // Least squares for out = wet * y + dry * x over both channels.
  double yy = 0, xx = 0, xy = 0, oy = 0, ox = 0;
  for (std::size_t ch = 0; ch < 2; ++ch)
    for (std::size_t j = 0; j < out[ch].size(); ++j) {
      const double x = units.input[ch][j], w = y[ch][j], o = out[ch][j];
      yy += w * w, xx += x * x, xy += x * w, oy += o * w, ox += o * x;
    }
  const double det = yy * xx - xy * xy;
  ASSERT_GT(det, 1e-3 * yy * xx) << "the wet block and the input are too much alike";
  const double wet = (oy * xx - ox * xy) / det;
  const double dry = (ox * yy - oy * xy) / det;
  EXPECT_NEAR(c.wet, wet, 1e-6 + 1e-6 * c.wet);
  EXPECT_NEAR(c.dry, dry, 1e-6 + 1e-6 * c.dry);
  for (std::size_t ch = 0; ch < 2; ++ch)
    for (std::size_t j = 0; j < out[ch].size(); ++j)
      ASSERT_NEAR(c.wet * y[ch][j] + c.dry * units.input[ch][j], out[ch][j], 1e-5)
          << "channel " << ch << " frame " << j;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EffectGains,
    ::testing::Values(GainCase{"Defaults", 70.0f, 0.0f, 0.836660028, 0.547722578},
                      GainCase{"FullMix", 100.0f, 0.0f, 1.0, 0.0},
                      GainCase{"NoMixAtMinus40Decibels", 0.0f, -40.0f, 0.0, 0.01},
                      GainCase{"HalfMixAtPlus6Decibels", 50.0f, 6.0f, 1.41086352, 1.41086352},
                      GainCase{"QuarterMixAtMinus6Decibels", 25.0f, -6.0f, 0.250593603, 0.434040844},
                      GainCase{"FullMixAtPlus12Decibels", 100.0f, 12.0f, 3.98107171, 0.0},
                      GainCase{"AboveTheRangesIsHeldToTheirTops", 250.0f, 90.0f, 3.98107171, 0.0},
                      GainCase{"BelowTheRangesIsHeldToTheirBottoms", -10.0f, -100.0f, 0.0, 0.01},
                      // A host's NaN leaves the gains finite: the bottoms of the ranges.
                      GainCase{"NotANumberIsHeldToTheBottoms", std::nanf(""), std::nanf(""), 0.0, 0.01}),
    [](const ::testing::TestParamInfo<GainCase>& info) { return std::string(info.param.name); });

TEST(EffectRender, FullMixAtUnityGainCopiesTheWetBlockBitForBit) {
  // a takes the copy path (dry 0, wet exactly 1); b multiplies by the wet
  // gain of 0.1 dB, just outside the copy band. b's output is then a's times
  // that gain, to the bit, only if a's output is the wet block unchanged.
  const float wetAtATenthOfADecibel = 1.01157951f;
  Pair units;
  units.a.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  units.b.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  units.b.setParameter(kCathedrixParam_OutputGain, 0.1f);
  auto copied = units.a.renderAll(512);
  auto scaled = units.b.renderAll(512);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t j = 0; j < copied[c].size(); ++j)
      ASSERT_EQ(wetAtATenthOfADecibel * copied[c][j], scaled[c][j]) << "channel " << c << " frame " << j;
  // And the wet block of the unit impulse is the input (up to its normalisation).
  for (std::size_t j = 0; j < copied[0].size(); ++j) ASSERT_NEAR(units.input[0][j], copied[0][j], 1e-4);
}

TEST(EffectRender, NoMixAtMinus40DecibelsIsTheDryInputTimesOneHundredth) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  unit.setParameter(kCathedrixParam_DryWetMix, 0.0f);
  unit.setParameter(kCathedrixParam_OutputGain, -40.0f);
  auto input = makeNoise(2, 2048);
  unit.setInput(input);
  auto out = unit.renderAll(512);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t j = 0; j < out[c].size(); ++j) ASSERT_EQ(0.01f * input[c][j], out[c][j]);
}

TEST(EffectRender, ThreeChannelsGetNoRoutingAndCarryTheDrySignalAlone) {
  OutputCapture capture;
  TestUnit unit(3, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  EXPECT_TRUE(capture.waitFor("AUConvolver::setFilters() on 1 IRs"));
  auto input = makeNoise(3, 1024);
  // At the default mix: the input times the dry gain, nothing wet added.
  unit.setInput(input);
  auto out = unit.renderAll(512);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t j = 0; j < out[c].size(); ++j) ASSERT_EQ(0.547722578f * input[c][j], out[c][j]);
  // At full mix there is no dry signal, and no wet one: silence.
  unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  unit.setInput(input);
  out = unit.renderAll(512);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t j = 0; j < out[c].size(); ++j) ASSERT_EQ(0.0f, out[c][j]);
}

// ---------------------------------------------------------------- patterns

struct PatternCase {
  UInt32 maxFrames;
  const char* pattern;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.maxFrames << " frames"; }

class EffectPatternTable : public ::testing::TestWithParam<PatternCase> {};

TEST_P(EffectPatternTable, MaximumFramesChooseThePattern) {
  OutputCapture capture;
  TestUnit unit(1, 44100.0, GetParam().maxFrames);
  ASSERT_EQ(noErr, unit.initialize());
  EXPECT_TRUE(capture.waitFor(std::string("Convolver::Convolver(): created with ") + GetParam().pattern))
      << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EffectPatternTable,
    ::testing::Values(PatternCase{100, "BlockPattern(100, 100, 100, 100, 100, 100, 100, 100, 800, ...)"},
                      PatternCase{512, "BlockPattern(512, 512, 512, 512, 512, 512, 512, 512, 4096, ...)"},
                      PatternCase{513, "BlockPattern(513, 513, 513, 513, 2052, 2052, 2052, 2052, 2052, ...)"},
                      PatternCase{1024, "BlockPattern(1024, 1024, 1024, 1024, 4096, 4096, 4096, 4096, 4096, ...)"},
                      PatternCase{1156, "BlockPattern(1156, 1156, 2312, 2312, 2312, 2312, 2312, 2312, 2312, ...)"},
                      PatternCase{2047, "BlockPattern(2047, 2047, 4094, 4094, 4094, 4094, 4094, 4094, 4094, ...)"},
                      PatternCase{2048, "BlockPattern(2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, ...)"},
                      PatternCase{4096, "BlockPattern(4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, ...)"}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::to_string(info.param.maxFrames); });

// Loads `path` and waits; answers whether the load went through the cache
// (no thread, so no status 0).
bool loadWasCached(TestUnit& unit, const std::string& path) {
  unit.clearNotifications();
  EXPECT_EQ(noErr, unit.setPath(path));
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  for (const Notification& n : unit.notifications())
    if (n.id == kCathedrixProperty_IRLoadingStatus && n.status == kIRLoadingStatus_Loading) return false;
  return true;
}

// Output of a unit at mix 100 against the reference convolution of its input
// with the file's IR: equal up to the one normalisation factor.
void expectConvolution(const std::vector<float>& input, const std::vector<float>& ir,
                       const std::vector<float>& output) {
  std::vector<double> expected = Reference::convolution(input, ir);
  expected.resize(output.size(), 0.0);
  double cross = 0, energy = 0;
  for (std::size_t j = 0; j < output.size(); ++j) {
    cross += expected[j] * output[j];
    energy += expected[j] * expected[j];
  }
  ASSERT_GT(energy, 0.0);
  const double scale = cross / energy;
  double peak = 0, error = 0;
  for (std::size_t j = 0; j < output.size(); ++j) {
    peak = std::max(peak, std::fabs(scale * expected[j]));
    error = std::max(error, std::fabs(scale * expected[j] - output[j]));
  }
  EXPECT_GT(scale, 0.0);
  EXPECT_LT(error, 1e-4 * peak) << "largest error " << error << " of peak " << peak;
}

// ---------------------------------------------------------------- offline

// A unit told it renders offline (kAudioUnitProperty_OfflineRender) runs its
// engine for throughput, without worker threads: the same output as the live
// unit within float rounding, and both the convolution of their input.
struct OfflineCase {
  const char* name;
  UInt32 maxFrames;
  std::vector<UInt32> cycle;  // slice lengths, repeated
  friend void PrintTo(const OfflineCase& c, std::ostream* os) { *os << c.name; }
};

class EffectOffline : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(EffectOffline, RendersWhatTheLiveUnitRendersAndBothAreTheConvolution) {
  const OfflineCase& c = GetParam();
  TempDir dir;
  // Long enough for many large partitions of each pattern.
  const auto ir = makeIR(2, 40000);
  writeSoundFile(dir.file("hall.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, ir);
  const UInt32 length = 65536;
  const auto input = makeNoise(2, length);

  std::vector<std::vector<float>> outputs[2];
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "live");
    OutputCapture capture;
    TestUnit unit(2, 44100.0, c.maxFrames);
    ASSERT_EQ(noErr, unit.client().setOfflineRender(offline).code);
    ASSERT_EQ(noErr, unit.initialize());
    EXPECT_EQ(offline, capture.waitFor("rendering offline, no worker threads", std::chrono::milliseconds(offline ? 5000 : 100)));
    unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
    ASSERT_EQ(noErr, unit.setPath(dir.file("hall.wav")));
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
    unit.setInput(input);
    std::vector<std::vector<float>>& output = outputs[offline];
    output.assign(2, {});
    std::vector<std::vector<float>> block;
    std::size_t call = 0;
    for (UInt32 done = 0; done < length; done += block[0].size()) {
      const UInt32 n = std::min(c.cycle[call++ % c.cycle.size()], length - done);
      ASSERT_EQ(noErr, unit.render(n, block));
      for (unsigned ch = 0; ch < 2; ++ch) output[ch].insert(output[ch].end(), block[ch].begin(), block[ch].end());
    }
    for (unsigned ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      expectConvolution(input[ch], ir[ch], output[ch]);
    }
  }
  for (unsigned ch = 0; ch < 2; ++ch) {
    float peak = 0.0f, difference = 0.0f;
    for (std::size_t j = 0; j < length; ++j) {
      peak = std::max(peak, std::fabs(outputs[0][ch][j]));
      difference = std::max(difference, std::fabs(outputs[0][ch][j] - outputs[1][ch][j]));
    }
    EXPECT_LE(difference, 1e-6f * peak) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slices, EffectOffline,
    ::testing::Values(OfflineCase{"TwoSizeIn512s", 512, {512}}, OfflineCase{"TwoSizeInUnevenSlices", 512, {512, 100, 37, 412}},
                      OfflineCase{"FixedIn8192s", 8192, {8192}}, OfflineCase{"FixedInUnevenSlices", 8192, {8192, 3000, 1}}),
    [](const ::testing::TestParamInfo<OfflineCase>& info) { return std::string(info.param.name); });

TEST(EffectOffline, ThePropertyIsAGlobalWritableFlagReadBackAsSet) {
  TestUnit unit;
  UInt32 size = 0;
  Boolean writable = false;
  ASSERT_EQ(noErr, AudioUnitGetPropertyInfo(unit.unit(), kAudioUnitProperty_OfflineRender, kAudioUnitScope_Global, 0,
                                            &size, &writable));
  EXPECT_EQ(sizeof(UInt32), size);
  EXPECT_TRUE(writable);
  EXPECT_FALSE(unit.client().offlineRender().value);
  for (UInt32 value : {1u, 0u, 7u}) {
    ASSERT_EQ(noErr, AudioUnitSetProperty(unit.unit(), kAudioUnitProperty_OfflineRender, kAudioUnitScope_Global, 0,
                                          &value, sizeof value));
    const auto read = unit.client().offlineRender();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(value != 0, read.value) << value;
  }
  // A value of another size is refused and changes nothing.
  const UInt64 wide = 0;
  EXPECT_EQ(kAudioUnitErr_InvalidPropertyValue,
            AudioUnitSetProperty(unit.unit(), kAudioUnitProperty_OfflineRender, kAudioUnitScope_Global, 0, &wide,
                                 sizeof wide));
  EXPECT_TRUE(unit.client().offlineRender().value);
}

// Hosts split their cycles at automation points and loop ends, and some
// change their slice size: the engine keeps the pattern chosen at
// initialisation and answers every slice at once, exactly. Nothing is
// re-partitioned on the render thread and the cache stays valid.
struct SliceCase {
  const char* name;
  std::vector<UInt32> cycle;  // slice lengths, repeated
  friend void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }
};

class EffectSliceLengths : public ::testing::TestWithParam<SliceCase> {};

TEST_P(EffectSliceLengths, EverySliceIsExactAndThePatternStays) {
  TempDir dir;
  const auto ir = makeIR(2, 3000);
  writeSoundFile(dir.file("hall.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, ir);

  OutputCapture capture;
  TestUnit unit(2, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  EXPECT_FALSE(loadWasCached(unit, dir.file("hall.wav")));

  const UInt32 length = 16384;
  auto input = makeNoise(2, length);
  unit.setInput(input);
  std::vector<std::vector<float>> output(2), block;
  std::size_t call = 0;
  for (UInt32 done = 0; done < length; done += block[0].size()) {
    const UInt32 n = std::min(GetParam().cycle[call++ % GetParam().cycle.size()], length - done);
    ASSERT_EQ(noErr, unit.render(n, block));
    ASSERT_EQ(n, block[0].size());
    for (unsigned c = 0; c < 2; ++c) output[c].insert(output[c].end(), block[c].begin(), block[c].end());
  }
  for (unsigned c = 0; c < 2; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    expectConvolution(input[c], ir[c], output[c]);
  }
  capture.waitFor("never printed", std::chrono::milliseconds(100));
  EXPECT_EQ(std::string::npos, capture.text().find("changing frameSize")) << capture.text();
  // Nothing was re-partitioned: the cache still holds the file.
  EXPECT_TRUE(loadWasCached(unit, dir.file("hall.wav")));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, EffectSliceLengths,
    ::testing::Values(SliceCase{"Split100And412", {512, 100, 412}}, SliceCase{"Slices256", {256}},
                      SliceCase{"SingleFramesAfter512s", {512, 512, 512, 512, 1, 1, 1, 1, 1, 1, 1, 1, 504}},
                      SliceCase{"OutOfStep", {300, 512, 512, 212, 37, 475, 1}},
                      SliceCase{"Random", {17, 512, 333, 5, 511, 64, 128, 1, 250, 97, 420}}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

// A host's usual slice (66808) set while the unit renders changes the
// engine's frame at once: the render call takes an engine for the new frame
// while the old one rings out what it owes, and the output stays the exact
// convolution across the change. A change asked for while the previous one
// still rings out is left for later. The wet path is one for both engines:
// a pre-delay holds across the change, the old engine's ring-out delayed too.
struct FrameChangeCase {
  const char* name;
  UInt32 maxFrames;
  std::vector<UInt32> cycle;                          // slice lengths, repeated
  std::vector<std::pair<std::size_t, UInt32>> asks;  // (before call, frames)
  std::vector<const char*> logged;
  float preDelayMs = 0.0f;
  friend void PrintTo(const FrameChangeCase& c, std::ostream* os) { *os << c.name; }
};

class EffectFrameChange : public ::testing::TestWithParam<FrameChangeCase> {};

TEST_P(EffectFrameChange, KeepsTheOutputTheExactConvolution) {
  const FrameChangeCase& c = GetParam();
  TempDir dir;
  const auto ir = makeIR(2, 20000);
  writeSoundFile(dir.file("hall.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, ir);

  OutputCapture capture;
  TestUnit unit(2, 44100.0, c.maxFrames);
  ASSERT_EQ(noErr, unit.initialize());
  unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  unit.setParameter(kCathedrixParam_PreDelay, c.preDelayMs);
  ASSERT_EQ(noErr, unit.setPath(dir.file("hall.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());

  const UInt32 length = 131072;
  auto input = makeNoise(2, length);
  unit.setInput(input);
  std::vector<std::vector<float>> output(2), block;
  std::size_t call = 0, ask = 0;
  for (UInt32 done = 0; done < length; done += block[0].size()) {
    for (; ask < c.asks.size() && c.asks[ask].first == call; ++ask) {
      const UInt32 frames = c.asks[ask].second;
      ASSERT_EQ(noErr, AudioUnitSetProperty(unit.unit(), kCathedrixProperty_NominalFramesPerSlice,
                                            kAudioUnitScope_Global, 0, &frames, sizeof frames));
    }
    const UInt32 n = std::min(c.cycle[call++ % c.cycle.size()], length - done);
    ASSERT_EQ(noErr, unit.render(n, block));
    for (unsigned ch = 0; ch < 2; ++ch) output[ch].insert(output[ch].end(), block[ch].begin(), block[ch].end());
  }
  // The pre-delay is a whole number of samples: the IR behind as many zeros.
  const std::size_t delay = static_cast<std::size_t>(std::lround(c.preDelayMs * 0.001 * 44100.0));
  for (unsigned ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    std::vector<float> delayed(delay, 0.0f);
    delayed.insert(delayed.end(), ir[ch].begin(), ir[ch].end());
    expectConvolution(input[ch], delayed, output[ch]);
  }
  for (const char* line : c.logged) EXPECT_TRUE(capture.waitFor(line)) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, EffectFrameChange,
    ::testing::Values(
        FrameChangeCase{"Max8192To512", 8192, {512}, {{5, 512}}, {"Cathedrix::changeFrame(): frames of 512"}},
        FrameChangeCase{"Max4096To1000InSplitCalls", 4096, {1000, 24, 3072}, {{4, 1000}},
                        {"Cathedrix::changeFrame(): frames of 1000"}},
        FrameChangeCase{"Max2048To256ThenBackToTheLargest",
                        2048,
                        {256},
                        {{3, 256}, {6, 128}, {300, 0}},
                        {"Cathedrix::changeFrame(): frames of 256",
                         "Cathedrix::changeFrame(): the previous engine still rings out; frames stay",
                         "Cathedrix::changeFrame(): frames of 2048"}},
        FrameChangeCase{"Max512MidFrame", 512, {100, 77}, {{7, 100}}, {"Cathedrix::changeFrame(): frames of 100"}},
        FrameChangeCase{"Max4096To256PreDelayed",
                        4096,
                        {256, 4096},
                        {{4, 256}},
                        {"Cathedrix::changeFrame(): frames of 256"},
                        120.0f}),
    [](const ::testing::TestParamInfo<FrameChangeCase>& info) { return std::string(info.param.name); });

// A scheduled parameter event splits a slice into 100 + 412: both parts are
// convolved (the event still lands), and no part is left dry.
TEST(EffectSliceLengths, ASliceSplitAtAParameterEventIsConvolvedInFull) {
  TempDir dir;
  const auto ir = makeIR(1, 1000);
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, ir);
  OutputCapture capture;
  TestUnit unit(1, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  ASSERT_EQ(noErr, unit.setPath(dir.file("room.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  auto input = makeNoise(1, 4096);
  unit.setInput(input);
  std::vector<float> output;
  std::vector<std::vector<float>> block;
  for (int i = 0; i < 8; ++i) {
    if (i == 3) {
      // Mix 100 again at frame 100: the gains stay, only the slice is split.
      AudioUnitParameterEvent event = {};
      event.scope = kAudioUnitScope_Global;
      event.element = 0;
      event.parameter = kCathedrixParam_DryWetMix;
      event.eventType = kParameterEvent_Immediate;
      event.eventValues.immediate.bufferOffset = 100;
      event.eventValues.immediate.value = 100.0f;
      ASSERT_EQ(noErr, AudioUnitScheduleParameters(unit.unit(), &event, 1));
    }
    ASSERT_EQ(noErr, unit.render(512, block));
    output.insert(output.end(), block[0].begin(), block[0].end());
  }
  expectConvolution(input[0], ir[0], output);
  EXPECT_EQ(std::string::npos, capture.text().find("changing frameSize")) << capture.text();
}

// While a long IR loads (and is installed), slices of changing lengths keep
// their wet signal: none is answered dry because a lock was busy or a
// pattern had to follow the slice.
TEST(EffectSliceLengths, NoSliceGoesDryWhileALongIRLoads) {
  TempDir dir;
  writeSoundFile(dir.file("cathedral.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(1, 220500, 21));
  OutputCapture capture;
  TestUnit unit(1, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);  // no dry signal: a dry slice is silent
  const std::size_t length = std::size_t(1) << 23;
  unit.setInput(makeNoise(1, length, 9));
  ASSERT_EQ(noErr, unit.setPath(dir.file("cathedral.wav")));
  const UInt32 cycle[] = {512, 100, 412, 256, 256, 1, 511};
  std::vector<std::vector<float>> block;
  int silent = 0, slices = 0, afterLoad = -1;
  std::size_t done = 0;
  for (int i = 0; afterLoad < 40 && done + 512 < length; ++i) {
    // Near the pace of a host, so the load overlaps many slices.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_EQ(noErr, unit.render(cycle[i % 7], block));
    done += block[0].size();
    ++slices;
    bool heard = false;
    for (float v : block[0]) heard = heard || v != 0.0f;
    if (!heard) ++silent;
    if (afterLoad >= 0) {
      ++afterLoad;
    } else {
      IRLoadingStatus status = unit.loadingStatus();
      if (status.status != kIRLoadingStatus_Loading) afterLoad = 0;
    }
  }
  EXPECT_GE(afterLoad, 0) << "the load did not end";
  EXPECT_EQ(0, silent) << "of " << slices << " slices";
}

// -------------------------------------------------------- tail and silence

TEST(EffectRender, OutputRunsForTheTailTimeThenTheSilenceFlagIsSetAndNothingWritten) {
  TempDir dir;
  // 4410 frames: a tail of 0.1 s at 44100.
  writeSoundFile(dir.file("tail.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(1, 4410));
  TestUnit unit(1, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
  ASSERT_EQ(noErr, unit.setPath(dir.file("tail.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  Float64 tail = 0;
  UInt32 size = sizeof(tail);
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &tail,
                                        &size));
  EXPECT_DOUBLE_EQ(0.1, tail);

  unit.setInput(makeNoise(1, 2048));
  std::vector<std::vector<float>> block;
  AudioUnitRenderActionFlags flags = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(noErr, unit.render(512, block, &flags));
  unit.peak();  // reset

  // Silent input from here: ceil(4410 / 512) = 9 slices still carry the tail.
  int processed = 0;
  bool heardTail = false;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(noErr, unit.render(512, block, &flags));
    if (flags & kAudioUnitRenderAction_OutputIsSilence) {
      for (float v : block[0]) ASSERT_EQ(0.0f, v);
      continue;
    }
    EXPECT_EQ(i, processed) << "processing resumed after the tail ended";
    ++processed;
    for (float v : block[0]) heardTail = heardTail || v != 0.0f;
  }
  EXPECT_EQ(9, processed);
  EXPECT_TRUE(heardTail);
  const float peakOfTail = unit.peak();
  EXPECT_GT(peakOfTail, 0.0f);
  // Still silent: the peak is not touched.
  ASSERT_EQ(noErr, unit.render(512, block, &flags));
  EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
  EXPECT_EQ(0.0f, unit.peak());
}

// Sparse input across a swap from a long IR to a short one: an impulse
// into the long IR, a rest, the swap, an impulse into the short one, then
// silence. The long IR still rings for the first impulse after the short
// one's tail is over, and the silence after the second impulse must not end
// processing before it has rung out. The reference is a unit fed the same
// samples with its silence never flagged, which processes every slice.
TEST(EffectRender, ASwapToAShorterIRLetsTheLongerTailStillRingingFinishBeforeTheSilenceFlag) {
  constexpr UInt32 kSlice = 512;
  constexpr std::size_t kLong = 44100, kShort = 2205;  // 1 s and 0.05 s at 44100
  constexpr int kRestSlices = 20, kAfterSlices = 110;  // the swap at 0.24 s; 1.3 s after it
  TempDir dir;
  writeSoundFile(dir.file("long.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(1, kLong, 5));
  writeSoundFile(dir.file("short.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(1, kShort, 6));
  const std::vector<std::vector<float>> impulse = {[] {
    std::vector<float> x(kSlice, 0.0f);
    x[0] = 0.5f;
    return x;
  }()};
  // Rest: silent slices after the impulse, flagged (true) or fed as zeros.
  auto play = [&](TestUnit& unit, bool flagSilence, int slices, std::vector<float>& output,
                  AudioUnitRenderActionFlags* lastFlags) {
    std::vector<std::vector<float>> input = impulse;
    if (!flagSilence) input[0].resize(std::size_t(kSlice) * (slices + 1), 0.0f);
    unit.setInput(input);
    std::vector<std::vector<float>> block;
    for (int i = 0; i <= slices; ++i) {
      ASSERT_EQ(noErr, unit.render(kSlice, block, lastFlags));
      output.insert(output.end(), block[0].begin(), block[0].end());
    }
  };
  std::vector<float> outputs[2];
  AudioUnitRenderActionFlags lastFlags[2] = {0, 0};
  for (int flagged = 0; flagged < 2; ++flagged) {
    TestUnit unit(1, 44100.0, kSlice);
    ASSERT_EQ(noErr, unit.initialize());
    unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
    ASSERT_EQ(noErr, unit.setPath(dir.file("long.wav")));
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
    play(unit, flagged, kRestSlices, outputs[flagged], &lastFlags[flagged]);
    ASSERT_EQ(noErr, unit.setPath(dir.file("short.wav")));
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
    play(unit, flagged, kAfterSlices, outputs[flagged], &lastFlags[flagged]);
  }
  const std::vector<float>& reference = outputs[0];
  const std::vector<float>& output = outputs[1];
  ASSERT_EQ(reference.size(), output.size());
  // The reference does ring there: past the short tail, before the long one ends.
  const std::size_t secondImpulse = std::size_t(kSlice) * (kRestSlices + 1);
  float lateTail = 0.0f, peak = 0.0f;
  for (std::size_t j = 0; j < reference.size(); ++j) {
    peak = std::max(peak, std::fabs(reference[j]));
    if (j >= secondImpulse + kShort + kSlice && j < kLong - kSlice) lateTail = std::max(lateTail, std::fabs(reference[j]));
  }
  ASSERT_GT(lateTail, 1e-3f * peak) << "the long IR does not ring past the short one's tail";
  for (std::size_t j = 0; j < reference.size(); ++j)
    ASSERT_NEAR(reference[j], output[j], 1e-6f * peak)
        << "frame " << j << " (the second impulse at " << secondImpulse << ", the long tail ends at " << kLong << ")";
  // Once both have rung out, the silence is flagged again.
  EXPECT_TRUE(lastFlags[1] & kAudioUnitRenderAction_OutputIsSilence);
}

TEST(EffectRender, AnEmptySliceReturnsAtOnceAndTouchesNothing) {
  OutputCapture capture;
  TestUnit unit(2, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  unit.setInput(makeNoise(2, 4096));
  std::vector<std::vector<float>> block;
  ASSERT_EQ(noErr, unit.render(512, block));
  const float before = unit.peak();
  EXPECT_GT(before, 0.0f);
  AudioUnitRenderActionFlags flags = 0;
  ASSERT_EQ(noErr, unit.render(0, block, &flags));
  EXPECT_EQ(0u, flags);
  EXPECT_EQ(0.0f, unit.peak());
  ASSERT_EQ(noErr, unit.render(512, block));
  EXPECT_TRUE(allFinite(block));
  capture.waitFor("never printed", std::chrono::milliseconds(100));
  EXPECT_EQ(std::string::npos, capture.text().find("changing frameSize")) << capture.text();
}

}  // namespace
}  // namespace effecttest
