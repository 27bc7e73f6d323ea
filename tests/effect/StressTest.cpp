// Everything at once: a render thread, a thread that loads, cancels,
// reloads cached files and restores presets, and a thread changing the slice
// size. It must end (a watchdog bounds it), keep the output finite and leave
// a consistent status; run under ThreadSanitizer it proves the locking.
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

// Ends the process if the test has not finished in time (a deadlock would
// otherwise hang the suite until CTest's timeout, with no word of where).
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the stress test did not finish in %lld s (deadlock?)\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(EffectStress, RenderLoadCancelRestoreAndSliceChangesTogether) {
  Watchdog watchdog(std::chrono::seconds(240));
  TempDir dir;
  const std::vector<std::string> files = {dir.file("one.wav"), dir.file("two.wav"), dir.file("four.wav")};
  writeSoundFile(files[0], SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(1, 300, 1));
  writeSoundFile(files[1], SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, makeIR(2, 300, 2));
  writeSoundFile(files[2], SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100, makeIR(4, 300, 3));

  TestUnit unit(2, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(files[0]));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  CFPropertyListRef preset = nullptr;
  UInt32 size = sizeof(preset);
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                        &preset, &size));
  unit.setInput(makeNoise(2, 44100 * 600));

  std::atomic<bool> stop{false};
  std::atomic<UInt32> slice{512};
  std::atomic<long> rendered{0};
  std::atomic<bool> finite{true};
  std::atomic<OSStatus> renderError{noErr};

  std::thread render([&] {
    std::vector<std::vector<float>> block;
    while (!stop.load()) {
      OSStatus result = unit.render(slice.load(), block);
      if (result != noErr) renderError.store(result);
      if (!allFinite(block)) finite.store(false);
      rendered.fetch_add(1);
    }
  });
  std::thread slicer([&] {
    const UInt32 sizes[] = {512, 256, 128, 333, 64, 512, 100, 412};
    for (unsigned i = 0; !stop.load(); ++i) {
      slice.store(sizes[i % 8]);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  const int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    switch (i % 6) {
      case 0:
      case 3:
        EXPECT_EQ(noErr, unit.setPath(files[i % 3]));
        break;
      case 1:
        EXPECT_EQ(noErr, unit.requestCancel());
        break;
      case 2:
        EXPECT_EQ(noErr, AudioUnitSetProperty(unit.unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                              &preset, sizeof(preset)));
        break;
      case 4:
        EXPECT_EQ(noErr, unit.setPath(files[(i / 6) % 3]));
        unit.waitForLoad();
        break;
      case 5: {
        const std::int32_t now = unit.status();
        EXPECT_TRUE(now >= kIRLoadingStatus_Loading && now <= kIRLoadingStatus_Cancelled) << now;
        (void)unit.irInfo();
        (void)unit.irSamples();
        (void)unit.path();
        (void)unit.peak();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 4)));
  }

  // Quiet again: a cancel ends every load, then one last load goes through.
  EXPECT_EQ(noErr, unit.requestCancel());
  EXPECT_EQ(kIRLoadingStatus_Cancelled, unit.status());
  EXPECT_EQ(noErr, unit.setPath(files[2]));
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  const long before = rendered.load();
  while (rendered.load() < before + 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  render.join();
  slicer.join();
  CFRelease(preset);

  EXPECT_EQ(noErr, renderError.load());
  EXPECT_TRUE(finite.load());
  EXPECT_GT(rendered.load(), 100);
  EXPECT_EQ(files[2], unit.path());
  EXPECT_EQ(4u, unit.irInfo().numChannels);
}

}  // namespace
}  // namespace effecttest
