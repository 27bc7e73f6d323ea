// The plug-in in hosts that give fewer features than ours: none at all
// (ecasound), urid:map alone (ffmpeg), and every combination on the way to
// all of them. Each instance starts with the factory hall, loads an IR
// chosen by the Impulse port (and, where the host can send atoms, a file by
// patch:Set) and matches the reference convolution of that IR.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace lv2test {
namespace {

struct FeatureCase {
  const char* name;
  HostFeatures features;
  unsigned channels;
  std::vector<std::uint32_t> blocks;
};

void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

Signal factoryIR(const char* id, double rate) {
  return readAtRate(bundlePath() + "/impulses/" + id + ".wav", rate);
}

constexpr std::size_t kInputFrames = 2400;

// Every render ends in silence longer than the longest IR of the test (the
// hall), so that no earlier input reaches into the next render, and on a
// multiple of the largest partition: an IR that swaps in while the engine
// is inside a block is not heard exactly for a while (a fault of the
// engine's, not of the host features).
std::size_t settle() {
  const std::size_t hall = factoryIR("hall", 48000)[0].size();
  const std::size_t unit = 65536;
  return (hall + kInputFrames + unit) / unit * unit - kInputFrames;
}

// Renders `input` until the output is the reference convolution with `ir`
// (a host without urid:map cannot hear when a load ends: it listens), at
// most `timeout`.
Match renderUntilExact(OfflineHost& host, const Signal& input, const Signal& ir, const FeatureCase& c,
                       std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto expected = expectedWet(input, ir, c.channels);
  const std::size_t tail = settle();
  Match m;
  do {
    m = compareScaled(host.process(input, c.blocks, tail), expected);
    if (m.ok()) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return m;
}

class PluginHostFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(PluginHostFeatures, StartsWithTheHallAndLoadsIRsExactly) {
  const FeatureCase& c = GetParam();
  const double rate = 48000;
  OfflineHost host(c.channels == 2 ? CATHEDRIX_LV2_STEREO_URI : CATHEDRIX_LV2_MONO_URI, rate, 512, 512, c.features);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.setControl("mix", 100.0f);
  const Signal input = makeNoise(c.channels, kInputFrames, 7);

  // A new instance: the hall, from the first cycle.
  const Signal hall = factoryIR("hall", rate);
  Match m = compareScaled(host.process(input, c.blocks, settle()), expectedWet(input, hall, c.channels));
  EXPECT_TRUE(m.ok()) << "hall: " << m.describe();

  // A factory IR by the Impulse port.
  host.setControl("impulse", static_cast<float>(cathedrix_lv2::factoryChoice(0)));
  if (c.features.map) {
    ASSERT_EQ(2, host.waitForLoad());
  }
  m = renderUntilExact(host, input, factoryIR("room", rate), c);
  EXPECT_TRUE(m.ok()) << "room: " << m.describe();

  // Back to the unit impulse.
  host.setControl("impulse", static_cast<float>(cathedrix_lv2::kImpulseUnit));
  if (c.features.map) {
    ASSERT_EQ(2, host.waitForLoad());
  }
  m = renderUntilExact(host, input, Signal(1, std::vector<float>{1.0f}), c);
  EXPECT_TRUE(m.ok()) << "unit impulse: " << m.describe();

  if (c.features.map) {
    // A file by patch:Set.
    TempDir dir;
    const Signal ir = makeIR(c.channels, 12000, 3);
    writeSoundFile(dir.file("ir.wav"), rate, ir);
    host.sendPath(dir.file("ir.wav"));
    ASSERT_EQ(2, host.waitForLoad());
    m = renderUntilExact(host, input, ir, c);
    EXPECT_TRUE(m.ok()) << "file: " << m.describe();
  }
  if (c.features.log) {
    // The outcome of each load, as a note.
    bool noted = false;
    for (const LogLine& line : host.logLines())
      noted = noted || (line.type == LV2_LOG__Note && line.text.find("ir.wav") != std::string::npos);
    EXPECT_TRUE(noted);
  }
  host.deactivate();
}

HostFeatures features(bool map, bool worker, bool options, bool log) {
  HostFeatures f;
  f.map = map;
  f.worker = worker;
  f.options = options;
  f.log = log;
  return f;
}

const std::vector<std::uint32_t> k512{512};
const std::vector<std::uint32_t> kMixed{512, 100, 412, 64};

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginHostFeatures,
    ::testing::Values(FeatureCase{"None", features(false, false, false, false), 2, kMixed},
                      FeatureCase{"NoneMono", features(false, false, false, false), 1, k512},
                      FeatureCase{"MapAlone", features(true, false, false, false), 2, kMixed},
                      FeatureCase{"MapAndWorker", features(true, true, false, false), 2, k512},
                      FeatureCase{"MapAndOptions", features(true, false, true, false), 2, kMixed},
                      FeatureCase{"MapAndLog", features(true, false, false, true), 2, k512},
                      FeatureCase{"All", features(true, true, true, true), 2, kMixed}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

// A choice the host sets before activate() (ecasound, PipeWire) plays from
// the first sample, also when the host's cycles are shorter than its
// largest block (PipeWire: 1024-frame cycles, 8192 announced).
TEST(PluginActivate, AChoiceSetBeforeActivatePlaysFromTheFirstSample) {
  const Signal plate = factoryIR("plate", 48000);
  for (const auto& sizes : {std::pair<int, std::uint32_t>{8192, 1024}, {512, 512}, {4096, 64}}) {
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, sizes.first, static_cast<int>(sizes.second));
    ASSERT_TRUE(host.ok());
    host.setControl("impulse", static_cast<float>(cathedrix_lv2::factoryChoice(2)));
    host.setControl("mix", 100.0f);
    host.activate();
    const Signal input = makeNoise(2, 4800, 7);
    const Match m = compareScaled(host.process(input, {sizes.second}, plate[0].size()), expectedWet(input, plate, 2));
    EXPECT_TRUE(m.ok()) << "largest block " << sizes.first << ", cycles of " << sizes.second << ": " << m.describe();
    host.deactivate();
  }
}

}  // namespace
}  // namespace lv2test
