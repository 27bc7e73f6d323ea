// The custom properties 66800 to 66807 and the Cocoa-view property, before
// and after initialisation, with their sizes, flags and edge cases.
#include <dlfcn.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

// One expected answer per property, checked by the first test below against a unit that has no
// file loaded.
struct PropertyRow {
  AudioUnitPropertyID id;
  UInt32 size;  // 0: depends on the IR in use
  bool writable;
  // When false, a read before initialisation must answer kAudioUnitErr_Uninitialized. The size
  // query is separate: it still succeeds then, except for the IR samples.
  bool readableBeforeInitialize;
};

// The sizes hold only while the unit impulse is in use. The file name is then an empty string, so
// 1 byte for its closing zero, and the samples are five floats of 4 bytes, 20 in all. Loading a
// file in the test that walks these rows would change both.
const PropertyRow kRows[] = {
    {kAudioUnitProperty_CocoaUI, sizeof(AudioUnitCocoaViewInfo), false, true},
    {kCathedrixProperty_IRFilename, 1, true, false},
    {kCathedrixProperty_Reserved1, 4096, false, false},
    {kCathedrixProperty_IRSamples, 4 * 5, false, false},
    {kCathedrixProperty_Peak, 4, false, false},
    {kCathedrixProperty_IRLoadingStatus, 1028, false, false},
    {kCathedrixProperty_IRInfo, 8, false, false},
    {kCathedrixProperty_Reserved6, 4, false, true},
    {kCathedrixProperty_IRSource, 24, false, false},
};

// The reader of the Cocoa-view property owns the URL and the class name it receives, so each
// successful read needs one call of this. The bytes are copied into a real struct rather than
// cast, which avoids alignment and aliasing trouble. They must hold at least sizeof(info) bytes.
void releaseCocoaInfo(const std::vector<unsigned char>& bytes) {
  AudioUnitCocoaViewInfo info;
  std::memcpy(&info, bytes.data(), sizeof(info));
  CFRelease(info.mCocoaAUViewBundleLocation);
  CFRelease(info.mCocoaAUViewClass[0]);
}

// Walks the table twice with the same unit, first uninitialised and then initialised, so the order
// of the two passes matters. Each row is asked for its size and flag first, and that answered size
// then sets the buffer for the read.
TEST(EffectProperties, EveryRowAnswersItsSizeFlagAndReadability) {
  TestUnit unit;
  for (bool initialized : {false, true}) {
    if (initialized) {
      ASSERT_EQ(noErr, unit.initialize());
    }
    for (const PropertyRow& row : kRows) {
      SCOPED_TRACE(::testing::Message() << "property " << row.id << (initialized ? " initialised" : " before"));
      // Starting values that differ from the table show whether the call wrote its answers. No row
      // has this size, and 2 casts to true, which fails on the rows that are not writable.
      UInt32 size = 0xffffffffu;
      Boolean writable = 2;
      // Element 3 is passed here where the other tests pass 0, so the global answers must not
      // depend on the element.
      OSStatus info =
          AudioUnitGetPropertyInfo(unit.unit(), row.id, kAudioUnitScope_Global, 3, &size, &writable);
      // The one property whose size query also fails before initialisation. There is then no size
      // to allocate for, so the read is skipped.
      if (!initialized && row.id == kCathedrixProperty_IRSamples) {
        EXPECT_EQ(kAudioUnitErr_Uninitialized, info);
        continue;
      }
      // Fatal, because the size is used below to allocate the buffer.
      ASSERT_EQ(noErr, info);
      EXPECT_EQ(row.size, size);
      EXPECT_EQ(row.writable, static_cast<bool>(writable));

      // Sixteen guard bytes follow the announced size. For the 1-byte file name the buffer is 17
      // bytes long, and bytes 1 to 16 must still be 0xab after the read.
      std::vector<unsigned char> bytes(size + 16, 0xab);
      // Goes in as the room available and comes back as the bytes written, so it is kept apart
      // from the announced size it is compared with.
      UInt32 ioSize = size;
      OSStatus read = AudioUnitGetProperty(unit.unit(), row.id, kAudioUnitScope_Global, 3, bytes.data(), &ioSize);
      if (!initialized && !row.readableBeforeInitialize) {
        EXPECT_EQ(kAudioUnitErr_Uninitialized, read);
        continue;
      }
      ASSERT_EQ(noErr, read);
      EXPECT_EQ(size, ioSize);
      for (std::size_t i = size; i < bytes.size(); ++i) ASSERT_EQ(0xab, bytes[i]) << "written past the size";
      // This row is readable in both passes, so references are handed out twice and must be
      // released twice.
      if (row.id == kAudioUnitProperty_CocoaUI) releaseCocoaInfo(bytes);
    }
  }
}

