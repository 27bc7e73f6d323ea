// A plug-in state outside the plug-in: cathedrix-render renders it exactly as
// the plug-in sounds, and cathedrix-lv2-preset turns it into the renderer's
// .aupreset-shaped preset and back without losing a setting.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>

#include "hosts/lv2/PluginURIs.h"
#include "hosts/files/StateFile.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace lv2test {
namespace {

// Returns what std::system gives, a raw wait status on Linux and not the exit code itself, so
// callers only compare it with zero. The command passes through a shell, which is why they put
// each path in single quotes.
int runProgram(const std::string& command) {
  return std::system(("CATHEDRIX_LOG=off " + command + " > /dev/null 2>&1").c_str());
}

// A file that cannot be opened gives a Signal with no channels, so a caller has to check the
// number of channels before it indexes one.
Signal readSound(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  // This call counts in frames, not samples, so the buffer must hold frames times channels floats.
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  Signal out(info.channels, std::vector<float>(static_cast<std::size_t>(info.frames)));
  // Splits the interleaved samples by channel: in a stereo file, frame 3 of channel 1 comes from
  // index 3 * 2 + 1 = 7.
  for (sf_count_t j = 0; j < info.frames; ++j)
    for (int c = 0; c < info.channels; ++c) out[c][j] = interleaved[j * info.channels + c];
  return out;
}

// The wet path's and the response's shape's ports of the saved state: every
// one away from its default.
const std::pair<const char*, float> kWetPath[] = {
    {"predelay", 12.5f}, {"width", 150.0f},  {"lowcut", 90.0f},  {"highcut", 9000.0f}, {"peakfreq", 700.0f},
    {"peakgain", 4.5f},  {"peakq", 2.0f},    {"irstart", 2.0f},  {"irlength", 90.0f},  {"stretch", 120.0f},
    {"decay", 70.0f},    {"reverse", 1.0f}};

// A state saved by the plug-in: an IR, mix 80 %, gain -3 dB, a wet path, a
// shaped response.
struct SavedState {
  TempDir dir;
  Signal ir = makeIR(2, 9600, 31);
  Signal input = makeNoise(2, 4800, 8);
  Signal pluginOutput;
  // The order matters: the controls are set and the load is waited for before the state is saved,
  // so that the state and the output recorded after it both belong to the same settings and the
  // same IR.
  SavedState() {
    writeSoundFile(dir.file("plate.wav"), 48000, ir);
    writeSoundFile(dir.file("in.wav"), 48000, input);
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 512, 512);
    host.activate();
    host.setControl("mix", 80.0f);
    host.setControl("gain", -3.0f);
    for (const auto& [symbol, value] : kWetPath) host.setControl(symbol, value);
    host.sendPath(dir.file("plate.wav"));
    host.waitForLoad();
    host.saveState(dir.file("state"));
    pluginOutput = host.process(input, {512}, ir[0].size());
  }
};

TEST(PluginStateOffline, TheRendererRendersAPluginStateAsThePluginSoundsIt) {
  SavedState saved;
  ASSERT_FALSE(saved.pluginOutput.empty());
  // In the plug-in's slices, so that the two agree to the last bits.
  ASSERT_EQ(0, runProgram(std::string(CATHEDRIX_RENDER_PROGRAM) + " -b 512 --preset '" + saved.dir.file("state") +
                          "' '" + saved.dir.file("in.wav") + "' '" + saved.dir.file("out.wav") + "'"));
  const Signal rendered = readSound(saved.dir.file("out.wav"));
  // Also catches a missing or unreadable output file, for which readSound returns no channels,
  // before the channels are indexed below.
  ASSERT_EQ(2u, rendered.size());
  const std::size_t n = std::min(rendered[0].size(), saved.pluginOutput[0].size());
  // Only the common length is compared, so it must not be short: 4800 + 9600 - 1 = 14399 frames,
  // the input convolved with the whole IR. A rendering without its tail fails here.
  ASSERT_GE(n, saved.input[0].size() + saved.ir[0].size() - 1);
  double peak = 0, error = 0;
  for (unsigned c = 0; c < 2; ++c)
    for (std::size_t j = 0; j < n; ++j) {
      peak = std::max(peak, std::fabs(double(saved.pluginOutput[c][j])));
      error = std::max(error, std::fabs(double(rendered[c][j]) - saved.pluginOutput[c][j]));
    }
  // The limit is relative to the plug-in's peak: at a peak of 0.5, no sample may differ by more
  // than 0.0000005.
  EXPECT_LE(error, 1e-6 * peak) << "largest difference " << error << " of peak " << peak;
}

