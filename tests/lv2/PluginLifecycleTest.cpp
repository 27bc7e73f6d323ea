// The orders in which hosts drive a plug-in: instantiate and clean up
// without ever activating, deactivate and activate again (as after an
// export) and keep rendering exactly, many instances side by side, and
// instances removed while their IR loads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace lv2test {
namespace {

const std::vector<std::uint32_t> kBlocks{256};

TEST(PluginLifecycle, InstantiatedAndCleanedUpWithoutActivation) {
  for (const char* uri : {CATHEDRIX_LV2_STEREO_URI, CATHEDRIX_LV2_MONO_URI}) {
    OfflineHost host(uri, 44100, 256);
    EXPECT_TRUE(host.ok());
  }
}

// Rates no audio runs at are refused at instantiate (at 1 Hz every IR would
// fail to convert later); the ends of the range are taken.
struct RateCase {
  const char* name;
  double rate;
  bool taken;
};

class PluginSampleRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PluginSampleRate, IsTakenOnlyBetween8kHzAnd768kHz) {
  const RateCase& c = GetParam();
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, c.rate, 256);
  EXPECT_EQ(c.taken, host.ok()) << c.rate << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Rates, PluginSampleRate,
                         ::testing::Values(RateCase{"OneHertz", 1.0, false}, RateCase{"Zero", 0.0, false},
                                           RateCase{"Negative", -48000.0, false},
                                           RateCase{"JustBelow8kHz", 7999.0, false},
                                           RateCase{"At8kHz", 8000.0, true}, RateCase{"At768kHz", 768000.0, true},
                                           RateCase{"JustAbove768kHz", 768001.0, false},
                                           RateCase{"NotANumber", std::nan(""), false}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST(PluginLifecycle, RendersExactlyAgainAfterDeactivateAndActivate) {
  TempDir dir;
  const Signal ir = makeIR(2, 9000, 2);
  writeSoundFile(dir.file("ir.wav"), 48000, ir);
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256, 256);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.setControl("mix", 100.0f);
  host.sendPath(dir.file("ir.wav"));
  ASSERT_EQ(2, host.waitForLoad());
  const Signal input = makeNoise(2, 4800, 6);
  for (int round = 0; round < 3; ++round) {
    const Signal output = host.process(input, kBlocks, ir[0].size());
    const Match m = compareScaled(output, expectedWet(input, ir, 2));
    EXPECT_TRUE(m.ok()) << "round " << round << ": " << m.describe();
    host.deactivate();
    host.activate();
  }
  host.deactivate();
}

TEST(PluginLifecycle, TwentyInstancesSideBySide) {
  TempDir dir;
  const Signal ir = makeIR(1, 6000, 3);
  writeSoundFile(dir.file("ir.wav"), 48000, ir);
  std::vector<std::unique_ptr<OfflineHost>> hosts;
  for (int i = 0; i < 20; ++i) {
    hosts.emplace_back(new OfflineHost(i % 2 ? CATHEDRIX_LV2_MONO_URI : CATHEDRIX_LV2_STEREO_URI, 48000, 256, 256));
    ASSERT_TRUE(hosts.back()->ok());
    hosts.back()->activate();
    hosts.back()->setControl("mix", 100.0f);
    hosts.back()->sendPath(dir.file("ir.wav"));
  }
  for (auto& host : hosts) ASSERT_EQ(2, host->waitForLoad());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const Signal input = makeNoise(hosts[i]->channels(), 2400, static_cast<unsigned>(i));
    const Signal output = hosts[i]->process(input, kBlocks, ir[0].size());
    const Match m = compareScaled(output, expectedWet(input, ir, hosts[i]->channels()));
    EXPECT_TRUE(m.ok()) << "instance " << i << ": " << m.describe();
  }
  // Cleaned up in another order than they were made.
  for (std::size_t i = 0; i < hosts.size(); i += 2) hosts[i].reset();
}

TEST(PluginLifecycle, RemovedAtAnyPointOfALoad) {
  // A host that removes the plug-in right after giving it an IR: the load
  // ends (and reports) on the effect's loader thread at any moment of the
  // teardown, before, during or after it. 100 instances in turn, each
  // cleaned up 0 to 20 ms after its patch:Set; the reports of a load must
  // never reach a plug-in that is being destroyed.
  TempDir dir;
  writeSoundFile(dir.file("ir.wav"), 48000, makeIR(2, 12000, 4));
  std::mt19937 pick(17);
  std::uniform_int_distribution<int> pauseMicroseconds(0, 20000);
  const Signal input = makeNoise(2, 64, 1);
  Signal output(2, std::vector<float>(64));
  const std::vector<const float*> in{input[0].data(), input[1].data()};
  const std::vector<float*> out{output[0].data(), output[1].data()};
  for (int i = 0; i < 100; ++i) {
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256, 64);
    ASSERT_TRUE(host.ok());
    host.activate();
    host.sendPath(dir.file("ir.wav"));
    host.run(in, out, 64);  // hands the patch:Set to the worker: the load starts
    host.run(in, out, 64);
    std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(pick)));
    host.deactivate();
  }
}

TEST(PluginLifecycle, ReportsNoLatencyAndTheOutputPeak) {
  OfflineHost host(CATHEDRIX_LV2_MONO_URI, 48000, 256);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.setControl("latency", 99.0f);
  Signal input(1, std::vector<float>(256, 0.0f));
  input[0][10] = -0.5f;
  host.setControl("mix", 0.0f);  // dry only: the output is the input
  host.process(input, kBlocks);
  EXPECT_EQ(0.0f, host.control("latency"));
  EXPECT_FLOAT_EQ(0.5f, host.control("peak"));
}

}  // namespace
}  // namespace lv2test