// Checks where the editor bundle lies and which class it names. Both references belong to the test
// and are released only after their last use.
TEST(EffectProperties, CocoaViewNamesTheEditorBundleInsideTheEffectBundle) {
  TestUnit unit;
  AudioUnitCocoaViewInfo info = {};
  UInt32 size = sizeof(info);
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &info,
                                        &size));
  const std::string location = CFURLGetPathPtr(info.mCocoaAUViewBundleLocation);
  const std::string suffix =
      "CathedrixEffect.component/Contents/Resources/QuillmossCathedrix_CocoaViewFactory.bundle";
  // A search for the tail of the path rather than a comparison, since the directory that holds the
  // component depends on the installation.
  EXPECT_NE(std::string::npos, location.find(suffix)) << location;
  CFBundleRef editor = CFBundleCreate(nullptr, info.mCocoaAUViewBundleLocation);
  EXPECT_NE(nullptr, editor) << "the editor bundle has no readable Info.plist";
  char name[128] = {};
  ASSERT_TRUE(CFStringGetCString(info.mCocoaAUViewClass[0], name, sizeof(name), kCFStringEncodingUTF8));
  EXPECT_STREQ("QuillmossCathedrix_CocoaViewFactory", name);
  CFRelease(info.mCocoaAUViewBundleLocation);
  CFRelease(info.mCocoaAUViewClass[0]);

  // Other scopes are the base's business.
  size = sizeof(info);
  EXPECT_EQ(kAudioUnitErr_InvalidProperty, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_CocoaUI, kAudioUnitScope_Output, 0,
                                           &info, &size));
}

// Two small fixed answers: one readable before initialisation, the other only after it.
TEST(EffectProperties, ReservedSixIsMinusOneAndUnitImpulseNameIsOneZeroByte) {
  TestUnit unit;
  // Starts at 0 so that the -1 expected below can only come from the read.
  SInt32 value = 0;
  UInt32 size = sizeof(value);
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kCathedrixProperty_Reserved6, kAudioUnitScope_Global, 0, &value,
                                        &size));
  EXPECT_EQ(-1, value);

  ASSERT_EQ(noErr, unit.initialize());
  // There is room for four bytes but the empty name needs one. The size must come back as 1, and
  // the second byte must keep its 'x', which shows that the rest of the buffer is not cleared.
  char name[4] = {'x', 'x', 'x', 'x'};
  size = sizeof(name);
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, name,
                                        &size));
  EXPECT_EQ(1u, size);
  EXPECT_EQ(0, name[0]);
  EXPECT_EQ('x', name[1]);
  // The unit impulse's samples.
  EXPECT_EQ((std::vector<float>{1, 0, 0, 0, 0}), unit.irSamples());
}

// The order of the reads carries the test. The quiet unit is read after both have rendered and
// before the loud one is read, since reading the loud peak would reset a shared meter and hide the
// sharing.
TEST(EffectProperties, PeakIsResetByEachReadAndKeptPerInstance) {
  TestUnit loud, quiet;
  ASSERT_EQ(noErr, loud.initialize());
  ASSERT_EQ(noErr, quiet.initialize());
  loud.setInput(makeNoise(2, 1024));
  loud.renderAll(512);
  quiet.renderAll(512, 1024);  // silence
  EXPECT_EQ(0.0f, quiet.peak()) << "one instance's meter shows another's output";
  // Kept in a variable because the read itself resets the meter. With no render in between, the
  // next read must give 0.
  const float first = loud.peak();
  EXPECT_GT(first, 0.1f);
  EXPECT_EQ(0.0f, loud.peak());
}

// Tries two refused writes, one with the right size and a wrong status, one with the right status
// and 1000 bytes instead of 1028. Neither may notify or change the status. Then a proper cancel
// request must go through.
TEST(EffectProperties, LoadingStatusWritesOnlyAcceptACancelRequest) {
  TestUnit unit;
  // Before initialisation a cancel request is still answered.
  ASSERT_EQ(noErr, unit.requestCancel());
  ASSERT_EQ(noErr, unit.initialize());
  IRLoadingStatus record = {};
  record.status = kIRLoadingStatus_Loaded;
  // Drops what initialisation may have notified, so that the emptiness check below speaks only of
  // the two refused writes.
  unit.clearNotifications();
  EXPECT_EQ(kAudioUnitErr_InvalidPropertyValue,
            AudioUnitSetProperty(unit.unit(), kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record,
                                 sizeof(record)));
  record.status = kIRLoadingStatus_CancelRequested;
  EXPECT_EQ(kAudioUnitErr_InvalidPropertyValue,
            AudioUnitSetProperty(unit.unit(), kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record,
                                 1000));
  EXPECT_TRUE(unit.notifications().empty());
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.status());
  EXPECT_EQ(noErr, unit.requestCancel());
  EXPECT_EQ(kIRLoadingStatus_Cancelled, unit.status());
}

