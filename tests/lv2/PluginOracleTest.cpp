// The plug-in in our own offline host against the reference convolution:
// how the IR arrives (patch:Set with and without a terminating zero, state
// with an absolute or a mapped relative path), what it is (mono on stereo,
// split and true stereo, another rate), and how the host slices its cycles.
// Every case ends in output that matches within 1e-4 of its peak, with the
// IR described on the notify port in the editor's words and the gain the
// output shows, or in the IR in use left as it was plus the failure on the
// notify port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
// GCC 12 warns of a member of std::regex's automaton "maybe used
// uninitialized" when optimising with the sanitizers, inside libstdc++.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace lv2test {
namespace {

const std::string kStatus = CATHEDRIX_LV2__loadingStatus;
const std::string kError = CATHEDRIX_LV2__error;
const std::string kIR = CATHEDRIX_LV2__ir;
const std::string kDescription = CATHEDRIX_LV2__irDescription;
const std::string kLoadingStatus = CATHEDRIX_LV2__loadingStatus;

enum class Delivery { SetWithZero, SetWithoutZero, StateAbsolute, StateRelative };

std::vector<std::uint32_t> randomBlocks(unsigned seed, std::size_t count) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> length(1, 512);
  std::vector<std::uint32_t> blocks(count);
  for (auto& b : blocks) b = length(random);
  return blocks;
}

// A state folder whose state.ttl names the IR by `pathText` (absolute, or
// relative to the folder).
void writeState(const std::string& folder, const std::string& uri, const std::string& pathText) {
  std::ofstream out(folder + "/state.ttl");
  out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
         "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
         "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
         "<> a pset:Preset ;\n"
         "  lv2:appliesTo <"
      << uri << "> ;\n  state:state [\n    <" << CATHEDRIX_LV2__ir << "> \"" << pathText
      << "\"^^atom:Path\n  ] .\n";
}

struct OracleCase {
  const char* name;
  unsigned pluginChannels;
  unsigned irChannels;
  double irSeconds;
  double irRate;
  double hostRate;
  Delivery delivery;
  std::vector<std::uint32_t> blocks;
  int maxBlock;
  const char* shape;  // the editor's words for the IR, before the gain
  // The host's nominal block length: 0 for maxBlock, -1 for none (the
  // engine's frame then follows the first cycles, changed while it plays).
  int nominalBlock = 0;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

// "NAME: SHAPE, -12.3 dB, played at 48 kHz": the file's name, the editor's
// words, and the normalisation gain, which is the gain the output was found
// to carry against the reference (to the tenth of a dB it is shown with).
void expectDescription(const OfflineHost& host, const std::string& name, const std::string& shape, double scale) {
  const Notification* description = host.latest(kDescription);
  ASSERT_NE(nullptr, description);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(description->text, parts,
                               std::regex("(.*): (.*), ([+-][0-9]+\\.[0-9]) dB, played at 48 kHz")))
      << description->text;
  EXPECT_EQ(name, parts[1].str());
  EXPECT_EQ(shape, parts[2].str());
  EXPECT_NEAR(20.0 * std::log10(scale), std::stod(parts[3].str()), 0.051) << description->text;
}

void runOracleCase(const OracleCase& c) {
  TempDir dir;
  const Signal ir = makeIR(c.irChannels, static_cast<std::size_t>(c.irSeconds * c.irRate), 5);
  // A length that is no multiple of 8, so a path without its zero is
  // followed by padding (which the host fills with non-zero bytes).
  std::string name = "hall-ir.wav";
  if ((dir.path().size() + 1 + name.size()) % 8 == 0) name = "hall-irs.wav";
  const std::string file = dir.file(name);
  writeSoundFile(file, c.irRate, ir);
  const Signal heard = readAtRate(file, c.hostRate);

  OfflineHost host(c.pluginChannels == 2 ? CATHEDRIX_LV2_STEREO_URI : CATHEDRIX_LV2_MONO_URI, c.hostRate, c.maxBlock,
                   c.nominalBlock == 0 ? c.maxBlock : c.nominalBlock);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.setControl("mix", 100.0f);
  switch (c.delivery) {
    case Delivery::SetWithZero: host.sendPath(file, true); break;
    case Delivery::SetWithoutZero: host.sendPath(file, false); break;
    case Delivery::StateAbsolute:
      writeState(dir.path(), c.pluginChannels == 2 ? CATHEDRIX_LV2_STEREO_URI : CATHEDRIX_LV2_MONO_URI, file);
      ASSERT_TRUE(host.restoreState(dir.path()));
      break;
    case Delivery::StateRelative:
      writeState(dir.path(), c.pluginChannels == 2 ? CATHEDRIX_LV2_STEREO_URI : CATHEDRIX_LV2_MONO_URI, name);
      ASSERT_TRUE(host.restoreState(dir.path()));
      break;
  }
  ASSERT_EQ(2, host.waitForLoad());
  const Notification* path = host.latest(kIR);
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(file, path->text);

  const Signal input = makeNoise(c.pluginChannels, static_cast<std::size_t>(0.25 * c.hostRate), 9);
  const Signal output = host.process(input, c.blocks, heard[0].size());
  const Match m = compareScaled(output, expectedWet(input, heard, c.pluginChannels));
  EXPECT_TRUE(m.ok()) << m.describe();
  expectDescription(host, name, c.shape, m.scale);
  host.deactivate();
}

