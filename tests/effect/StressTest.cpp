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
#include <string>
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
          // The predicate is checked before the first sleep and after each wake-up, so a test that
          // finishes before this thread has even started waiting is noticed, and a spurious
          // wake-up does not end the wait.
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the stress test did not finish in %lld s (deadlock?)\n",
                         static_cast<long long>(limit.count()));
            // _Exit runs no destructors and no atexit handlers, which could block on the same
            // stuck threads.
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      // The flag changes under the mutex, so the notification cannot fall between the waiter's
      // check and its sleep and be lost.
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
  // Declared last, so the mutex, the condition variable and the flag exist before the constructor
  // starts the thread that uses them.
  std::thread thread_;
};

TEST(EffectStress, RenderLoadCancelRestoreAndSliceChangesTogether) {
  // Declared first and so destroyed last: the time limit also covers closing the unit and removing
  // the folder.
  Watchdog watchdog(std::chrono::seconds(240));
  TempDir dir;
  const std::vector<std::string> files = {dir.file("one.wav"), dir.file("two.wav"), dir.file("four.wav")};
  writeSoundFile(files[0], SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(1, 300, 1));
  writeSoundFile(files[1], SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, makeIR(2, 300, 2));
  // The content is AIFF although the name ends in .wav. The last load of the test must still
  // succeed and report its four channels.
  writeSoundFile(files[2], SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100, makeIR(4, 300, 3));

  TestUnit unit(2, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(files[0]));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  CFPropertyListRef preset = nullptr;
  UInt32 size = sizeof(preset);
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                        &preset, &size));
  // Must come before the render thread starts, because the input and its position have no lock.
  // After these 26,460,000 frames per channel, render() goes on with silence.
  unit.setInput(makeNoise(2, 44100 * 600));

  std::atomic<bool> stop{false};
  std::atomic<UInt32> slice{512};
  std::atomic<long> rendered{0};
  std::atomic<bool> finite{true};
  std::atomic<OSStatus> renderError{noErr};

  // Until both threads are joined the test uses EXPECT only: an ASSERT would return early and
  // destroy a joinable std::thread, which terminates the process.
  std::thread render([&] {
    std::vector<std::vector<float>> block;
    while (!stop.load()) {
      OSStatus result = unit.render(slice.load(), block);
      // Failures alone are stored, so a later good slice cannot hide an earlier error; the finite
      // flag likewise only ever goes to false.
      if (result != noErr) renderError.store(result);
      if (!allFinite(block)) finite.store(false);
      rendered.fetch_add(1);
    }
  });
  std::thread slicer([&] {
    // No size may exceed the 512 frames the unit was opened with. Sizes such as 333 and 100 make
    // slices start at uneven offsets.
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
        // In both cases i is a multiple of 3, so the index is 0 and the path is the file already
        // loaded before the loop.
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
        // i runs 4, 10, 16, 22 here, so i / 6 is 0, 1, 2, 3 and the three files take turns.
        // Waiting lets these loads run to their end, whereas the other rounds move on at once.
        EXPECT_EQ(noErr, unit.setPath(files[(i / 6) % 3]));
        unit.waitForLoad();
        break;
      case 5: {
        // Earlier rounds may have left a load running, finished or cancelled, so only the range
        // can be checked. The reads after it matter for running alongside the other threads; their
        // values are dropped.
        const std::int32_t now = unit.status();
        EXPECT_TRUE(now >= kIRLoadingStatus_Loading && now <= kIRLoadingStatus_Cancelled) << now;
        (void)unit.irInfo();
        (void)unit.irSamples();
        (void)unit.path();
        (void)unit.peak();
        break;
      }
    }
    // The pause after a given case alternates between two lengths. After case 0 it is 0 us for i =
    // 0 and 1000 us for i = 6, so the cancel that follows meets the load at different stages.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 4)));
  }

  // Quiet again: a cancel ends every load, then one last load goes through.
  EXPECT_EQ(noErr, unit.requestCancel());
  // Round 298 waited for its load and round 299 only read, so the status must become Cancelled
  // even when no load is left to stop.
  EXPECT_EQ(kIRLoadingStatus_Cancelled, unit.status());
  EXPECT_EQ(noErr, unit.setPath(files[2]));
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  // Fifty more slices make sure that output rendered after the last load is checked too. If
  // rendering stalls, this loop does not end by itself and the watchdog steps in.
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
  // The other two files have one and two channels, so a four proves that the info belongs to the
  // last file.
  EXPECT_EQ(4u, unit.irInfo().numChannels);
}

// A listener that, called on the loader thread, writes properties back into
// the unit: a cached path, a cancel request, a path that needs a thread.
struct LoaderThreadWriter {
  AudioUnit unit = nullptr;
  // Callbacks on this thread are ignored, which leaves those that come from the unit's own
  // threads.
  std::thread::id host;
  std::string cached, uncached;
  CFPropertyListRef preset = nullptr;
  std::atomic<int> calls{0};