TEST(EffectProperties, FileNameWritesReadAtMostTheGivenSizeUpToTheFirstZero) {
  TempDir dir;
  const std::string path = dir.file("a.wav");
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(1, 300));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());

  // No zero within the size: the bytes beyond it are not part of the path.
  const std::string longer = path + "junk";
  // The size covers the path without "junk". Code that read on to the closing zero would look for
  // a name ending in ".wavjunk", which was never written, and the load would fail.
  ASSERT_EQ(noErr, AudioUnitSetProperty(unit.unit(), kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0,
                                        longer.c_str(), static_cast<UInt32>(path.size())));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(path, unit.path());

  // A zero inside the size ends the path there.
  ASSERT_EQ(noErr, unit.requestCancel());
  std::vector<char> withZero(path.begin(), path.end());
  withZero.push_back(0);
  withZero.insert(withZero.end(), {'x', 'y', 'z'});
  // The size counts the zero and the three letters after it, so the path must be cut at the zero
  // and not at the size.
  ASSERT_EQ(noErr, AudioUnitSetProperty(unit.unit(), kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0,
                                        withZero.data(), static_cast<UInt32>(withZero.size())));
  // Read without waiting. The cancel request above takes the status away from Loaded, so finding
  // Loaded here is the work of this second write and not left over from the first.
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.status()) << "a cached path installs at once";
  EXPECT_EQ(path, unit.path());

  // An unreadable file answers 0; the failure comes as status 1.
  EXPECT_EQ(noErr, unit.setPath(dir.file("unreadable.wav")));
  EXPECT_EQ(kIRLoadingStatus_Failed, unit.waitForLoad());
}

// The path must be remembered while the unit is uninitialised, and initialize() must start the
// load without a second write.
TEST(EffectProperties, FileNameWrittenBeforeInitialisationIsLoadedByIt) {
  TempDir dir;
  const std::string path = dir.file("early.wav");
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(2, 300));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.setPath(path));
  EXPECT_TRUE(unit.notifications().empty()) << "no thread before initialisation";
  ASSERT_EQ(noErr, unit.initialize());
  EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(path, unit.path());
}

// The announced 20 bytes are the unit impulse's five floats. After the load the IR has 2000
// frames, yet a read given 20 bytes must write five floats and answer 20.
TEST(EffectProperties, SamplesReadNeverWriteMoreThanTheCallersSize) {
  TempDir dir;
  const std::string path = dir.file("longer.wav");
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, makeIR(1, 2000));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  UInt32 announced = 0;
  Boolean writable = false;
  ASSERT_EQ(noErr, AudioUnitGetPropertyInfo(unit.unit(), kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0,
                                            &announced, &writable));
  ASSERT_EQ(20u, announced);
  // The IR grows between the size query and the read.
  ASSERT_EQ(noErr, unit.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  // 5 + 64 = 69 floats, of which the read may touch the first five. The other 64 keep 1234, which
  // is exact in a float and can be compared directly.
  std::vector<float> buffer(announced / 4 + 64, 1234.0f);
  UInt32 size = announced;
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0,
                                        buffer.data(), &size));
  EXPECT_EQ(announced, size);
  for (std::size_t i = announced / 4; i < buffer.size(); ++i) ASSERT_EQ(1234.0f, buffer[i]);
}

// 88200 frames at 44100 are exactly 2 seconds, so the length is compared without a tolerance.
TEST(EffectProperties, InfoOfAFourChannelTwoSecondIR) {
  TempDir dir;
  const std::string path = dir.file("true-stereo.wav");
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(4, 88200));
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  IRInfo info = unit.irInfo();
  EXPECT_EQ(4u, info.numChannels);
  EXPECT_EQ(2.0f, info.seconds);
}

// Being uninitialised is a state the unit can return to: a property that needs initialisation must
// be refused again and not answered from what was there before.
TEST(EffectProperties, AnUninitialisedUnitAnswersUninitialisedAgain) {
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.uninitialize());
  IRInfo info;
  UInt32 size = sizeof(info);
  EXPECT_EQ(kAudioUnitErr_Uninitialized,
            AudioUnitGetProperty(unit.unit(), kCathedrixProperty_IRInfo, kAudioUnitScope_Global, 0, &info, &size));
}

