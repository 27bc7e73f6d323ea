// Loading an IR: the status sequences a listener sees, failures, the cache,
// cancellation.
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

// Starts IR loads on a test unit and checks the order of the statuses it announces, along with the
// path, channels and length of the IR in use afterwards. Most tests initialise the unit, clear the
// recorded notifications, set a path and wait for the load to end. Two listener types go further
// and ask for another file from inside a notification, one during the call that set off the
// notification, the other on a thread that is not the test's. The two files the fixture writes
// differ in channels and length, so the result shows which of them was installed.
std::vector<std::int32_t> statuses(const std::vector<Notification>& notes) {
  std::vector<std::int32_t> result;
  for (const Notification& n : notes)
    if (n.id == kCathedrixProperty_IRLoadingStatus) result.push_back(n.status);
  return result;
}

using Statuses = std::vector<std::int32_t>;

struct LoadingFixture : ::testing::Test {
  // Has to come before the two paths: members are initialised in the order of declaration, and
  // both paths are made from it.
  TempDir dir;
  std::string hall = dir.file("hall.wav");
  std::string room = dir.file("room.aiff");
  void SetUp() override {
    // Two channels and 2205 frames, 0.05 s at 44100 Hz; the other file has one channel and 1000
    // frames.
    writeSoundFile(hall, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100.0, makeIR(2, 2205));
    writeSoundFile(room, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100.0, makeIR(1, 1000, 3));
  }
};

TEST_F(LoadingFixture, InitializeReportsCancelledThenLoaded) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  EXPECT_EQ((Statuses{kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loaded}), statuses(unit.notifications()));
  EXPECT_EQ("", unit.path());
  IRInfo info = unit.irInfo();
  EXPECT_EQ(1u, info.numChannels);
  // With no file chosen, the unit reports an IR of five samples in one channel.
  EXPECT_FLOAT_EQ(5.0f / 44100.0f, info.seconds);
}

TEST_F(LoadingFixture, BackgroundLoadReportsCancelledLoadingLoadedWithSamplesBeforeLoaded) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.setPath(hall));
  IRLoadingStatus record = unit.loadingStatus();
  // Read before waiting: the record names the requested file as soon as the call has returned.
  EXPECT_EQ(hall, std::string(record.path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  // 66804 (3, then 0) when the load starts, 66802 when the IR is in use, then 66804 (2).
  const std::vector<Notification> notes = unit.notifications();
  // Has to be an ASSERT, because the lines below index all four entries.
  ASSERT_EQ(4u, notes.size());
  EXPECT_EQ(kCathedrixProperty_IRLoadingStatus, notes[0].id);
  EXPECT_EQ(kIRLoadingStatus_Cancelled, notes[0].status);
  EXPECT_EQ(kCathedrixProperty_IRLoadingStatus, notes[1].id);
  EXPECT_EQ(kIRLoadingStatus_Loading, notes[1].status);
  EXPECT_EQ(kCathedrixProperty_IRSamples, notes[2].id);
  EXPECT_EQ(kCathedrixProperty_IRLoadingStatus, notes[3].id);
  EXPECT_EQ(kIRLoadingStatus_Loaded, notes[3].status);
  EXPECT_EQ(hall, unit.path());
  EXPECT_EQ(2u, unit.irInfo().numChannels);
  EXPECT_FLOAT_EQ(0.05f, unit.irInfo().seconds);
}

TEST_F(LoadingFixture, MissingFileFailsWithTheFSPathMakeRefErrorAndKeepsTheIR) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(room));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());

  OutputCapture capture;
  unit.clearNotifications();
  const std::string missing = dir.file("nowhere.wav");
  ASSERT_EQ(noErr, unit.setPath(missing));
  EXPECT_EQ(kIRLoadingStatus_Failed, unit.waitForLoad());
  EXPECT_EQ((Statuses{kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loading, kIRLoadingStatus_Failed}),
            statuses(unit.notifications()));
  EXPECT_TRUE(capture.waitFor("error -43: FSPathMakeRef\n\n")) << capture.text();
  EXPECT_TRUE(capture.waitFor("WARNING, couldn't load stuff. An error occurred in FSPathMakeRef"));
  // The record names the file that was asked for last, while the unit's path names the IR in use.
  // After a failure the two differ.
  EXPECT_EQ(missing, std::string(unit.loadingStatus().path));
  EXPECT_EQ(room, unit.path());
}