  static void listener(void* refCon, AudioUnit unit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
    LoaderThreadWriter& self = *static_cast<LoaderThreadWriter*>(refCon);
    // Setting a property in here can call the listener again on the same thread, and the depth
    // check stops that recursion. It is per thread, so one thread's callback does not suppress
    // another's.
    thread_local int depth = 0;
    if (std::this_thread::get_id() == self.host || depth > 0) return;
    ++depth;
    // The counter picks the action, and the preset test comes first. Calls 0 to 5 give cached
    // path, cancel, uncached path, preset, cancel, uncached path; call 7 restores the preset
    // although 7 % 3 is 1. The pattern repeats every 12 calls.
    const int n = self.calls.fetch_add(1);
    const std::string& path = n % 3 == 0 ? self.cached : self.uncached;
    IRLoadingStatus record = {};
    UInt32 size = sizeof(record);
    // Read first so that a cancel request changes the status alone and writes the record's other
    // fields back as they were.
    AudioUnitGetProperty(unit, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record, &size);
    if (n % 4 == 3 && self.preset) {
      AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &self.preset,
                           sizeof(self.preset));
    } else if (n % 3 == 1) {
      record.status = kIRLoadingStatus_CancelRequested;
      AudioUnitSetProperty(unit, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record,
                           sizeof(record));
    } else {
      AudioUnitSetProperty(unit, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path.c_str(),
                           static_cast<UInt32>(path.size()));
    }
    --depth;
  }
};

TEST(EffectStress, LoaderListenersWriteBackWhileTheHostReinitialisesAndClosesMidLoad) {
  Watchdog watchdog(std::chrono::seconds(120));
  TempDir dir;
  const std::vector<std::string> files = {dir.file("a.wav"), dir.file("b.wav"), dir.file("c.wav")};
  writeSoundFile(files[0], SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(1, 300, 1));
  // These two are far longer than the 300 frames of the first, which gives the calls below more
  // time to land in the middle of a load.
  writeSoundFile(files[1], SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, makeIR(2, 20000, 2));
  writeSoundFile(files[2], SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, makeIR(2, 40000, 3));

  TestUnit unit(2, 44100.0, 512);
  ASSERT_EQ(noErr, unit.initialize());
  LoaderThreadWriter writer;
  writer.unit = unit.unit();
  writer.host = std::this_thread::get_id();
  writer.cached = files[0];
  writer.uncached = files[2];
  UInt32 presetSize = sizeof(writer.preset);
  ASSERT_EQ(noErr, unit.setPath(files[0]));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                        &writer.preset, &presetSize));
  // The writer's fields have no lock, so all of them are filled in before a listener can be
  // called.
  ASSERT_EQ(noErr, AudioUnitAddPropertyListener(unit.unit(), kCathedrixProperty_IRLoadingStatus,
                                                &LoaderThreadWriter::listener, &writer));
  ASSERT_EQ(noErr, AudioUnitAddPropertyListener(unit.unit(), kCathedrixProperty_IRSamples,
                                                &LoaderThreadWriter::listener, &writer));
  unit.setInput(makeNoise(2, 44100 * 60));
  std::atomic<bool> stop{false};
  std::atomic<bool> rendering{true};
  std::mutex renderMutex;  // the host never renders while it (un)initialises
  std::thread render([&] {
    std::vector<std::vector<float>> block;
    while (!stop.load()) {
      // Held for the whole slice, so uninitialize() and initialize() below wait until the slice in
      // progress is done.
      std::lock_guard<std::mutex> lock(renderMutex);
      if (rendering.load()) unit.render(256, block);
    }
  });

  // Rounds go in fives: wait for the load, let it run, uninitialise, set a path while
  // uninitialised, initialise again. Round 59 is the last of its five, so the loop leaves the unit
  // initialised.
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(noErr, unit.setPath(files[i % 3]));
    if (i % 5 == 0) {
      // Some loads run to their end, so the loader does notify.
      unit.waitForLoad();
    } else if (i % 5 == 2) {
      std::lock_guard<std::mutex> lock(renderMutex);
      EXPECT_EQ(noErr, unit.uninitialize());
      rendering.store(false);
    } else if (i % 5 == 4) {
      std::lock_guard<std::mutex> lock(renderMutex);
      EXPECT_EQ(noErr, unit.initialize());
      rendering.store(true);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 4)));
  }
  stop.store(true);
  render.join();

  // Quiet again: one last load goes through.
  AudioUnitRemovePropertyListenerWithUserData(unit.unit(), kCathedrixProperty_IRLoadingStatus,
                                              &LoaderThreadWriter::listener, &writer);
  AudioUnitRemovePropertyListenerWithUserData(unit.unit(), kCathedrixProperty_IRSamples,
                                              &LoaderThreadWriter::listener, &writer);
  // With no callback from another thread, the write-backs would never have run and the test would
  // have shown nothing.
  EXPECT_GT(writer.calls.load(), 0);
  CFRelease(writer.preset);
  if (!unit.unit()) return;
  {
    std::lock_guard<std::mutex> lock(renderMutex);
    if (!rendering.load()) {
      EXPECT_EQ(noErr, unit.initialize());
    }
  }
  EXPECT_EQ(noErr, unit.setPath(files[1]));
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(files[1], unit.path());

  // Closing instances whose loads are still running.
  for (int i = 0; i < 6; ++i) {
    // Each instance is closed at the end of its round without waiting for its load. Even rounds
    // close it while initialised, odd ones uninitialise it first.
    TestUnit doomed(2, 44100.0, 512);
    ASSERT_EQ(noErr, doomed.initialize());
    EXPECT_EQ(noErr, doomed.setPath(files[1 + i % 2]));
    if (i % 2) {
      EXPECT_EQ(noErr, doomed.uninitialize());
    }
  }
}

}  // namespace
}  // namespace effecttest