// ------------------------------------------------- what every host reads

Float64 secondsProperty(TestUnit& unit, AudioUnitPropertyID id) {
  // Neither a tail nor a latency can be negative, so an unwritten value stands out. The checks
  // below are EXPECT because GoogleTest's fatal assertions need a function that returns void.
  Float64 value = -1;
  UInt32 size = sizeof(value);
  EXPECT_EQ(noErr, AudioUnitGetProperty(unit.unit(), id, kAudioUnitScope_Global, 0, &value, &size));
  EXPECT_EQ(sizeof(Float64), size);
  return value;
}

TEST(EffectHostView, ListsOneViewComponentTheCocoaView) {
  TestUnit unit;
  UInt32 size = 0;
  Boolean writable = true;
  ASSERT_EQ(noErr, AudioUnitGetPropertyInfo(unit.unit(), kAudioUnitProperty_GetUIComponentList, kAudioUnitScope_Global,
                                            0, &size, &writable));
  EXPECT_EQ(sizeof(ComponentDescription), size);
  EXPECT_FALSE(writable);
  // Room for two descriptions, so the size that comes back shows that just one was written.
  ComponentDescription views[2] = {};
  size = sizeof(views);
  ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_GetUIComponentList, kAudioUnitScope_Global, 0,
                                        views, &size));
  ASSERT_EQ(sizeof(ComponentDescription), size);
  EXPECT_EQ(0x61757677u, views[0].componentType);          // 'auvw'
  EXPECT_EQ(0x63645278u, views[0].componentSubType);       // 'cdRx'
  EXPECT_EQ(0x5175696Cu, views[0].componentManufacturer);  // 'Quil'
  EXPECT_EQ(0u, views[0].componentFlags);
  EXPECT_EQ(0u, views[0].componentFlagsMask);
}

TEST(EffectHostView, AnswersVersion1Point0Point2) {
  // The host side has no version call: the bundle's entry is asked directly,
  // as the component manager would, on an object of its own.
  const char* bundles = std::getenv("CATHEDRIX_BUNDLE_PATH");
  // Must come before the path is built, since constructing a std::string from a null pointer is
  // undefined.
  ASSERT_NE(nullptr, bundles);
  const std::string library = std::string(bundles) + "/CathedrixEffect.component/Contents/Linux/CathedrixEffect.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << dlerror();
  auto entry = reinterpret_cast<ComponentEntryProc>(dlsym(handle, "CathedrixEntry"));
  ASSERT_NE(nullptr, entry);
  // Only lends its instance to the calls below. The object under test is the one that the open
  // call puts in `storage`, which has to be passed to the version and close calls.
  TestUnit unit;
  void* storage = nullptr;
  ComponentParameters open = {};
  open.what = kComponentOpenSelect;
  open.size = sizeof(ComponentParameters);
  open.instance = unit.unit();
  open.params.open.outStorage = &storage;
  ASSERT_EQ(noErr, entry(&open, nullptr));
  ComponentParameters version = {};
  version.what = kComponentVersionSelect;
  version.size = sizeof(ComponentParameters);
  version.instance = unit.unit();
  // The upper 16 bits hold the 1, the next byte the 0 and the lowest byte the 2.
  EXPECT_EQ(0x00010002, entry(&version, storage));
  ComponentParameters close = {};
  close.what = kComponentCloseSelect;
  close.size = sizeof(ComponentParameters);
  close.instance = unit.unit();
  // Close has to run before dlclose, because the entry's code is in the library being unloaded.
  EXPECT_EQ(noErr, entry(&close, storage));
  dlclose(handle);
}

// Tail time is the length of the IR in use at the unit's rate; latency is 0
// whatever is loaded.
struct TailCase {
  const char* name;
  std::size_t frames;  // 0: none loaded, the unit impulse
  double fileRate, unitRate;
  Float64 tail;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }
};

class EffectTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(EffectTail, IsTheLengthOfTheIRInUseAndLatencyIsZero) {
  const TailCase& c = GetParam();
  TestUnit unit(2, c.unitRate);
  ASSERT_EQ(noErr, unit.initialize());
  if (c.frames > 0) {
    TempDir dir;
    writeSoundFile(dir.file("ir.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.fileRate, makeIR(2, c.frames));
    ASSERT_EQ(noErr, unit.setPath(dir.file("ir.wav")));
    // The wait stays inside this block because `dir` ends with it.
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  }
  EXPECT_DOUBLE_EQ(c.tail, secondsProperty(unit, kAudioUnitProperty_TailTime));
  EXPECT_EQ(0.0, secondsProperty(unit, kAudioUnitProperty_Latency));
}

// The tail is in seconds, so conversion must not change it: 24000 frames at 48000 become 48000 at
// 96000, still 0.5. The unit impulse stays five frames at either rate, so its tail shrinks as the
// rate rises. The names become parts of test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    IRs, EffectTail,
    ::testing::Values(TailCase{"UnitImpulseAt44100", 0, 44100, 44100, 5.0 / 44100.0},
                      TailCase{"UnitImpulseAt96000", 0, 96000, 96000, 5.0 / 96000.0},
                      TailCase{"TwoSecondsAt44100", 88200, 44100, 44100, 2.0},
                      TailCase{"HalfASecondConvertedTo96000", 24000, 48000, 96000, 0.5}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

// 66807 for files at the unit's rate and at another, quiet and loud. The
// gain is linear in the IR: an impulse of amplitude a is scaled by g / a,
// where g is the gain of a full-scale impulse of the same rate (the unit
// impulse's gain when nothing is resampled).
struct SourceCase {
  const char* name;
  double fileRate;
  int format;
  std::uint32_t channels;
  // Linear, with 1 as full scale. Values above 1 need a float format, as PCM cannot hold them.
  float amplitude;
};

IRSource sourceOf(TestUnit& unit) {
  cathedrix::Result<IRSource> source = unit.client().irSource();
  EXPECT_TRUE(source.ok()) << source.status.text();
  return source.value;
}

// Both gains must be positive. A gain of 2 against a reference of 1 gives about 6.02.
double dBBetween(float gain, float reference) { return 20.0 * std::log10(gain / reference); }

class EffectSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(EffectSource, TellsTheFilesRateChannelsAndTheGainApplied) {
  const SourceCase& c = GetParam();
  TestUnit unit(2, 48000.0);
  ASSERT_EQ(noErr, unit.initialize());
  // Taken before any load: there is no file to describe, so rates and channels are 0, but its gain
  // serves as a reference below.
  const IRSource unitImpulse = sourceOf(unit);
  EXPECT_EQ(0.0, unitImpulse.fileSampleRate);
  EXPECT_EQ(0.0, unitImpulse.convertedSampleRate);
  EXPECT_EQ(0u, unitImpulse.fileChannels);

  TempDir dir;
  // Writes a tenth of a second with the same single impulse in every channel: 4800 frames at
  // 48000, 4410 at 44100. Frame 100 is inside both.
  auto impulse = [&](const std::string& path, float amplitude, int format) {
    std::vector<std::vector<float>> channels(c.channels, std::vector<float>(static_cast<std::size_t>(c.fileRate / 10)));
    for (auto& channel : channels) channel[100] = amplitude;
    writeSoundFile(path, format, c.fileRate, channels);
  };
  const std::string path = dir.file("ir.wav"), fullScale = dir.file("full-scale.wav");
  impulse(path, c.amplitude, c.format);
  impulse(fullScale, 1.0f, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const bool resampled = c.fileRate != 48000.0;

  ASSERT_EQ(noErr, unit.setPath(fullScale));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  const float reference = sourceOf(unit).normalisationGain;
  if (!resampled) {
    EXPECT_NEAR(0.0, dBBetween(reference, unitImpulse.normalisationGain), 0.05);
  }
  // The first load reads the file, the second finds it in the cache.
  for (int load = 0; load < 2; ++load) {
    ASSERT_EQ(noErr, unit.setPath(path));
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
    const IRSource source = sourceOf(unit);
    EXPECT_EQ(c.fileRate, source.fileSampleRate);
    EXPECT_EQ(48000.0, source.convertedSampleRate);
    EXPECT_EQ(c.channels, source.fileChannels);
    // An amplitude of 0.25 must give four times the full-scale gain, and one of 4 a quarter of it.
    EXPECT_NEAR(0.0, dBBetween(source.normalisationGain, reference / c.amplitude), 0.001)
        << "gain " << source.normalisationGain << ", full scale " << reference;
    // Puts the other file in use between the two rounds, so the second round must bring back this
    // file's rate, channels and gain from the cache rather than find them still in place.
    ASSERT_EQ(noErr, unit.setPath(fullScale));
    ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  }
}

INSTANTIATE_TEST_SUITE_P(
    IRs, EffectSource,
    ::testing::Values(SourceCase{"QuietMonoAt48000", 48000.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0.25f},
                      SourceCase{"LoudStereoAt48000", 48000.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 4.0f},
                      SourceCase{"QuietStereoAt44100", 44100.0, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 0.125f},
                      SourceCase{"LoudFourChannelsAt44100", 44100.0, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 4, 2.0f}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace effecttest
