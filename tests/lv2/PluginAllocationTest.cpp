// Once warm, the plug-in's run() allocates nothing: not the adapter, not the
// effect, not the engine. The trap is armed around run() alone (the host's
// worker, which starts loads, runs outside it), and cycles are paced at twice
// real time so the engine's worker threads keep up as they would in a
// live host.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"
#include "tests/support/AllocationTrap.h"

namespace lv2test {
namespace {

unsigned gAllocations = 0;

void countAllocations(bool entering) {
  if (entering) {
    allocation_trap::trapped = 0;
    allocation_trap::armed = true;
  } else {
    allocation_trap::armed = false;
    gAllocations += allocation_trap::trapped;
  }
}

struct AllocationCase {
  const char* name;
  std::vector<std::uint32_t> blocks;
  int maxBlock;
  bool swapIR;  // a new IR is loaded and swapped in while the trap is armed
  // Channels of the IR played first and of the one swapped in (1 a mono IR
  // on both channels, 2 split stereo, 4 true stereo: four lanes).
  int firstChannels = 2, swappedChannels = 2;
  // No nominal block length: after its first 16 cycles the plug-in gives
  // the engine a frame of the longest, and the trap is armed from there on
  // (the new engine taken, the old one ringing out).
  bool noNominal = false;
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint32_t> randomBlocks(std::size_t count) {
  std::mt19937 random(17);
  std::uniform_int_distribution<std::uint32_t> length(1, 512);
  std::vector<std::uint32_t> blocks(count);
  for (auto& b : blocks) b = length(random);
  return blocks;
}

void runAllocationCase(const AllocationCase& c) {
#if !ALLOCATION_TRAP_AVAILABLE
  GTEST_SKIP() << "sanitizers keep their own allocator";
#endif
  const double rate = 48000;
  TempDir dir;
  writeSoundFile(dir.file("room.wav"), rate, makeIR(c.firstChannels, 36000, 3));
  writeSoundFile(dir.file("hall.wav"), rate, makeIR(c.swappedChannels, 48000, 4));
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, rate, c.maxBlock, c.noNominal ? -1 : static_cast<int>(c.blocks.front()));
  ASSERT_TRUE(host.ok());
  host.activate();
  host.sendPath(dir.file("room.wav"));
  ASSERT_EQ(2, host.waitForLoad());

  const Signal noise = makeNoise(2, static_cast<std::size_t>(c.maxBlock), 5);
  std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<std::size_t>(c.maxBlock)));
  const std::vector<const float*> in{noise[0].data(), noise[1].data()};
  const std::vector<float*> outs{out[0].data(), out[1].data()};
  std::size_t b = 0;
  auto cycle = [&](bool paced) {
    const std::uint32_t n = c.blocks[b++ % c.blocks.size()];
    const auto due = std::chrono::steady_clock::now() + std::chrono::duration<double>(n / rate / 2.0);
    host.run(in, outs, n);
    host.idle();
    if (paced) std::this_thread::sleep_until(due);
    return n;
  };
  // Warm over more than the IR's length (or over the 16 cycles after which
  // the frame changes).
  if (c.noNominal) {
    for (int i = 0; i < 16; ++i) cycle(true);
  } else {
    for (std::size_t frames = 0; frames < 3 * 48000;) frames += cycle(true);
  }

  host.runHook = &countAllocations;
  gAllocations = 0;
  std::size_t frames = 0;
  host.clearNotifications();
  if (c.swapIR) host.sendPath(dir.file("hall.wav"));
  auto loaded = [&] {
    const Notification* status = host.latest(CATHEDRIX_LV2__loadingStatus);
    return status && status->number == 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::size_t trapped = static_cast<std::size_t>(c.noNominal ? 2 * rate : rate);
  while (frames < trapped || (c.swapIR && !loaded() && std::chrono::steady_clock::now() < deadline))
    frames += cycle(true);
  // The new set-up swaps in at the next cycles.
  if (c.swapIR) {
    for (std::size_t more = 0; more < static_cast<std::size_t>(rate / 4);) more += cycle(true);
  }
  host.runHook = nullptr;
  if (c.swapIR) {
    EXPECT_TRUE(loaded());
  }
  EXPECT_EQ(0u, gAllocations) << "allocations in run() over " << frames << " warm frames";
}

class PluginAllocation : public ::testing::TestWithParam<AllocationCase> {};
TEST_P(PluginAllocation, AWarmRunAllocatesNothing) { runAllocationCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, PluginAllocation,
                         ::testing::Values(AllocationCase{"Blocks512", {512}, 512, false},
                                           AllocationCase{"Blocks4096", {4096}, 4096, false},
                                           AllocationCase{"Blocks512_100_412", {512, 100, 412}, 512, false},
                                           AllocationCase{"RandomBlocks", randomBlocks(2000), 512, false},
                                           AllocationCase{"NoNominalFrameChange", {512}, 4096, false, 2, 2, true}),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) { return std::string(info.param.name); });

// An IR swapped in while running (a longer one, on the same lanes, on more
// lanes or on fewer): what the new set-up needs is made by the thread that
// queues it, and what the old one leaves is released off the audio thread.
class PluginAllocationSwap : public ::testing::TestWithParam<AllocationCase> {};
TEST_P(PluginAllocationSwap, AWarmRunAllocatesNothing) { runAllocationCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, PluginAllocationSwap,
                         ::testing::Values(AllocationCase{"IRSwappedIn", {512}, 512, true},
                                           AllocationCase{"IRSwappedInRandomBlocks", randomBlocks(2000), 512, true},
                                           AllocationCase{"MonoIRToTrueStereo", {512}, 512, true, 1, 4},
                                           AllocationCase{"TrueStereoToSplitStereoRandomBlocks", randomBlocks(2000),
                                                          512, true, 4, 2}),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) { return std::string(info.param.name); });

// A host without a worker that sets the Impulse choice only when it starts
// running (ffmpeg connects its control ports then, after activate()): the
// choice plays from the first sample, and it is loaded by the plug-in's own
// worker, so run() reads no file and allocates nothing while it waits.
TEST(PluginAllocation, AChoiceSetAtTheFirstCycleIsLoadedOffTheRunThreadAndPlaysFromTheFirstSample) {
#if !ALLOCATION_TRAP_AVAILABLE
  GTEST_SKIP() << "sanitizers keep their own allocator";
#endif
  const double rate = 48000;
  const int choice = cathedrix_lv2::factoryChoice(2);
  const Signal ir = readAtRate(bundlePath() + "/impulses/" + cathedrix_lv2::kFactoryIRs[choice - 1].id + ".wav", rate);
  for (const bool options : {true, false}) {
    HostFeatures features;
    features.worker = false;
    features.options = options;  // without them, slices of the plug-in's own length
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, rate, 512, 512, features);
    ASSERT_TRUE(host.ok());
    host.setControl("mix", 100.0f);
    host.activate();
    host.setControl("impulse", static_cast<float>(choice));
    const Signal input = makeNoise(2, 4800, 7);
    host.runHook = &countAllocations;
    gAllocations = 0;
    const Signal output = host.process(input, {512}, ir[0].size());
    host.runHook = nullptr;
    EXPECT_EQ(0u, gAllocations) << "allocations in run() (options " << options << ")";
    const Match m = compareScaled(output, expectedWet(input, ir, 2));
    EXPECT_TRUE(m.ok()) << "options " << options << ": " << m.describe();
  }
}

}  // namespace
}  // namespace lv2test