class PluginOracle : public ::testing::TestWithParam<OracleCase> {};
TEST_P(PluginOracle, MatchesTheReferenceConvolution) { runOracleCase(GetParam()); }

const std::vector<std::uint32_t> k512{512};
const std::vector<std::uint32_t> kMixed{512, 100, 412};
const char* const kStereo1 = "Split Stereo, 1.0 seconds";
const char* const kStereo10 = "Split Stereo, 10.0 seconds";

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginOracle,
    ::testing::Values(
        OracleCase{"SetWithZero", 2, 2, 1.0, 48000, 48000, Delivery::SetWithZero, k512, 512, kStereo1},
        OracleCase{"SetWithoutZero", 2, 2, 1.0, 48000, 48000, Delivery::SetWithoutZero, k512, 512, kStereo1},
        OracleCase{"StateAbsolutePath", 2, 2, 1.0, 48000, 48000, Delivery::StateAbsolute, k512, 512, kStereo1},
        OracleCase{"StateMappedRelativePath", 2, 2, 1.0, 48000, 48000, Delivery::StateRelative, k512, 512, kStereo1},
        OracleCase{"MonoIRonStereo", 2, 1, 1.0, 48000, 48000, Delivery::SetWithZero, kMixed, 512, "Mono, 1.0 seconds"},
        OracleCase{"TrueStereoIR", 2, 4, 1.0, 48000, 48000, Delivery::SetWithZero, kMixed, 512,
                   "True Stereo, 1.0 seconds"},
        OracleCase{"MonoPlugin", 1, 1, 1.0, 48000, 48000, Delivery::SetWithZero, kMixed, 512, "Mono, 1.0 seconds"},
        OracleCase{"IRat44k1Heardat48k", 2, 2, 1.0, 44100, 48000, Delivery::SetWithZero, k512, 512,
                   "Split Stereo, 1.0 seconds, 44.1 kHz file"},
        OracleCase{"OneSecondRandomBlocks", 2, 2, 1.0, 48000, 48000, Delivery::SetWithZero, randomBlocks(3, 600),
                   512, kStereo1},
        OracleCase{"TenSecondsBlocks512", 2, 2, 10.0, 48000, 48000, Delivery::SetWithZero, k512, 512, kStereo10},
        OracleCase{"TenSecondsBlocks512_100_412", 2, 2, 10.0, 48000, 48000, Delivery::SetWithZero, kMixed, 512,
                   kStereo10},
        OracleCase{"TenSecondsRandomBlocks", 2, 2, 10.0, 48000, 48000, Delivery::SetWithZero, randomBlocks(3, 4000),
                   512, kStereo10},
        OracleCase{"TenSecondsBlocks4096", 2, 2, 10.0, 48000, 48000, Delivery::SetWithZero, {4096}, 4096,
                   kStereo10},
        // No nominal block length: after the first cycles the engine's frame
        // becomes their longest, while the IR plays.
        OracleCase{"NoNominalMax8192Blocks512", 2, 2, 1.0, 48000, 48000, Delivery::SetWithZero, k512, 8192, kStereo1,
                   -1},
        OracleCase{"NoNominalMax8192RandomBlocks", 2, 2, 1.0, 48000, 48000, Delivery::SetWithZero,
                   randomBlocks(5, 600), 8192, kStereo1, -1},
        OracleCase{"NoNominalMax4096Blocks512_100_412", 1, 1, 1.0, 48000, 48000, Delivery::SetWithZero, kMixed, 4096,
                   "Mono, 1.0 seconds", -1}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

// A file that cannot be used leaves the IR in use in place, and the notify
// port says why.
struct FailureCase {
  const char* name;
  const char* file;     // created with `content` unless null content
  const char* content;  // null: the file does not exist
};

class PluginLoadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PluginLoadFailure, KeepsTheIRInUseAndNotifiesTheFailure) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const Signal ir = makeIR(2, 24000, 8);
  const std::string good = dir.file("good.wav");
  writeSoundFile(good, 48000, ir);
  const std::string bad = dir.file(c.file);
  if (c.content) std::ofstream(bad) << c.content;

  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 512, 512);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.setControl("mix", 100.0f);
  host.sendPath(good);
  ASSERT_EQ(2, host.waitForLoad());
  host.clearNotifications();
  host.sendPath(bad, false);
  ASSERT_EQ(1, host.waitForLoad());
  const Notification* error = host.latest(kError);
  ASSERT_NE(nullptr, error);
  EXPECT_NE(std::string::npos, error->text.find(bad)) << error->text;
  EXPECT_NE(std::string::npos, error->text.find("failed to load")) << error->text;
  const Notification* path = host.latest(kIR);
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(good, path->text);

  const Signal input = makeNoise(2, 12000, 4);
  const Signal output = host.process(input, kMixed, ir[0].size());
  const Match m = compareScaled(output, expectedWet(input, ir, 2));
  EXPECT_TRUE(m.ok()) << m.describe();
}

