// Presets: the IR path travels in the class-info dictionary, through an XML
// property-list file, into another instance.
#include <sndfile.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/CathedrixParameters.h"
#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

// Takes a unit's state as a property list and restores it into the same or another unit, then
// checks parameters, IR path and loading status. Each state from saveState is released by the test
// after its last use. When the receiving unit is uninitialised, a restore sets the parameters and
// keeps the path for the next initialize(); on an initialised one a cached file is in place when
// the call returns. Loads may run on a thread of their own, so the tests call waitForLoad() before
// they rely on a path just set.
bool hasPathKey(CFPropertyListRef state) {
  return CFDictionaryContainsKey(static_cast<CFDictionaryRef>(state), CFSTR("CathedrixIRFilename"));
}


TEST(EffectPresets, AFileSurvivesAnXMLPresetIntoAFreshInstanceByteForByte) {
  TempDir dir;
  // Folder and file names hold multi-byte UTF-8, and the path is compared byte for byte. A hex
  // escape takes in every hex digit that follows it, so no escape here may be followed directly by
  // a digit or a letter from a to f.
  const std::string folder = dir.file("Salle de concert \xC3\xA9t\xC3\xA9 \xE2\x98\x83");
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/R\xC3\xA9verb\xC3\xA9ration \xE6\x97\xA5\xE6\x9C\xAC.wav";
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, makeIR(2, 500));

  TestUnit source;
  ASSERT_EQ(noErr, source.initialize());
  source.setParameter(kCathedrixParam_DryWetMix, 42.0f);
  ASSERT_EQ(noErr, source.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, source.waitForLoad());
  CFPropertyListRef state = source.saveState();
  ASSERT_NE(nullptr, state);
  ASSERT_TRUE(hasPathKey(state));
  const std::string presetFile = folder + "/Pr\xC3\xA9r\xC3\xA9glage.aupreset";
  ASSERT_EQ(noErr, CFPropertyListWriteToXMLFile(state, presetFile.c_str()));
  CFRelease(state);

  CFPropertyListRef loaded = CFPropertyListCreateFromXMLFile(presetFile.c_str(), nullptr);
  ASSERT_NE(nullptr, loaded);
  TestUnit fresh;
  ASSERT_EQ(noErr, fresh.restoreState(loaded));
  CFRelease(loaded);
  // Only remembered: no thread, no status change.
  EXPECT_TRUE(fresh.notifications().empty());
  EXPECT_EQ(42.0f, fresh.parameter(kCathedrixParam_DryWetMix));

  ASSERT_EQ(noErr, fresh.initialize());
  // The unit impulse is in place when Initialize returns, or the file already is.
  const std::string atOnce = fresh.path();
  EXPECT_TRUE(atOnce.empty() || atOnce == path);
  EXPECT_EQ(kIRLoadingStatus_Loaded, fresh.waitForLoad());
  std::vector<std::int32_t> seen;
  for (const Notification& n : fresh.notifications())
    if (n.id == kCathedrixProperty_IRLoadingStatus) seen.push_back(n.status);
  // The first two come from the unit impulse, which shows no Loading because no thread runs for
  // it; the last three come from the file's threaded load.
  EXPECT_EQ((std::vector<std::int32_t>{kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loaded,
                                       kIRLoadingStatus_Cancelled, kIRLoadingStatus_Loading, kIRLoadingStatus_Loaded}),
            seen);
  EXPECT_EQ(path, fresh.path());
  EXPECT_EQ(path, std::string(fresh.loadingStatus().path));
  EXPECT_EQ(2u, fresh.irInfo().numChannels);
}

TEST(EffectPresets, TheUnitImpulseSavesNoKeyAndRestoringThatKeepsAFile) {
  TempDir dir;
  const std::string path = dir.file("plate.wav");
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(1, 400));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  CFPropertyListRef withoutFile = unit.saveState();
  ASSERT_NE(nullptr, withoutFile);
  EXPECT_FALSE(hasPathKey(withoutFile));

  ASSERT_EQ(noErr, unit.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  ASSERT_EQ(noErr, unit.restoreState(withoutFile));
  CFRelease(withoutFile);
  EXPECT_EQ(path, unit.path());
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.status());
}

TEST(EffectPresets, RestoringACachedPathOnAnInitialisedUnitInstallsItDuringTheCall) {
  TempDir dir;
  const std::string first = dir.file("first.wav");
  const std::string second = dir.file("second.wav");
  writeSoundFile(first, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(1, 400));
  writeSoundFile(second, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(2, 400, 9));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(first));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  CFPropertyListRef state = unit.saveState();
  // Moves the unit on to another file, so the restore below has something to change while
  // first.wav stays cached.
  ASSERT_EQ(noErr, unit.setPath(second));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());

  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.restoreState(state));
  CFRelease(state);
  // No waitForLoad() comes before this check: the path has to be in place when restoreState
  // returns.
  EXPECT_EQ(first, unit.path());
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.status());
  for (const Notification& n : unit.notifications())
    EXPECT_NE(kIRLoadingStatus_Loading, n.status) << "a cached path needs no thread";
}

