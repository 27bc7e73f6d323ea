// The factory content: each preset restores its IR from the bundle and the
// plug-in then convolves with exactly that file; the generator writes the
// same bytes every time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace fs = std::filesystem;

namespace lv2test {
namespace {

std::string bundle() { return bundlePath(); }

class FactoryPreset : public ::testing::TestWithParam<cathedrix_lv2::FactoryIR> {};

TEST_P(FactoryPreset, RestoresItsIRFromTheBundle) {
  const cathedrix_lv2::FactoryIR& ir = GetParam();
  const std::string file = bundle() + "/impulses/" + ir.id + ".wav";
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 44100, 512, 512);
  ASSERT_TRUE(host.ok());
  host.activate();
  // From the unit impulse, so that every preset loads (the hall plays
  // already in a new instance).
  host.setControl("impulse", cathedrix_lv2::kImpulseUnit);
  ASSERT_EQ(2, host.waitForLoad());
  host.clearNotifications();
  ASSERT_TRUE(host.restorePreset(std::string(CATHEDRIX_LV2_URI) + "/presets#" + ir.id));
  // The hall is in the effect's cache already: it swaps in at once, with no
  // "loading" status. Wait for the report of the file instead, and for a
  // shaped preset for the end of the build its shape asks for (the first
  // "loaded" after a "loading": a load of the file still running is
  // replaced by it).
  const bool shapedPreset = ir.startMs != 0.0f || ir.lengthPercent != 100.0f || ir.stretchPercent != 100.0f ||
                            ir.decayPercent != 100.0f;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const Notification* path = nullptr;
  bool rebuilt = !shapedPreset, rebuilding = false;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    host.idle();
    for (; seen < host.notifications().size(); ++seen) {
      const Notification& n = host.notifications()[seen];
      if (n.property != CATHEDRIX_LV2__loadingStatus) continue;
      if (n.number == 0) rebuilding = true;
      if (n.number == 2 && rebuilding) rebuilt = true;
    }
    path = host.latest(CATHEDRIX_LV2__ir);
    const Notification* status = host.latest(CATHEDRIX_LV2__loadingStatus);
    if (rebuilt && path && status && status->number == 2 && fs::exists(path->text) && fs::equivalent(file, path->text))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(rebuilt);
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(fs::canonical(file), fs::canonical(path->text));
  EXPECT_FLOAT_EQ(ir.mix, host.control("mix"));
  // The Impulse port names it too, for hosts that apply only port values.
  unsigned index = 0;
  while (std::string(cathedrix_lv2::kFactoryIRs[index].id) != ir.id) ++index;
  EXPECT_EQ(cathedrix_lv2::factoryChoice(index), host.control("impulse"));
  // The wet path and the shape that suit the IR, and the rest at the
  // defaults.
  const std::pair<std::uint32_t, float> wetPath[] = {{kCathedrixParam_PreDelay, ir.preDelayMs},
                                                     {kCathedrixParam_Width, ir.widthPercent},
                                                     {kCathedrixParam_LowCut, ir.lowCutHz},
                                                     {kCathedrixParam_HighCut, ir.highCutHz},
                                                     {kCathedrixParam_PeakGain, 0.0f},
                                                     {kCathedrixParam_Start, ir.startMs},
                                                     {kCathedrixParam_Length, ir.lengthPercent},
                                                     {kCathedrixParam_Stretch, ir.stretchPercent},
                                                     {kCathedrixParam_Decay, ir.decayPercent},
                                                     {kCathedrixParam_Reverse, 0.0f}};
  for (const auto& [id, value] : wetPath) EXPECT_FLOAT_EQ(value, host.control(cathedrixParameter(id).symbol));

  // The convolution with exactly that file, through a neutral wet path.
  host.setControl("mix", 100.0f);
  for (const auto& [id, value] : wetPath) host.setControl(cathedrixParameter(id).symbol, cathedrixParameter(id).defaultValue);
  // The file unshaped again: built once more.
  if (shapedPreset) {
    EXPECT_EQ(2, host.waitForLoad());
  }
  const Signal heard = readAtRate(file, 44100);
  const Signal input = makeNoise(2, 2048, 12);
  const Signal output = host.process(input, {512}, heard[0].size());
  const Match m = compareScaled(output, expectedWet(input, heard, 2));
  EXPECT_TRUE(m.ok()) << m.describe();
}

INSTANTIATE_TEST_SUITE_P(Presets, FactoryPreset, ::testing::ValuesIn(cathedrix_lv2::kFactoryIRs),
                         [](const ::testing::TestParamInfo<cathedrix_lv2::FactoryIR>& info) {
                           return std::string(info.param.id);
                         });

TEST(FactoryIRs, TheGeneratorWritesTheSameBytesEveryTime) {
  const char* generator = CATHEDRIX_LV2_FACTORY_IR_GENERATOR;
  TempDir dir;
  // The quotes keep a path with spaces as one argument.
  ASSERT_EQ(0, std::system((std::string("'") + generator + "' '" + dir.path() + "'").c_str()));
  for (const cathedrix_lv2::FactoryIR& ir : cathedrix_lv2::kFactoryIRs) {
    const std::string name = std::string(ir.id) + ".wav";
    // Compares with the files in the bundle, so a stale bundle fails as well as a generator whose
    // output varies.
    EXPECT_EQ(testsupport::readBytes(bundle() + "/impulses/" + name), testsupport::readBytes(dir.file(name)))
        << name;
  }
}

}  // namespace
}  // namespace lv2test