TEST_F(LoadingFixture, ACachedPathInstallsAtOnceWithoutAThread) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(hall));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  // Puts another IR in use, so that going back to the first file is a real change and not a
  // request for what is already there.
  ASSERT_EQ(noErr, unit.setPath(room));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());

  OutputCapture capture;
  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.setPath(hall));
  // Installed during the call: samples, then loaded; no cancel, no loading.
  const std::vector<Notification> notes = unit.notifications();
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ(kCathedrixProperty_IRSamples, notes[0].id);
  EXPECT_EQ(kIRLoadingStatus_Loaded, notes[1].status);
  EXPECT_EQ(hall, unit.path());
  EXPECT_EQ(2u, unit.irInfo().numChannels);
  EXPECT_TRUE(capture.waitFor("Cathedrix::LoadIR(): " + hall + "found in cache, loading"));
}

TEST_F(LoadingFixture, ACancelledLoadInstallsNothingAndEndsCancelled) {
  // Long enough that the cancel arrives while its gain is being measured.
  const std::string longIR = dir.file("long.wav");
  // Ten seconds in four channels.
  writeSoundFile(longIR, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(4, 441000, 5));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(room));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());

  OutputCapture capture;
  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.setPath(longIR));
  ASSERT_EQ(noErr, unit.requestCancel());
  // Compared without a wait: the final cancelled status must have been announced by the time the
  // cancel request returns.
  EXPECT_EQ((Statuses{kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loading, kIRLoadingStatus_Cancelled}),
            statuses(unit.notifications()));
  EXPECT_EQ(kIRLoadingStatus_Cancelled, unit.status());
  EXPECT_TRUE(capture.waitFor("Cathedrix::LoadIR(): cancelled"));
  // A cancel is not a failure and must not warn. The line above has already waited for the cancel
  // message, so the output of this load has had time to arrive.
  EXPECT_EQ(std::string::npos, capture.text().find("WARNING")) << capture.text();
  // The previous IR stays in use and audio flows through it.
  EXPECT_EQ(room, unit.path());
  EXPECT_EQ(1u, unit.irInfo().numChannels);
  unit.setInput(makeNoise(2, 2048));
  auto out = unit.renderAll(512);
  EXPECT_TRUE(allFinite(out));
  EXPECT_GT(unit.peak(), 0.0f);
  // Nothing was left locked: the next load goes through.
  ASSERT_EQ(noErr, unit.setPath(hall));
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(hall, unit.path());
}

TEST_F(LoadingFixture, CancellingAnIdleUnitStillReportsCancelled) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.requestCancel());
  // Exactly one status, with no load to end and none started.
  EXPECT_EQ((Statuses{kIRLoadingStatus_Cancelled}), statuses(unit.notifications()));
  EXPECT_EQ("", unit.path());
}

TEST_F(LoadingFixture, ARateChangeReloadsTheFileFromDiskAtTheNewRate) {
  TestUnit unit(2, 44100.0);
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(hall));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  ASSERT_EQ(2205u, unit.irSamples().size());

  // An audio unit's stream format is changed while it is uninitialised, and both scopes get the
  // new rate before it is initialised again.
  ASSERT_EQ(noErr, unit.uninitialize());
  ASSERT_EQ(noErr, unit.setFormat(kAudioUnitScope_Input, 2, 96000.0));
  ASSERT_EQ(noErr, unit.setFormat(kAudioUnitScope_Output, 2, 96000.0));
  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.initialize());
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  // The first two are those of any initialisation, as without a file; the other three belong to
  // the background load of the file that was in use.
  EXPECT_EQ((Statuses{kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loaded, kIRLoadingStatus_Cancelled,
                      kIRLoadingStatus_Loading, kIRLoadingStatus_Loaded}),
            statuses(unit.notifications()));
  EXPECT_EQ(hall, unit.path());
  // 2205 frames at 44100 Hz are 4800 at 96000 Hz. The samples kept from the first load would still
  // number 2205.
  EXPECT_EQ(4800u, unit.irSamples().size());
}