TEST(EffectPresets, RestoringOnAnUninitialisedUnitWinsOverALoadStillRunning) {
  TempDir dir;
  const std::string room = dir.file("room.wav");
  const std::string longIR = dir.file("long.wav");
  writeSoundFile(room, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(1, 400));
  // 441000 frames at 44100 Hz are 10 s in 4 channels, against 400 frames in one channel for
  // room.wav, which gives the host time to uninitialise in the middle of the load.
  writeSoundFile(longIR, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, makeIR(4, 441000, 5));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(room));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  CFPropertyListRef state = unit.saveState();

  // A host uninitialises in the middle of a load and recalls a document.
  OutputCapture capture;
  // Drops what room.wav's load announced, so an IRSamples notification found below can only come
  // from the long one.
  unit.clearNotifications();
  ASSERT_EQ(noErr, unit.setPath(longIR));
  ASSERT_EQ(noErr, unit.uninitialize());
  for (const Notification& n : unit.notifications())
    ASSERT_NE(kCathedrixProperty_IRSamples, n.id) << "the long load ended before the restore";
  ASSERT_EQ(noErr, unit.restoreState(state));
  CFRelease(state);
  // Waits for the abandoned load's thread to end, so the checks after the next initialize() also
  // cover anything it did on its way out.
  ASSERT_TRUE(capture.waitFor("THREAD: exiting", std::chrono::seconds(60)));

  // The next initialisation loads what the document named.
  ASSERT_EQ(noErr, unit.initialize());
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(room, unit.path());
  EXPECT_EQ(1u, unit.irInfo().numChannels);
}

// A value of each parameter away from its default and inside its range.
float awayFromDefault(const CathedrixParameter& row) {
  // Goes 37 % of the way from the default to the farther end of the range, or towards the minimum
  // if both are equally far. For a range of 0 to 100 with default 70, the 30 above is less than
  // the 70 below, so the result is 70 - 0.37 * 70 = 44.1. A row whose minimum equals its maximum
  // would give back the default.
  return row.defaultValue + 0.37f * ((row.maximum - row.defaultValue) > (row.defaultValue - row.minimum)
                                         ? row.maximum - row.defaultValue
                                         : row.minimum - row.defaultValue);
}

TEST(EffectPresets, EveryParameterSurvivesAnXMLPresetIntoAFreshInstance) {
  TempDir dir;
  TestUnit source;
  ASSERT_EQ(noErr, source.initialize());
  for (const CathedrixParameter& row : kCathedrixParameters) source.setParameter(row.id, awayFromDefault(row));
  CFPropertyListRef state = source.saveState();
  ASSERT_NE(nullptr, state);
  ASSERT_EQ(noErr, CFPropertyListWriteToXMLFile(state, dir.file("all.aupreset").c_str()));
  CFRelease(state);
  CFPropertyListRef loaded = CFPropertyListCreateFromXMLFile(dir.file("all.aupreset").c_str(), nullptr);
  ASSERT_NE(nullptr, loaded);
  TestUnit fresh;
  ASSERT_EQ(noErr, fresh.restoreState(loaded));
  CFRelease(loaded);
  // The expected value is computed again by the same function and compared exactly, so any
  // rounding on the way through the XML file fails.
  for (const CathedrixParameter& row : kCathedrixParameters)
    EXPECT_EQ(awayFromDefault(row), fresh.parameter(row.id)) << row.name;
}

TEST(EffectPresets, APresetFromBeforeTheWetPathSetsItsMixAndGainAndTheWetPathToItsDefaults) {
  // The parameter data of a preset that knew only the mix (42 %) and the
  // gain (-3 dB): scope, element, count 2, then (id, value) pairs.
  const UInt8 oldData[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x42, 0x28, 0, 0, 0, 0, 0, 1, 0xc0, 0x40, 0, 0};
  // Supplies a dictionary of the effect's own, in which only the parameter data is then exchanged.
  TestUnit source;
  ASSERT_EQ(noErr, source.initialize());
  CFPropertyListRef saved = source.saveState();
  ASSERT_NE(nullptr, saved);
  // Capacity 0 sets no limit. The copy is a dictionary of its own, so saved can be released at
  // once.
  CFMutableDictionaryRef old = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(saved));
  CFRelease(saved);
  CFDataRef data = CFDataCreate(nullptr, oldData, sizeof oldData);
  CFDictionarySetValue(old, CFSTR("data"), data);
  CFRelease(data);

  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  // Every parameter starts off its default, so a default found after the restore was set by it and
  // not simply left over.
  for (const CathedrixParameter& row : kCathedrixParameters) unit.setParameter(row.id, awayFromDefault(row));
  ASSERT_EQ(noErr, unit.restoreState(old));
  CFRelease(old);
  EXPECT_EQ(42.0f, unit.parameter(kCathedrixParam_DryWetMix));
  EXPECT_EQ(-3.0f, unit.parameter(kCathedrixParam_OutputGain));
  for (const CathedrixParameter& row : kCathedrixParameters)
    if (row.id >= kCathedrixParam_PreDelay) {
      EXPECT_EQ(row.defaultValue, unit.parameter(row.id)) << row.name;
    }
}

TEST(EffectPresets, AForeignDictionaryIsRefusedAndChangesNothing) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  for (const CathedrixParameter& row : kCathedrixParameters) unit.setParameter(row.id, awayFromDefault(row));
  CFMutableDictionaryRef foreign =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The path key is the only entry, so a restore that took the path before checking the rest would
  // show in path() or status() below.
  CFDictionarySetValue(foreign, CFSTR("CathedrixIRFilename"), CFSTR("/nowhere.wav"));
  EXPECT_EQ(kAudioUnitErr_InvalidPropertyValue, unit.restoreState(foreign));
  CFRelease(foreign);
  for (const CathedrixParameter& row : kCathedrixParameters)
    EXPECT_EQ(awayFromDefault(row), unit.parameter(row.id)) << row.name;
  EXPECT_EQ("", unit.path());
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.status());
}

}  // namespace
}  // namespace effecttest