// A path longer than the effect takes is refused by name, as too long (not
// as a file that was not found), and no load starts.
TEST(PluginLoadFailure, APathLongerThanTheEffectTakesIsNamedAndRefusedAsTooLong) {
  TempDir dir;
  const Signal ir = makeIR(2, 24000, 8);
  const std::string good = dir.file("good.wav");
  writeSoundFile(good, 48000, ir);
  std::string longPath = dir.file("");
  while (longPath.size() <= 1100) longPath += std::string(60, 'd') + "/";
  longPath += "hall.wav";

  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 512, 512);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.sendPath(good);
  ASSERT_EQ(2, host.waitForLoad());
  host.clearNotifications();
  host.sendPath(longPath);
  for (int i = 0; i < 5; ++i) host.idle();
  const Notification* error = host.latest(kError);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(0u, error->text.rfind(longPath.substr(0, 200), 0)) << error->text;
  EXPECT_NE(std::string::npos, error->text.find("path too long")) << error->text;
  const Notification* status = host.latest(kLoadingStatus);
  ASSERT_NE(nullptr, status);
  EXPECT_EQ(2, status->number);
  const Notification* path = host.latest(kIR);
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(good, path->text);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLoadFailure,
                         ::testing::Values(FailureCase{"MissingFile", "missing.wav", nullptr},
                                           FailureCase{"NotAudio", "notes.wav", "these are not samples"},
                                           FailureCase{"EmptyFile", "empty.wav", ""}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// "Loaded" comes when the new IR is heard: from the cycle that carries the
// notice on, no frame is rendered with the IR it replaced, whatever the
// largest slice the host allows and however it slices its cycles. The old
// IR is an impulse, the new one the same impulse inverted: under a steady
// input every output frame shows by its sign which one made it.
struct SwapCase {
  const char* name;
  int maxBlock;
  int nominalBlock;  // -1: the host does not say
  std::vector<std::uint32_t> blocks;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class PluginSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(PluginSwap, NoFrameAfterTheLoadedNoticeIsRenderedWithTheOldIR) {
  const SwapCase& c = GetParam();
  TempDir dir;
  const std::string before = dir.file("before.wav"), after = dir.file("after.wav");
  writeSoundFile(before, 48000, {{1.0f}, {1.0f}});
  writeSoundFile(after, 48000, {{-1.0f}, {-1.0f}});

  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, c.maxBlock, c.nominalBlock);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.setControl("mix", 100.0f);
  host.sendPath(before);
  ASSERT_EQ(2, host.waitForLoad());

  std::uint32_t longest = 0;
  for (std::uint32_t b : c.blocks) longest = std::max(longest, b);
  const std::vector<float> steady(longest, 0.25f);
  std::vector<float> left(longest), right(longest);
  const std::vector<const float*> in{steady.data(), steady.data()};
  const std::vector<float*> out{left.data(), right.data()};
  // A few cycles on the old IR first, then the new one asked for.
  for (int i = 0; i < 8; ++i) host.run(in, out, c.blocks[i % c.blocks.size()]);
  host.clearNotifications();
  host.sendPath(after);

  bool noticed = false;
  std::size_t oldAfterNotice = 0, newFrames = 0, afterNotice = 0, cycles = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Until the notice and well past it.
  while (afterNotice < 4u * static_cast<std::size_t>(c.maxBlock) + 48000u &&
         std::chrono::steady_clock::now() < deadline) {
    const std::uint32_t frames = c.blocks[cycles++ % c.blocks.size()];
    host.run(in, out, frames);
    if (!noticed)
      for (const Notification& n : host.notifications())
        if (n.property == kStatus && n.number == 2) noticed = true;
    for (std::uint32_t j = 0; j < frames; ++j) {
      ASSERT_NE(0.0f, left[j]) << "cycle " << cycles << " frame " << j;
      const bool old = left[j] > 0.0f || right[j] > 0.0f;
      if (noticed && old) ++oldAfterNotice;
      if (noticed) ++afterNotice;
      if (!old) ++newFrames;
    }
  }
  ASSERT_TRUE(noticed) << "no loaded notice";
  EXPECT_EQ(0u, oldAfterNotice) << "frames on the old IR from the cycle of the notice on";
  EXPECT_GT(newFrames, 0u);
  const Notification* path = host.latest(kIR);
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(after, path->text);
  host.deactivate();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PluginSwap,
    ::testing::Values(SwapCase{"Max512Calls512", 512, 512, {512}}, SwapCase{"Max2048Calls512", 2048, -1, {512}},
                      SwapCase{"Max8192Nominal512Calls512", 8192, 512, {512}},
                      SwapCase{"Max8192Calls512", 8192, -1, {512}},
                      SwapCase{"Max8192Nominal512CallsSplit", 8192, 512, {512, 100, 412}},
                      SwapCase{"Max4096Calls1000", 4096, -1, {1000}},
                      SwapCase{"Max131072Calls512", 131072, -1, {512}},
                      SwapCase{"Max8192Calls8192", 8192, 8192, {8192}}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lv2test