// On the first cancelled status it sees, asks for another file: a listener
// that follows the editor's status by picking the next file itself.
struct LoadOnCancel {
  std::string path;
  bool done = false;
  static void listener(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement) {
    LoadOnCancel& self = *static_cast<LoadOnCancel*>(refCon);
    IRLoadingStatus record = {};
    UInt32 size = sizeof(record);
    // The flag is tested first, so later notifications return without even reading the record.
    if (self.done || AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, &record, &size) != noErr ||
        record.status != kIRLoadingStatus_Cancelled)
      return;
    // Set before the request, because the request reports a cancel of its own and comes back into
    // this listener. Otherwise it would ask again and again.
    self.done = true;
    // The size is that of the text alone, without a terminating zero.
    AudioUnitSetProperty(unit, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, self.path.c_str(),
                         static_cast<UInt32>(self.path.size()));
  }
};

TEST_F(LoadingFixture, ALoadStartedByAListenerOfTheCancelKeepsItsPathInTheRecord) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  LoadOnCancel picker;
  picker.path = room;
  ASSERT_EQ(noErr, AudioUnitAddPropertyListener(unit.unit(), kCathedrixProperty_IRLoadingStatus,
                                                &LoadOnCancel::listener, &picker));
  ASSERT_EQ(noErr, unit.setPath(hall));
  // Checked without a wait, since the cancel is announced inside the call that sets the path, and
  // the nested request is made there too.
  EXPECT_TRUE(picker.done);
  // The listener's request came last: it is the one that runs, and the
  // record names it (an alert for a failure would name that file).
  EXPECT_EQ(room, std::string(unit.loadingStatus().path));
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(room, unit.path());
  EXPECT_EQ(room, std::string(unit.loadingStatus().path));
  // The picker is destroyed before the unit, being declared after it, so the unit must let go of
  // the pointer first.
  AudioUnitRemovePropertyListenerWithUserData(unit.unit(), kCathedrixProperty_IRLoadingStatus,
                                              &LoadOnCancel::listener, &picker);
}

TEST_F(LoadingFixture, ALoadAskedForWhileTheUnitInitialisesAtANewRateIsMadeAtTheNewRate) {
  // One second at 44100 Hz: 48000 frames at 48000 Hz.
  const std::string second = dir.file("second.wav");
  writeSoundFile(second, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(1, 44100, 9));
  TestUnit unit(2, 44100.0);
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.uninitialize());
  ASSERT_EQ(noErr, unit.setFormat(kAudioUnitScope_Input, 2, 48000.0));
  ASSERT_EQ(noErr, unit.setFormat(kAudioUnitScope_Output, 2, 48000.0));

  // The listener asks for the file when initialisation reports its cancel.
  LoadOnCancel picker;
  picker.path = second;
  // Added only after the first initialisation, whose own cancelled status would otherwise have
  // used up the picker's single request.
  ASSERT_EQ(noErr, AudioUnitAddPropertyListener(unit.unit(), kCathedrixProperty_IRLoadingStatus,
                                                &LoadOnCancel::listener, &picker));
  ASSERT_EQ(noErr, unit.initialize());
  EXPECT_TRUE(picker.done);
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  AudioUnitRemovePropertyListenerWithUserData(unit.unit(), kCathedrixProperty_IRLoadingStatus,
                                              &LoadOnCancel::listener, &picker);
  EXPECT_EQ(second, unit.path());
  // The count shows the rate used: a load at the old rate would have given 44100 samples.
  EXPECT_EQ(48000u, unit.irSamples().size());
  EXPECT_FLOAT_EQ(1.0f, unit.irInfo().seconds);
}

