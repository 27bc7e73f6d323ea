// The response's shape (start, length, stretch, decay, reverse): the output
// is the convolution with the response shaped here, in double precision and
// independently of the effect (libsoxr for the stretch), through a change of
// the shape while the unit runs; a change while audio plays leaves no dry
// slice and no click; a run of changes is built a few times, not each time.
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "effect/CathedrixParameters.h"
#include "tests/effect/TestHost.h"
#include "tests/oracle/Reference.h"

namespace effecttest {
namespace {

using Channels = std::vector<std::vector<double>>;
constexpr double kRate = 44100.0;

struct Shape {
  double startMs = 0.0, lengthPercent = 100.0, stretchPercent = 100.0, decayPercent = 100.0;
  bool reverse = false;
};

// ---- the shaping, written out step by step ----

double largest(const Channels& h, std::size_t* at = nullptr) {
  double peak = -1.0;
  for (const auto& channel : h)
    for (std::size_t j = 0; j < channel.size(); ++j)
      if (std::fabs(channel[j]) > peak || (std::fabs(channel[j]) == peak && at && j < *at)) {
        peak = std::fabs(channel[j]);
        if (at) *at = j;
      }
  return peak;
}

// sin^2 rising over n frames, at the frames' middles.
double fadeIn(std::size_t j, std::size_t n) {
  const double s = std::sin(M_PI / 2.0 * (j + 0.5) / n);
  return s * s;
}

// 60 dB decay time in frames: Schroeder's backward integral, a least-squares
// line from -5 dB down to -35 dB (or -25, -15 dB).
double t60(const Channels& h) {
  const std::size_t n = h[0].size();
  std::vector<double> edc(n + 1, 0.0);
  for (std::size_t j = n; j-- > 0;) {
    edc[j] = edc[j + 1];
    for (const auto& channel : h) edc[j] += channel[j] * channel[j];
  }
  std::vector<double> db(n);
  for (std::size_t j = 0; j < n; ++j) db[j] = edc[j] > 0 ? 10.0 * std::log10(edc[j] / edc[0]) : -1000.0;
  const std::size_t a = std::find_if(db.begin(), db.end(), [](double v) { return v <= -5.0; }) - db.begin();
  for (double floor : {-35.0, -25.0, -15.0}) {
    const std::size_t b = std::find_if(db.begin() + a, db.end(), [&](double v) { return v <= floor; }) - db.begin();
    if (b >= n || b < a + 2) continue;
    double mx = 0, my = 0;
    for (std::size_t j = a; j <= b; ++j) mx += j - a, my += db[j];
    mx /= b - a + 1;
    my /= b - a + 1;
    double sxy = 0, sxx = 0;
    for (std::size_t j = a; j <= b; ++j) sxy += (j - a - mx) * (db[j] - my), sxx += (j - a - mx) * (j - a - mx);
    if (sxy / sxx < 0) return -60.0 / (sxy / sxx);
  }
  return 0.0;
}

Channels shaped(const std::vector<std::vector<float>>& file, const Shape& s) {
  Channels h;
  for (const auto& channel : file) h.emplace_back(channel.begin(), channel.end());
  const std::size_t n = h[0].size();
  const std::size_t fade5ms = std::size_t(std::lround(0.005 * kRate));
  // Start: the onset is the first frame at -60 dB of the peak.
  const double threshold = largest(h) / 1000.0;
  std::size_t onset = n;
  for (const auto& channel : h)
    for (std::size_t j = 0; j < n; ++j)
      if (std::fabs(channel[j]) >= threshold) {
        onset = std::min(onset, j);
        break;
      }
  const std::size_t cut = std::min<std::size_t>(std::size_t(std::llround(s.startMs * kRate / 1000.0)), n - 1);
  const std::size_t rest = n - cut;
  const std::size_t kept =
      s.lengthPercent < 100.0 ? std::clamp<std::size_t>(std::size_t(std::llround(s.lengthPercent / 100.0 * rest)), 1, rest)
                              : rest;
  const std::size_t fade = std::min(fade5ms, kept / 2);
  for (auto& channel : h) {
    channel = std::vector<double>(channel.begin() + cut, channel.begin() + cut + kept);
    for (std::size_t j = 0; j < fade; ++j) {
      if (cut > onset) channel[j] *= fadeIn(j, fade);
      if (kept < rest) channel[kept - 1 - j] *= fadeIn(j, fade);
    }
  }
  // Stretch: resampled by the ratio.
  if (s.stretchPercent != 100.0) {
    const double ratio = s.stretchPercent / 100.0;
    const std::size_t out = std::max<std::size_t>(1, std::size_t(std::llround(kept * ratio)));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    for (auto& channel : h) {
      std::vector<double> y(out, 0.0);
      std::size_t done = 0;
      EXPECT_EQ(nullptr, soxr_oneshot(1.0, ratio, 1, channel.data(), channel.size(), nullptr, y.data(), out, &done,
                                      &io, &quality, nullptr));
      channel = y;
    }
  }
  // Decay: exp(-k t) from the peak on, k making the 60 dB time its share.
  if (s.decayPercent < 100.0) {
    std::size_t at = 0;
    largest(h, &at);
    double t = t60(h);
    if (!(t > 0)) t = double(h[0].size() - at);
    const double k = std::log(1000.0) / t * (100.0 / s.decayPercent - 1.0);
    for (auto& channel : h)
      for (std::size_t j = at + 1; j < channel.size(); ++j) channel[j] *= std::exp(-k * double(j - at));
  }
  // Reverse, after the exactly silent end is gone.
  if (s.reverse) {
    std::size_t end = 0;
    for (const auto& channel : h)
      for (std::size_t j = channel.size(); j > end; --j)
        if (float(channel[j - 1]) != 0.0f) {
          end = j;
          break;
        }
    for (auto& channel : h) {
      channel.resize(end);
      std::reverse(channel.begin(), channel.end());
    }
  }
  return h;
}

// y += gain * (x[from ..] convolved with h), placed at `from`.
void addConvolution(std::vector<double>& y, const std::vector<float>& x, std::size_t from, std::size_t to,
                    const std::vector<double>& h, double gain) {
  std::vector<float> part(x.begin() + from, x.begin() + to), hf(h.begin(), h.end());
  // Reference::convolution takes floats: h is split into its float and the
  // rest, so that nothing of the double response is lost.
  std::vector<float> low(h.size());
  for (std::size_t j = 0; j < h.size(); ++j) low[j] = float(h[j] - double(hf[j]));
  const std::vector<double> high = Reference::convolution(part, hf), rest = Reference::convolution(part, low);
  for (std::size_t j = 0; j < high.size() && from + j < y.size(); ++j) y[from + j] += gain * (high[j] + rest[j]);
}

std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The effect's log as it stands once every line written so far is in: a
// line asked for now comes after them all (one log thread writes them in
// order).
std::string settledLog(TestUnit& unit, OutputCapture& capture) {
  const std::string mark = "Cathedrix::GetProperty(): returning fileName";
  const std::size_t before = occurrences(capture.text(), mark);
  unit.path();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (occurrences(capture.text(), mark) == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return capture.text();
}

void setShape(TestUnit& unit, const Shape& s) {
  unit.setParameter(kCathedrixParam_Start, float(s.startMs));
  unit.setParameter(kCathedrixParam_Length, float(s.lengthPercent));
  unit.setParameter(kCathedrixParam_Stretch, float(s.stretchPercent));
  unit.setParameter(kCathedrixParam_Decay, float(s.decayPercent));
  unit.setParameter(kCathedrixParam_Reverse, s.reverse ? 1.0f : 0.0f);
}

float gainOf(TestUnit& unit) { return unit.client().irSource().value.normalisationGain; }

// A stereo room: 4 ms of silence, a decaying noise tail of 0.3 s, 20 ms of
// exact silence at its end.
std::vector<std::vector<float>> room() {
  auto ir = makeIR(2, std::size_t(0.3 * kRate), 31);
  for (auto& channel : ir) {
    channel.insert(channel.begin(), std::size_t(0.004 * kRate), 0.0f);
    channel.insert(channel.end(), std::size_t(0.02 * kRate), 0.0f);
  }
  return ir;
}

struct ShapeCase {
  const char* name;
  Shape shape;
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

class EffectResponseShape : public ::testing::TestWithParam<ShapeCase> {};

// The unit plays the file unshaped, the shape changes between two slices
// (the host pauses until it is built, so the swap lands on a known frame),
// and it plays on with the new response: before the change the output is the
// old response's, after it the new one takes the input from the change on
// while the old one rings out what it owes. Both are scaled by the gain the
// effect measured on each.
TEST_P(EffectResponseShape, OutputIsTheConvolutionWithTheShapedResponseAcrossAChange) {
  const Shape& shape = GetParam().shape;
  TempDir dir;
  const auto file = room();
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, file);
  const Channels before = shaped(file, Shape{}), after = shaped(file, shape);
  // The parameters mean what they say: the decay time scales with Stretch
  // and Decay alone.
  if (shape.startMs == 0.0 && shape.lengthPercent == 100.0 && !shape.reverse) {
    EXPECT_NEAR(shape.stretchPercent / 100.0 * shape.decayPercent / 100.0, t60(after) / t60(before), 0.05);
  }
  for (UInt32 slice : {64u, 512u, 4096u}) {
    SCOPED_TRACE("slices of " + std::to_string(slice));
    OutputCapture capture;
    TestUnit unit(2, kRate, slice);
    ASSERT_EQ(noErr, unit.initialize());
    unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);
    ASSERT_EQ(noErr, unit.setPath(dir.file("room.wav")));
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
    const double gainBefore = gainOf(unit);
    const std::size_t length = 65536, change = (24000 / slice + 1) * slice;
    const auto input = makeNoise(2, length, 5);
    unit.setInput(input);
    std::vector<std::vector<float>> output(2), block;
    for (std::size_t done = 0; done < length; done += slice) {
      if (done == change) {
        setShape(unit, shape);
        ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
        EXPECT_EQ(UInt32(after[0].size()), UInt32(std::lround(unit.irInfo().seconds * kRate)));
      }
      ASSERT_EQ(noErr, unit.render(slice, block));
      for (unsigned c = 0; c < 2; ++c) output[c].insert(output[c].end(), block[c].begin(), block[c].end());
    }
    const double gainAfter = gainOf(unit);
    for (unsigned c = 0; c < 2; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      std::vector<double> expected(length, 0.0);
      addConvolution(expected, input[c], 0, change, before[c], gainBefore);
      addConvolution(expected, input[c], change, length, after[c], gainAfter);
      const Reference::Comparison cmp = Reference::compare(output[c].data(), expected, 0, length, 1e-6);
      EXPECT_TRUE(cmp.ok()) << cmp.describe();
    }
    // Built once, from the decoded file: not read again.
    const std::string log = settledLog(unit, capture);
    EXPECT_EQ(1u, occurrences(log, "response built"));
    EXPECT_EQ(1u, occurrences(log, "loading IR: "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EffectResponseShape,
    ::testing::Values(ShapeCase{"StartBeforeTheOnset", {2.0, 100, 100, 100, false}},
                      ShapeCase{"StartPastTheOnset", {30.0, 100, 100, 100, false}},
                      ShapeCase{"Length", {0.0, 40.0, 100, 100, false}},
                      ShapeCase{"StretchHalf", {0.0, 100, 50.0, 100, false}},
                      ShapeCase{"StretchLonger", {0.0, 100, 175.0, 100, false}},
                      ShapeCase{"Decay", {0.0, 100, 100, 30.0, false}},
                      ShapeCase{"Reverse", {0.0, 100, 100, 100, true}},
                      ShapeCase{"StartLengthReverse", {15.0, 60.0, 100, 100, true}},
                      ShapeCase{"StretchDecayLength", {0.0, 70.0, 140.0, 50.0, false}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// The shape changes while the unit plays at a host's pace (the render
// calls go on while the response is built): no slice is left without its
// wet signal, and the output is the old response's up to one frame and the
// new one's for the input from there on, while the old one rings out what
// it owes: the exact cross-over, so no click and no gap. The new response
// is in after one build.
TEST(EffectResponseShapeLive, AChangeWhilePlayingIsTheExactCrossOverWithNoDrySlice) {
  TempDir dir;
  const auto file = room();
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, file);
  OutputCapture capture;
  const UInt32 slice = 256;
  TestUnit unit(2, kRate, slice);
  ASSERT_EQ(noErr, unit.initialize());
  unit.setParameter(kCathedrixParam_DryWetMix, 100.0f);  // no dry signal: a dry slice is silent
  ASSERT_EQ(noErr, unit.setPath(dir.file("room.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  const double gainBefore = gainOf(unit);
  const auto input = makeNoise(2, std::size_t(180 * kRate), 8);  // runs out only on a very slow machine
  unit.setInput(input);
  const Shape shape{20.0, 50.0, 150.0, 40.0, true};
  const Channels before = shaped(file, Shape{}), after = shaped(file, shape);
  std::vector<std::vector<float>> output(2), block;
  const std::size_t changedAt = std::size_t(kRate) / slice * slice, settle = before[0].size() + 8192;
  std::size_t heardAt = 0, silent = 0, done = 0;
  for (; done + slice <= input[0].size() && (heardAt == 0 || done < heardAt + settle); done += slice) {
    if (done == changedAt) setShape(unit, shape);
    if (done > changedAt && !heardAt && unit.status() == kIRLoadingStatus_Loaded) heardAt = done;
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // near a host's pace
    ASSERT_EQ(noErr, unit.render(slice, block));
    bool heard = false;
    for (float v : block[0]) heard = heard || v != 0.0f;
    if (!heard && done > 0) ++silent;
    for (unsigned c = 0; c < 2; ++c) output[c].insert(output[c].end(), block[c].begin(), block[c].end());
  }
  ASSERT_GT(heardAt, 0u) << "the new response never came";
  EXPECT_EQ(0u, silent);
  EXPECT_EQ(1u, occurrences(settledLog(unit, capture), "response built"));
  EXPECT_EQ(UInt32(after[0].size()), UInt32(std::lround(unit.irInfo().seconds * kRate)));
  const double gainAfter = gainOf(unit);
  // The frame the new response took over at: where the output leaves the
  // old response's (it may agree for a few samples more).
  std::vector<double> old(done, 0.0);
  addConvolution(old, input[0], 0, done, before[0], gainBefore);
  const Reference::Comparison kept = Reference::compare(output[0].data(), old, 0, done, 1e-6);
  ASSERT_FALSE(kept.ok()) << "the output never left the old response";
  ASSERT_GE(kept.firstBadIndex, changedAt);
  bool crossOver = false;
  for (std::size_t at = kept.firstBadIndex / slice * slice; !crossOver && at + 4 * slice > kept.firstBadIndex && at >= changedAt;
       at -= slice) {
    bool all = true;
    for (unsigned c = 0; c < 2; ++c) {
      std::vector<double> expected(done, 0.0);
      addConvolution(expected, input[c], 0, at, before[c], gainBefore);
      addConvolution(expected, input[c], at, done, after[c], gainAfter);
      const Reference::Comparison cmp = Reference::compare(output[c].data(), expected, 0, done, 1e-6);
      all = all && cmp.ok();
    }
    crossOver = all;
  }
  EXPECT_TRUE(crossOver) << "no frame boundary before " << kept.firstBadIndex << " gives the output";
}

// A hundred changes in a second, as automation sends them: each replaces
// the one waiting, and only a pause lets one be built, so there are a few
// builds at most (one, and one more for each pause in the changes longer
// than the wait before a build), and the last shape is the one in use.
TEST(EffectResponseShapeLive, AHundredChangesInASecondAreBuiltAFewTimes) {
  TempDir dir;
  const auto file = room();
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, file);
  OutputCapture capture;
  TestUnit unit(2, kRate, 512);
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(dir.file("room.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  unit.setInput(makeNoise(2, std::size_t(20 * kRate)));
  std::atomic<bool> stop{false};
  std::thread host([&] {
    std::vector<std::vector<float>> block;
    while (!stop.load()) {
      unit.render(512, block);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  using Clock = std::chrono::steady_clock;
  std::size_t pauses = 0;
  Clock::time_point last = Clock::now();
  for (int i = 1; i <= 100; ++i) {
    unit.setParameter(kCathedrixParam_Stretch, 100.0f + float(i));
    const Clock::time_point now = Clock::now();
    if (now - last > std::chrono::milliseconds(30)) ++pauses;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  stop.store(true);
  host.join();
  const std::size_t builds = occurrences(settledLog(unit, capture), "response built");
  EXPECT_GE(builds, 1u);
  EXPECT_LE(builds, 2 + pauses) << pauses << " pauses";
  Shape last200;
  last200.stretchPercent = 200.0;
  EXPECT_EQ(UInt32(shaped(file, last200)[0].size()), UInt32(std::lround(unit.irInfo().seconds * kRate)));
}

// A file that fails to load leaves the IR in use: a new shape then shapes
// that one, not the file that failed.
TEST(EffectResponseShapeLive, AfterAFailedLoadTheShapeAppliesToTheIRInUse) {
  TempDir dir;
  const auto file = room();
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, file);
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(dir.file("room.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  unit.setPath(dir.file("missing.wav"));
  ASSERT_EQ(kIRLoadingStatus_Failed, unit.waitForLoad());
  unit.setParameter(kCathedrixParam_Stretch, 150.0f);
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  Shape longer;
  longer.stretchPercent = 150.0;
  EXPECT_EQ(UInt32(shaped(file, longer)[0].size()), UInt32(std::lround(unit.irInfo().seconds * kRate)));
  EXPECT_EQ(dir.file("room.wav"), unit.path());
}

// A preset keeps the shape with the file: restored into another unit, the
// file comes in shaped. One from before the shape existed (its parameter
// data holds the mix and the gain only) brings the file back as it is.
TEST(EffectResponseShapePresets, APresetLoadsTheFileShapedAndAnOlderOneUnshaped) {
  TempDir dir;
  const auto file = room();
  writeSoundFile(dir.file("room.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, file);
  const Shape shape{10.0, 80.0, 120.0, 50.0, true};
  const UInt32 shapedLength = UInt32(shaped(file, shape)[0].size());
  TestUnit source;
  ASSERT_EQ(noErr, source.initialize());
  setShape(source, shape);
  ASSERT_EQ(noErr, source.setPath(dir.file("room.wav")));
  ASSERT_EQ(kIRLoadingStatus_Loaded, source.waitForLoad());
  EXPECT_EQ(shapedLength, UInt32(std::lround(source.irInfo().seconds * kRate)));
  CFPropertyListRef preset = source.saveState();
  ASSERT_NE(nullptr, preset);

  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.restoreState(preset));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(shapedLength, UInt32(std::lround(unit.irInfo().seconds * kRate)));
  EXPECT_EQ(1.0f, unit.parameter(kCathedrixParam_Reverse));
  EXPECT_EQ(120.0f, unit.parameter(kCathedrixParam_Stretch));

  // The same preset with the parameter data of an older one: mix 42 %,
  // gain -3 dB (scope, element, count, then id and value, big-endian).
  const UInt8 oldData[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x42, 0x28, 0, 0, 0, 0, 0, 1, 0xc0, 0x40, 0, 0};
  CFMutableDictionaryRef old = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(preset));
  CFRelease(preset);
  CFDataRef data = CFDataCreate(nullptr, oldData, sizeof oldData);
  CFDictionarySetValue(old, CFSTR("data"), data);
  CFRelease(data);
  ASSERT_EQ(noErr, unit.restoreState(old));
  CFRelease(old);
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(UInt32(file[0].size()), UInt32(std::lround(unit.irInfo().seconds * kRate)));
  for (std::uint32_t id : {kCathedrixParam_Start, kCathedrixParam_Length, kCathedrixParam_Stretch, kCathedrixParam_Decay,
                           kCathedrixParam_Reverse})
    EXPECT_EQ(cathedrixParameter(id).defaultValue, unit.parameter(id)) << cathedrixParameter(id).name;
  // Unshaped, it is the file's own samples again, as first loaded.
  const std::vector<float> heard = unit.irSamples();
  ASSERT_EQ(file[0].size(), heard.size());
}

}  // namespace
}  // namespace effecttest