TEST(PluginStateOffline, AStateBecomesAnAupresetAndComesBackTheSame) {
  SavedState saved;
  const std::string preset = saved.dir.file("plate.aupreset");
  const std::string back = saved.dir.file("back");
  // The same program runs both ways, with the preset as output first and as input next; the state
  // it writes goes to a new folder, so the original stays there to compare with.
  ASSERT_EQ(0, runProgram(std::string(CATHEDRIX_PRESET_PROGRAM) + " '" + saved.dir.file("state") + "' '" + preset + "'"));
  ASSERT_EQ(0, runProgram(std::string(CATHEDRIX_PRESET_PROGRAM) + " '" + preset + "' '" + back + "'"));
  std::string error;
  const auto before = cathedrix_lv2::readLV2State(saved.dir.file("state"), &error);
  ASSERT_TRUE(before) << error;
  const auto after = cathedrix_lv2::readLV2State(back, &error);
  ASSERT_TRUE(after) << error;
  // The fallback of -1 equals neither expected value, so a setting missing from the converted
  // state fails the comparison.
  EXPECT_EQ(80.0f, after->mix.value_or(-1));
  EXPECT_EQ(-3.0f, after->gain.value_or(-1));
  for (const auto& [symbol, value] : kWetPath) {
    // Finds the id by walking the parameter table, comparing text through std::string. An unknown
    // symbol leaves id at the count, which the assertion stops before id is used as a key.
    std::uint32_t id = 0;
    while (id < kCathedrixParameterCount && cathedrixParameter(id).symbol != std::string(symbol)) ++id;
    ASSERT_LT(id, kCathedrixParameterCount) << symbol;
    // Checking the state before conversion as well tells a value lost in saving from one lost in
    // converting. No value in kWetPath is -1, so an absent entry cannot pass.
    EXPECT_EQ(value, before->wetPath.count(id) ? before->wetPath.at(id) : -1.0f) << symbol;
    EXPECT_EQ(value, after->wetPath.count(id) ? after->wetPath.at(id) : -1.0f) << symbol;
  }
  EXPECT_EQ(before->irPath, after->irPath);
  EXPECT_EQ(saved.dir.file("plate.wav"), after->irPath);

  // And the converted state restores in the plug-in.
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 512, 512);
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.restoreState(back));
  ASSERT_EQ(2, host.waitForLoad());
  EXPECT_EQ(80.0f, host.control("mix"));
  EXPECT_EQ(-3.0f, host.control("gain"));
  for (const auto& [symbol, value] : kWetPath) EXPECT_EQ(value, host.control(symbol)) << symbol;
}

TEST(PluginStateOffline, AStateWhoseIRIsNowhereIsRefusedByTheRenderer) {
  SavedState saved;
  // Both places must be emptied, the original and the entry of that name in the state folder, or
  // the renderer could still find the IR. It does not matter if either is already gone.
  std::remove(saved.dir.file("plate.wav").c_str());
  std::remove(saved.dir.file("state/plate.wav").c_str());
  EXPECT_NE(0, runProgram(std::string(CATHEDRIX_RENDER_PROGRAM) + " --preset '" + saved.dir.file("state") + "' '" +
                          saved.dir.file("in.wav") + "' '" + saved.dir.file("out.wav") + "'"));
}

// The plug-in plays an IR at the same level whatever slice size its host
// calls it with, and the renderer (at its default slice) at that level too:
// the normalisation depends on the response alone.
struct LevelCase {
  const char* name;
  double seconds;  // 0: the example's hall (2.5 s)
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the
// struct's bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class PluginLevel : public ::testing::TestWithParam<LevelCase> {};

// A unit impulse makes the output the response itself, times one factor. compareScaled fits that
// factor for the renderer and for each slice size, and the factors are compared in decibels.
TEST_P(PluginLevel, IsTheRenderersForEverySliceSizeWithinAHundredthOfADecibel) {
  TempDir dir;
  std::string file = dir.file("ir.wav");
  if (GetParam().seconds == 0.0) {
    ASSERT_EQ(0, runProgram(std::string(CATHEDRIX_MAKE_EXAMPLE_PROGRAM) + " '" + dir.path() + "'"));
    file = dir.file("hall.wav");
  } else {
    writeSoundFile(file, 48000, makeIR(2, static_cast<std::size_t>(GetParam().seconds * 48000), 17));
  }
  const Signal heard = readAtRate(file, 48000);
  // Sixteen silent frames per channel; the copy below gets a one in the first frame of both
  // channels.
  const Signal input = {std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f)};
  Signal impulse = input;
  impulse[0][0] = impulse[1][0] = 1.0f;
  writeSoundFile(dir.file("in.wav"), 48000, impulse);
  const auto expected = expectedWet(impulse, heard, 2);

  ASSERT_EQ(0, runProgram(std::string(CATHEDRIX_RENDER_PROGRAM) + " -m 100 -i '" + file + "' '" +
                          dir.file("in.wav") + "' '" + dir.file("out.wav") + "'"));
  const Match rendered = compareScaled(readSound(dir.file("out.wav")), expected);
  ASSERT_TRUE(rendered.ok()) << rendered.describe();
  // The logarithm is finite because ok() has already required a scale above zero.
  const double rendererLevel = 20.0 * std::log10(rendered.scale);

  // Each size needs its own host, since the block length is given at construction. 1000 is the one
  // size here that is no power of two.
  for (std::uint32_t slice : {64u, 512u, 1000u, 4096u, 8192u}) {
    SCOPED_TRACE("slices of " + std::to_string(slice));
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, static_cast<int>(slice), static_cast<int>(slice));
    ASSERT_TRUE(host.ok());
    host.activate();
    // expectedWet holds no dry signal, so any dry part in the output would spoil the fit.
    host.setControl("mix", 100.0f);
    host.sendPath(file);
    ASSERT_EQ(2, host.waitForLoad());
    const Match played = compareScaled(host.process(impulse, {slice}, heard[0].size()), expected);
    ASSERT_TRUE(played.ok()) << played.describe();
    // 0.01 dB allows the two factors to differ by about 0.12 percent.
    EXPECT_NEAR(20.0 * std::log10(played.scale), rendererLevel, 0.01);
    host.deactivate();
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, PluginLevel,
                         ::testing::Values(LevelCase{"ExampleHall", 0.0}, LevelCase{"Hall1s", 1.0},
                                           LevelCase{"Hall3s", 3.0}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lv2test