// Called on a thread other than the host's (the loader) with the property it
// waits for, asks once for another file: a listener that reacts to the end
// of a load by picking the next file itself.
struct LoadFromTheLoaderThread {
  // Taken when the object is made, so it has to be made on the thread that will set the first
  // path.
  std::thread::id host = std::this_thread::get_id();
  AudioUnitPropertyID trigger;
  std::int32_t triggerStatus;  // for 66804; ignored for 66802
  std::string path;
  // Written on the loader's thread and polled by the test's, hence atomic.
  std::atomic<bool> fired{false};
  static void listener(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement) {
    LoadFromTheLoaderThread& self = *static_cast<LoadFromTheLoaderThread*>(refCon);
    // Notifications on the test's own thread are passed over, such as the cancelled status
    // announced while the path is being set.
    if (self.fired.load() || std::this_thread::get_id() == self.host || id != self.trigger) return;
    if (id == kCathedrixProperty_IRLoadingStatus) {
      IRLoadingStatus record = {};
      UInt32 size = sizeof(record);
      if (AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, &record, &size) != noErr ||
          record.status != self.triggerStatus)
        return;
    }
    AudioUnitSetProperty(unit, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, self.path.c_str(),
                         static_cast<UInt32>(self.path.size()));
    // Stored last: once the test sees it, the second request has already been made, and waiting
    // for the load then covers that request.
    self.fired.store(true);
  }
};

struct LoaderThreadRequestCase {
  const char* name;
  bool firstLoadFails;
  AudioUnitPropertyID trigger;
  std::int32_t triggerStatus;
  Statuses expected;  // after the first setPath
  friend void PrintTo(const LoaderThreadRequestCase& c, std::ostream* os) { *os << c.name; }
};

// Adds the parameter to a fixture that is already a Test. TestWithParam would bring in a second
// Test base.
struct LoaderThreadRequest : LoadingFixture, ::testing::WithParamInterface<LoaderThreadRequestCase> {};

TEST_P(LoaderThreadRequest, IsCarriedOutAfterTheRunningLoadAndNamesItsFile) {
  const LoaderThreadRequestCase& c = GetParam();
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  LoadFromTheLoaderThread picker;
  picker.trigger = c.trigger;
  picker.triggerStatus = c.triggerStatus;
  picker.path = room;
  ASSERT_EQ(noErr, AudioUnitAddPropertyListener(unit.unit(), c.trigger, &LoadFromTheLoaderThread::listener, &picker));
  OutputCapture capture;
  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.setPath(c.firstLoadFails ? dir.file("nowhere.wav") : hall));
  // A listener that never fires ends in a failed assertion after a minute and not in an endless
  // loop.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!picker.fired.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(picker.fired.load());
  // Waiting earlier could end with the first load, before the second was asked for.
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  AudioUnitRemovePropertyListenerWithUserData(unit.unit(), c.trigger, &LoadFromTheLoaderThread::listener, &picker);

  // Covers both loads in one list, as the notifications were last cleared before the first path
  // was set.
  EXPECT_EQ(c.expected, statuses(unit.notifications()));
  EXPECT_EQ(room, unit.path());
  EXPECT_EQ(room, std::string(unit.loadingStatus().path));
  EXPECT_EQ(1u, unit.irInfo().numChannels);
  // One channel and 1000 frames are the second file's; the first would show two channels and 0.05
  // s.
  EXPECT_FLOAT_EQ(1000.0f / 44100.0f, unit.irInfo().seconds);
  EXPECT_EQ(std::string::npos, capture.text().find("ignored")) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, LoaderThreadRequest,
    ::testing::Values(
        // Asked for while the first IR is announced: that load ends there
        // (no loaded status for it), the new one follows.
        LoaderThreadRequestCase{"WhenTheSamplesChange", false, kCathedrixProperty_IRSamples, -1,
                                Statuses{kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loading,
                                         kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loading,
                                         kIRLoadingStatus_Loaded}},
        // Asked for when the first load has failed.
        LoaderThreadRequestCase{"WhenALoadFails", true, kCathedrixProperty_IRLoadingStatus, kIRLoadingStatus_Failed,
                                Statuses{kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loading,
                                         kIRLoadingStatus_Failed, kIRLoadingStatus_Cancelled,
                                         kIRLoadingStatus_Loading, kIRLoadingStatus_Loaded}}),
    [](const ::testing::TestParamInfo<LoaderThreadRequestCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace effecttest
