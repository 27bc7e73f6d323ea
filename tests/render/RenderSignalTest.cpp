// The renderer run as a user runs it, judged by what it writes: the output
// against a double-precision direct convolution of the input with the IR the
// effect holds, the dry/wet mix, the tail, slice sizes and sample formats.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <ostream>

#include "RenderTestSupport.h"
#include "platform/ExtendedAudioFile.h"

namespace rendertest {
namespace {

// Largest error allowed, relative to the peak of the expected signal (-100 dB).
constexpr double kTolerance = 1e-5;

std::string channelsText(std::size_t n) {
  return std::to_string(n);
}

// At mix 100 the dry gain is sqrt(0) = 0, so what comes out is the wet path alone. The output is
// fitted to the input with a single factor for both channels, and whatever the factor cannot
// explain is counted as error.
TEST(RenderSignal, UnitImpulseAtFullMixReturnsTheInputTimesOneFactor) {
  for (std::size_t channels : {1u, 2u}) {
    SCOPED_TRACE("input channels " + channelsText(channels));
    ScratchFolder scratch;
    Channels input;
    // The second argument differs per channel (11, then 12), so that a render which swapped or
    // summed the channels would not fit the reference with one factor.
    for (std::size_t c = 0; c < channels; ++c) input.push_back(noise(3000, 11 + c));
    writeSound(scratch.path("in.wav"), input, kRate);

    const RunResult run = runRenderer({"-m", "100", "-g", "0", scratch.path("in.wav"), scratch.path("out.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Sound out = readSound(scratch.path("out.wav"));
    // This stops the test on a wrong channel count, because the fit below compares reference and
    // output channel by channel.
    ASSERT_EQ(out.channels.size(), channels);
    EXPECT_EQ(out.rate, kRate);
    // The tail added is the IR's full length, one frame more than a convolution needs: 3000 and 5
    // samples convolve to 3004, and the file holds 3005.
    EXPECT_EQ(out.frames(), 3000u + 5u) << "the unit impulse is 5 samples long";

    std::vector<std::vector<double>> reference;
    // The float samples are widened to double without loss, so the reference adds no rounding of
    // its own to the error.
    for (const auto& channel : input) reference.emplace_back(channel.begin(), channel.end());
    const Fit fit = fitOneFactor(reference, out.channels);
    // The factor may be off by 1e-3, while the shape left after scaling must agree to 1e-5: the
    // level is checked loosely here, the samples strictly.
    EXPECT_NEAR(fit.factor, 1.0, 1e-3) << "the unit impulse's normalisation factor";
    EXPECT_LT(fit.relativeError, kTolerance);
  }
}

// One case of the routing table: the output is the IR's routing applied to
// the input, all scaled by one normalisation factor.
struct RoutingCase {
  std::size_t inputChannels;
  std::size_t irChannels;
  // Given to the renderer as -b, the slice size.
  unsigned block;
  // Must match the summary word for word. The seconds follow from the IR written below: 24000
  // frames at 48 kHz are 0.5 seconds.
  const char* description;  // the editor's words for the IR
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoutingCase; without it a failing case is printed as raw bytes.
void PrintTo(const RoutingCase& c, std::ostream* os) {
  *os << c.inputChannels << " in, " << c.irChannels << "-channel IR, block " << c.block;
}

// The fixture holds no state: the test body makes its own scratch folder, so the cases share no
// files and can run in any order.
class RenderRouting : public ::testing::TestWithParam<RoutingCase> {};

// Renders noise through a noise IR, builds the expected channels from direct convolutions
// according to the channel counts, then fits both with one factor. Since input and IR channels are
// all generated with different numbers, a wrong route shows up as error instead of cancelling out.
TEST_P(RenderRouting, OutputIsTheRoutedConvolutionTimesOneFactor) {
  const RoutingCase& p = GetParam();
  ScratchFolder scratch;
  Channels input, ir;
  for (std::size_t c = 0; c < p.inputChannels; ++c) input.push_back(noise(2400, 100 + c));
  for (std::size_t c = 0; c < p.irChannels; ++c) ir.push_back(decayingNoise(24000, 200 + c, 0.08, kRate));
  writeSound(scratch.path("in.wav"), input, kRate);
  writeSound(scratch.path("ir.wav"), ir, kRate);

  const RunResult run = runRenderer({"-i", scratch.path("ir.wav"), "-m", "100", "-b", std::to_string(p.block),
                                     scratch.path("in.wav"), scratch.path("out.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The parentheses are part of the text searched for, so the whole description has to match:
  // "(Mono, 0.5 seconds)" is not satisfied by a longer wording that merely contains it.
  EXPECT_NE(run.out.find(std::string("(") + p.description + ")"), std::string::npos) << run.out;
  const Sound out = readSound(scratch.path("out.wav"));
  ASSERT_EQ(out.channels.size(), p.inputChannels);
  EXPECT_EQ(out.frames(), 2400u + 24000u);

  std::vector<std::vector<double>> expected;
  // This test must come before those on the IR's channels: a mono input has no input[1], which the
  // branches below read, and the cases with one input pair it with 2- and 4-channel IRs too.
  if (p.inputChannels == 1) {
    expected.push_back(convolve(input[0], ir[0]));  // a mono instance uses channel 0 only
  } else if (p.irChannels == 1) {
    expected = {convolve(input[0], ir[0]), convolve(input[1], ir[0])};
  } else if (p.irChannels == 2) {
    expected = {convolve(input[0], ir[0]), convolve(input[1], ir[1])};
  } else if (p.irChannels == 4) {
    // The IR channels run in the order left to left, left to right, right to left, right to right.
    // Output 0 therefore sums input 0 through filter 0 and input 1 through filter 2; output 1 uses
    // filters 1 and 3.
    expected = {add(convolve(input[0], ir[0]), convolve(input[1], ir[2])),
                add(convolve(input[0], ir[1]), convolve(input[1], ir[3]))};
  } else {
    // Other channel counts: the two inputs mixed to mono through filters 0 and 1.
    std::vector<float> mono(input[0].size());
    // Despite its name this is 1/sqrt(2), which halves the power and not the amplitude. The sum is
    // kept in float; its rounding, below 1e-7 of the signal, is far under kTolerance.
    const float half = 0.70710677f;
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = half * input[0][i] + half * input[1][i];
    // Filter 2 of the 3-channel case is written to the IR file but has no part in the expected
    // output, so a renderer that let it sound would fail.
    expected = {convolve(mono, ir[0]), convolve(mono, ir[1])};
  }
  // One factor serves both outputs, so a level difference between left and right counts as error
  // and is not fitted away.
  const Fit fit = fitOneFactor(expected, out.channels);
  // A fit alone would accept an output with inverted polarity, giving a negative factor and a
  // small error; the sign is therefore checked separately.
  EXPECT_GT(fit.factor, 0.0);
  EXPECT_LT(fit.relativeError, kTolerance) << "factor " << fit.factor;
}

INSTANTIATE_TEST_SUITE_P(InputAndIRChannels, RenderRouting,
                         ::testing::Values(RoutingCase{1, 1, 512, "Mono, 0.5 seconds"},
                                           RoutingCase{1, 2, 256, "Split Stereo, 0.5 seconds"},
                                           RoutingCase{1, 4, 512, "True Stereo, 0.5 seconds"},
                                           RoutingCase{2, 1, 1024, "Mono, 0.5 seconds"},
                                           RoutingCase{2, 2, 512, "Split Stereo, 0.5 seconds"},
                                           RoutingCase{2, 4, 100, "True Stereo, 0.5 seconds"},
                                           RoutingCase{2, 3, 512, "3-channel, 0.5 seconds"}),
                         [](const ::testing::TestParamInfo<RoutingCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must be unique in the suite. The first case becomes
                           // "1in_1chIR_block512".
                           return std::to_string(info.param.inputChannels) + "in_" +
                                  std::to_string(info.param.irChannels) + "chIR_block" +
                                  std::to_string(info.param.block);
                         });

// An impulse in, the IR out: as the effect holds it, resampled to the input's
// rate by the platform's audio-file service, times one factor.
struct ImpulseCase {
  // In Hz; 48000 is the input's own rate, the case without resampling.
  double irRate;
  std::size_t irChannels;
};

void PrintTo(const ImpulseCase& c, std::ostream* os) {
  *os << c.irChannels << "-channel IR at " << c.irRate;
}

class RenderImpulse : public ::testing::TestWithParam<ImpulseCase> {};

// The input is an impulse, so the output should be the IR itself and no convolution has to be
// computed for the reference. The reference is compared unshifted, which needs the impulse to
// stand at the first frame.
TEST_P(RenderImpulse, ImpulseInputReturnsTheResampledIRTimesOneFactor) {
  const ImpulseCase& p = GetParam();
  ScratchFolder scratch;
  Channels ir;
  // The 13 extra frames make the converted length uneven. At 44.1 kHz, 17640 frames would be
  // exactly 19200 at 48 kHz; 17653 are about 19214.15, so the handling of the fraction matters.
  const std::size_t irFrames = static_cast<std::size_t>(0.4 * p.irRate) + 13;
  for (std::size_t c = 0; c < p.irChannels; ++c) ir.push_back(decayingNoise(irFrames, 300 + c, 0.07, p.irRate));
  writeSound(scratch.path("ir.wav"), ir, p.irRate);
  // The input is stereo even for a mono IR, so that both outputs are checked.
  const Channels input = {impulse(1000), impulse(1000)};
  writeSound(scratch.path("in.wav"), input, kRate);

  const RunResult run =
      runRenderer({"--ir", scratch.path("ir.wav"), "--mix", "100", scratch.path("in.wav"), scratch.path("out.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Sound out = readSound(scratch.path("out.wav"));

  const Channels converted = readConverted(scratch.path("ir.wav"), kRate);
  // Besides checking the conversion, this guards converted[0] and the channel indexing below,
  // which need at least one channel.
  ASSERT_EQ(converted.size(), p.irChannels);
  const std::size_t convertedFrames = converted[0].size();
  EXPECT_EQ(out.frames(), 1000u + convertedFrames) << "input plus the tail of the converted IR";

  std::vector<std::vector<double>> expected;
  for (std::size_t c = 0; c < 2; ++c) {
    // A mono IR serves both outputs: with one channel, min(1, 0) picks channel 0 again. A stereo
    // IR gives each output its own channel.
    const std::vector<float>& h = converted[std::min(c, p.irChannels - 1)];
    expected.emplace_back(h.begin(), h.end());
  }
  const Fit fit = fitOneFactor(expected, out.channels);
  EXPECT_GT(fit.factor, 0.0);
  EXPECT_LT(fit.relativeError, kTolerance) << "factor " << fit.factor;
}

INSTANTIATE_TEST_SUITE_P(IRRates, RenderImpulse,
                         ::testing::Values(ImpulseCase{48000.0, 2}, ImpulseCase{44100.0, 2}, ImpulseCase{96000.0, 1},
                                           ImpulseCase{22050.0, 1}),
                         [](const ::testing::TestParamInfo<ImpulseCase>& info) {
                           // The rate is cut to an integer because a decimal point is not allowed
                           // in a test name: "44100Hz_2ch".
                           return std::to_string(static_cast<int>(info.param.irRate)) + "Hz_" +
                                  std::to_string(info.param.irChannels) + "ch";
                         });

// Renders the wet signal alone once, then predicts the other settings from it and the input. The
// law expected is wet = sqrt(mix) x gain and dry = sqrt(1 - mix) x gain, with mix from 0 to 1 and
// gain = 10^(dB / 20). The normalisation factor is already in the wet render, so it needs no
// fitting.
TEST(RenderSignal, MixAndGainWeighWetAndDryAsTheParametersSay) {
  ScratchFolder scratch;
  const Channels input = {noise(4000, 21), noise(4000, 22)};
  const Channels ir = {decayingNoise(6000, 23, 0.03, kRate), decayingNoise(6000, 24, 0.03, kRate)};
  writeSound(scratch.path("in.wav"), input, kRate);
  writeSound(scratch.path("ir.wav"), ir, kRate);
  auto render = [&](const std::vector<std::string>& settings, const std::string& name) {
    std::vector<std::string> args = {"-i", scratch.path("ir.wav")};
    args.insert(args.end(), settings.begin(), settings.end());
    args.push_back(scratch.path("in.wav"));
    args.push_back(scratch.path(name));
    const RunResult run = runRenderer(args);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // lambda that returns a Sound.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return readSound(scratch.path(name));
  };
  const Sound wet = render({"-m", "100"}, "wet.wav");
  // 4000 input frames plus a 6000-frame tail.
  ASSERT_EQ(wet.frames(), 10000u);

  // Each output sample against a * wet + b * dry.
  auto check = [&](const Sound& got, double wetGain, double dryGain) {
    // The loops index the wet render by the length of the other one, so the lengths must agree
    // first. A failure here leaves the lambda, not the test; the remaining settings are still
    // tried.
    ASSERT_EQ(got.frames(), wet.frames());
    double worst = 0.0, peak = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < got.frames(); ++i) {
        // Past frame 4000 the input has ended and the dry part is zero, so the tail must be the
        // wet signal alone.
        const double dry = i < input[c].size() ? input[c][i] : 0.0;
        const double expected = wetGain * wet.channels[c][i] + dryGain * dry;
        worst = std::max(worst, std::fabs(got.channels[c][i] - expected));
        peak = std::max(peak, std::fabs(expected));
      }
    // This is tighter than kTolerance because both signals come from the renderer itself, so the
    // reference does not bring in a second way of convolving.
    EXPECT_LT(worst / peak, 1e-6) << "wet " << wetGain << ", dry " << dryGain;
  };
  {
    SCOPED_TRACE("defaults: mix 70, 0 dB");
    check(render({}, "defaults.wav"), std::sqrt(0.7), std::sqrt(0.3));
    EXPECT_NEAR(std::sqrt(0.7), 0.8367, 1e-4);
    EXPECT_NEAR(std::sqrt(0.3), 0.5477, 1e-4);
  }
  {
    SCOPED_TRACE("mix 100, -6 dB");
    // The wet gain is about 0.501; at mix 100 nothing of the dry signal may remain.
    check(render({"-m", "100", "-g", "-6"}, "quieter.wav"), std::pow(10.0, -6.0 / 20.0), 0.0);
  }
  {
    SCOPED_TRACE("mix 0, -40 dB: the dry input times 0.01");
    check(render({"-m", "0", "-g", "-40"}, "dry.wav"), 0.0, 0.01);
  }
  {
    SCOPED_TRACE("mix 25, +12 dB");
    // About 3.98, so wet weighs 1.99 and dry 3.45. Samples may go beyond full scale; the default
    // WAV format is float, which holds them unclipped. The options are written with "=" here,
    // which covers that spelling as well.
    const double g = std::pow(10.0, 12.0 / 20.0);
    check(render({"--mix=25", "--gain=12"}, "loud.wav"), std::sqrt(0.25) * g, std::sqrt(0.75) * g);
  }
  // Mix 0 at 0 dB passes the input through untouched.
  const Sound dry = render({"-m", "0"}, "same.wav");
  // The comparison is exact, and ASSERT stops at the first differing sample instead of reporting
  // thousands. It ends with the input; the tail frames after it are not looked at.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < input[c].size(); ++i) ASSERT_EQ(dry.channels[c][i], input[c][i]) << c << " " << i;
}

// Output length: the input's, plus ceil(tail time x rate) frames unless
// --no-tail; the tail time is the length of the IR as the effect holds it.
struct TailCase {
  const char* name;
  double irRate;  // 0: no IR, the unit impulse
  // Counted at irRate, not at the output's rate.
  std::size_t irFrames;
  bool noTail;
  std::size_t tailFrames;  // expected; for a resampled IR, what the file service delivers
};

void PrintTo(const TailCase& c, std::ostream* os) {
  *os << c.name;
}

class RenderTail : public ::testing::TestWithParam<TailCase> {};

// Renders 5000 frames with or without an IR and checks the length alone. For a resampled IR the
// exact tail is asked of the file service, and the case's own figure serves as a plausibility
// check on it.
TEST_P(RenderTail, OutputIsTheInputPlusTheTail) {
  const TailCase& p = GetParam();
  ScratchFolder scratch;
  writeSound(scratch.path("in.wav"), {noise(5000, 31)}, kRate);
  std::vector<std::string> args = {"-q"};
  if (p.irRate > 0) {
    writeSound(scratch.path("ir.wav"), {decayingNoise(p.irFrames, 32, 0.05, p.irRate)}, p.irRate);
    args.insert(args.end(), {"-i", scratch.path("ir.wav")});
  }
  if (p.noTail) args.push_back("--no-tail");
  args.insert(args.end(), {scratch.path("in.wav"), scratch.path("out.wav")});
  const RunResult run = runRenderer(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::size_t tailFrames = p.tailFrames;
  // A tail dropped by --no-tail must keep its expected 0, and an IR at the input's rate has an
  // exact length, so neither goes through the converter.
  if (p.irRate > 0 && p.irRate != kRate && !p.noTail) {
    const std::size_t delivered = readConverted(scratch.path("ir.wav"), kRate)[0].size();
    // The difference is taken as larger minus smaller because the counts are unsigned: 10885 -
    // 10886 would wrap to a huge number instead of giving a distance of 1.
    EXPECT_LE(std::max(delivered, tailFrames) - std::min(delivered, tailFrames), 1u) << "about the rate ratio";
    tailFrames = delivered;
  }
  const Sound out = readSound(scratch.path("out.wav"));
  EXPECT_EQ(out.frames(), 5000u + tailFrames);
  EXPECT_EQ(out.rate, kRate);
  EXPECT_TRUE(run.out.empty()) << "--quiet prints no summary";
}

INSTANTIATE_TEST_SUITE_P(Tails, RenderTail,
                         ::testing::Values(TailCase{"UnitImpulse", 0, 0, false, 5},
                                           TailCase{"UnitImpulseNoTail", 0, 0, true, 0},
                                           TailCase{"SameRate", kRate, 24000, false, 24000},
                                           TailCase{"SameRateNoTail", kRate, 24000, true, 0},
                                           // 10001 frames at 44.1 kHz are 10885.7 frames at 48 kHz.
                                           TailCase{"Resampled", 44100.0, 10001, false, 10886},
                                           TailCase{"OneSampleIR", kRate, 1, false, 1}),
                         [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

TEST(RenderSignal, EverySliceSizeGivesTheSameConvolution) {
  ScratchFolder scratch;
  const Channels input = {noise(3000, 41), noise(3000, 42)};
  const Channels ir = {decayingNoise(700, 43, 0.004, kRate), decayingNoise(700, 44, 0.004, kRate)};
  writeSound(scratch.path("in.wav"), input, kRate);
  writeSound(scratch.path("ir.wav"), ir, kRate);
  // The slice size must not affect the result, so one reference, computed before the loop, serves
  // all the renders.
  const std::vector<std::vector<double>> expected = {convolve(input[0], ir[0]), convolve(input[1], ir[1])};
  // The sizes include a single frame, sizes that are no power of two (7, 513), and 8192, which is
  // longer than the whole 3700-frame output.
  for (unsigned block : {1u, 7u, 64u, 513u, 2048u, 8192u}) {
    SCOPED_TRACE("block " + std::to_string(block));
    const RunResult run = runRenderer({"-i", scratch.path("ir.wav"), "-m", "100", "-b", std::to_string(block),
                                       scratch.path("in.wav"), scratch.path("out.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Sound out = readSound(scratch.path("out.wav"));
    EXPECT_EQ(out.frames(), 3700u);
    EXPECT_LT(fitOneFactor(expected, out.channels).relativeError, kTolerance);
  }
}

// Sample formats: the type follows the extension; 16 and 24 bits are
// dithered (the error stays within the dither's reach, and is not zero).
struct FormatCase {
  const char* file;
  const char* format;  // --format value, or "" for the default
  int expectedFormat;  // libsndfile major | subtype
  int bits;            // 0: float, exact
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.file << " " << c.format;
}

class RenderFormat : public ::testing::TestWithParam<FormatCase> {};

// Mix 0 without a tail hands the input through unchanged, so any difference found in the file
// comes from converting the samples to the format asked.
TEST_P(RenderFormat, WritesTheTypeAndSamplesAsked) {
  const FormatCase& p = GetParam();
  ScratchFolder scratch;
  const Channels input = {noise(6000, 51, 0.4f), noise(6000, 52, 0.4f)};
  writeSound(scratch.path("in.wav"), input, kRate);
  std::vector<std::string> args = {"-m", "0", "--no-tail"};
  // Tests the first character: for an empty string no --format is given, and the file type's
  // default applies.
  if (*p.format) args.insert(args.end(), {"--format", p.format});
  args.insert(args.end(), {scratch.path("in.wav"), scratch.path(p.file)});
  const RunResult run = runRenderer(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Sound out = readSound(scratch.path(p.file));
  // The masks drop the byte-order bits that libsndfile may report along with the type and subtype.
  EXPECT_EQ(out.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), p.expectedFormat);
  ASSERT_EQ(out.frames(), 6000u);
  double worst = 0.0, sum = 0.0;
  std::size_t changed = 0;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 6000; ++i) {
      const double error = static_cast<double>(out.channels[c][i]) - input[c][i];
      worst = std::max(worst, std::fabs(error));
      sum += error;
      if (error != 0.0) ++changed;
    }
  if (p.bits == 0) {
    EXPECT_EQ(worst, 0.0);
  } else {
    // Full scale runs from -1 to 1, so a step is 2 / 2^bits: for 16 bits, 2^-15 = 1/32768.
    const double lsb = std::ldexp(1.0, 1 - p.bits);
    EXPECT_LE(worst, 1.5 * lsb + 1e-12) << "TPDF dither spans one LSB each side, rounding half an LSB";
    // 12000 is 2 channels of 6000 frames. The error of TPDF dither and rounding has a deviation of
    // half an LSB, so its mean over 12000 samples strays by about 0.005 LSB; the limit of 0.1 is
    // far outside chance but catches truncation, which shifts by half an LSB.
    EXPECT_LT(std::fabs(sum / 12000.0), 0.1 * lsb) << "dither adds no offset";
    EXPECT_GT(changed, 1000u) << "the error is noise, not nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Types, RenderFormat,
                         ::testing::Values(FormatCase{"out.wav", "", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
                                           FormatCase{"out.wav", "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
                                           FormatCase{"out.aiff", "24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
                                           FormatCase{"out.aif", "float", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0},
                                           FormatCase{"out.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
                                           FormatCase{"out.flac", "16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
                                           FormatCase{"out.caf", "", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           // The name is the extension plus the format, since a dot is not allowed
                           // in it: "out.flac" with "" becomes "flac_default". Two cases with the
                           // same extension must differ in format, or the names collide.
                           std::string name = info.param.file;
                           name = name.substr(name.find('.') + 1) + "_" +
                                  (*info.param.format ? info.param.format : "default");
                           return name;
                         });

TEST(RenderSignal, DitherKeepsASignalBelowOneLeastSignificantBit) {
  ScratchFolder scratch;
  // A 1 kHz sine of a quarter of a 16-bit step: plain rounding would write silence.
  std::vector<float> quiet(48000);
  // In 16-bit steps the peak is 0.25, below the half step at which rounding would first give a
  // nonzero sample.
  const double amplitude = 0.25 / 32768.0;
  for (std::size_t i = 0; i < quiet.size(); ++i)
    quiet[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * i / kRate));
  writeSound(scratch.path("in.wav"), {quiet}, kRate);
  const RunResult run =
      runRenderer({"-m", "0", "--no-tail", "--format", "16", scratch.path("in.wav"), scratch.path("out.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Sound out = readSound(scratch.path("out.wav"));
  ASSERT_EQ(out.frames(), quiet.size());
  // Projects the output on the input: their product summed, over the input's energy. Silence gives
  // 0 and a signal kept at its level gives 1, while dither noise largely averages out; over these
  // 48000 samples it moves the ratio by only about 0.013, so the limit of 0.2 leaves wide room.
  double correlation = 0.0, energy = 0.0;
  for (std::size_t i = 0; i < quiet.size(); ++i) {
    correlation += static_cast<double>(out.channels[0][i]) * quiet[i];
    energy += static_cast<double>(quiet[i]) * quiet[i];
  }
  // With TPDF dither the expected output is the signal itself: the ratio is 1
  // on average, within a few percent over a second of audio.
  EXPECT_NEAR(correlation / energy, 1.0, 0.2);
}

// The level of an IR is the same whatever slice size renders it: the
// normalisation depends on the response alone. Each response is rendered
// from an impulse at full mix; the output is the response times the
// normalisation factor, compared between slice sizes in decibels.
struct LevelCase {
  const char* name;
  double seconds;  // 0: the example's hall (2.5 s, stereo)
  // Not read when seconds is 0, since the example's hall is then used as it is made.
  double decaySeconds;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class RenderLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(RenderLevel, IsTheSameForEverySliceSizeWithinAHundredthOfADecibel) {
  const LevelCase c = GetParam();
  ScratchFolder scratch;
  std::string ir = scratch.path("ir.wav");
  // The example program is run with the scratch folder as its argument and is expected to leave
  // hall.wav there.
  if (c.seconds == 0.0) {
    const RunResult made = runProgram(CATHEDRIX_MAKE_EXAMPLE_EXECUTABLE, {scratch.folder()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ir = scratch.path("hall.wav");
  } else {
    const std::size_t frames = static_cast<std::size_t>(c.seconds * kRate);
    writeSound(ir, {decayingNoise(frames, 61, c.decaySeconds, kRate), decayingNoise(frames, 62, c.decaySeconds, kRate)},
               kRate);
  }
  writeSound(scratch.path("in.wav"), {impulse(16), impulse(16)}, kRate);
  // Read back at the input's rate, whichever branch made the file, so the reference is right even
  // if the IR's own rate differs.
  const Channels response = readConverted(ir, kRate);
  ASSERT_EQ(response.size(), 2u);
  // Convolving with the same 16-frame impulse that is rendered puts the reference through the same
  // step as the input.
  const std::vector<std::vector<double>> expected = {convolve(impulse(16), response[0]),
                                                     convolve(impulse(16), response[1])};
  double first = 0.0;
  // 64 must stay first: its level is the one the others are compared with, and a size placed
  // before it would be held against the initial 0 dB.
  for (unsigned block : {64u, 256u, 512u, 1000u, 1024u, 2048u, 4096u, 8192u}) {
    SCOPED_TRACE("block " + std::to_string(block));
    const RunResult run = runRenderer({"-i", ir, "-m", "100", "-b", std::to_string(block), scratch.path("in.wav"),
                                       scratch.path("out.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Fit fit = fitOneFactor(expected, readSound(scratch.path("out.wav")).channels);
    EXPECT_LT(fit.relativeError, kTolerance);
    // A negative factor would give NaN here, which fails the comparison below, so the sign needs
    // no check of its own.
    const double level = 20.0 * std::log10(fit.factor);
    if (block == 64u) first = level;
    // 0.01 dB is a difference of about 0.12 % in the factor.
    EXPECT_NEAR(level, first, 0.01) << "slices of " << block << " against 64";
  }
}

// The lengths lie on both sides of the slice sizes: the 50 ms room is 2400 frames and fits in one
// slice of 4096, while the 3 s hall is 144000 frames and spans many slices of 8192.
INSTANTIATE_TEST_SUITE_P(Responses, RenderLevel,
                         ::testing::Values(LevelCase{"ExampleHall", 0.0, 0.0}, LevelCase{"Room50ms", 0.05, 0.01},
                                           LevelCase{"Hall1s", 1.0, 0.2}, LevelCase{"Hall3s", 3.0, 0.5}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rendertest
