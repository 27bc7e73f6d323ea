// The host side driving the test gain component end to end: find, open,
// formats, render, split slices, silence, listeners, state and hostile calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "hosts/client/BufferList.h"
#include "platform/AudioUnit.h"
#include "platform/CoreFoundation.h"
#include "platform/internal/ComponentRecords.h"
#include "tests/platform/component/TestGainProperties.h"
#include "tests/support/TestFiles.h"

using namespace test_gain;

namespace {

// Run outside CTest, the suite still finds its bundle.
[[maybe_unused]] const bool kBundlePathSet = ::setenv("CATHEDRIX_BUNDLE_PATH", TEST_BUNDLE_FOLDER, 0) == 0;

// The last two fields stay zero, so a search with this description selects by type, subtype and
// manufacturer alone.
ComponentDescription Describe(OSType subtype) { return {kType, subtype, kManufacturer, 0, 0}; }

// Gives the layout used throughout these tests: 32-bit float with one buffer per channel. That is
// why InputSource and HostBuffers address a channel by its buffer index.
AudioStreamBasicDescription Canonical(Float64 rate, UInt32 channels) {
  return AudioStreamBasicDescriptionMakeCanonical(rate, channels);
}

// Where the unit pulls its input from: a ramp per channel (channel c, frame i
// gives c + 1 + i / 1000), or a constant with the silence flag set.
struct InputSource {
  // Frames delivered so far, carried over from call to call, so the ramp goes on where the last
  // render ended. After a render of 300 frames and one of 100, the last sample delivered is frame
  // 399. A call that fails does not advance it.
  UInt32 position = 0;
  // Counted before the result is looked at, so failing pulls count too. Tests compare it to prove
  // that a refused or empty render never reached the callback.
  int calls = 0;
  bool silent = false;
  // Written to every sample while silent is set. A value other than zero lets a test tell input
  // that was passed through from input that was multiplied by the gain.
  float silentValue = 0.0f;
  // Any code but noErr is returned before the buffers, the flags or the position are touched.
  OSStatus result = noErr;
  // Sets the buffer pointers to null after filling them, so the callback reports success yet hands
  // back no memory.
  bool dropBuffers = false;

  // At the same frame two channels differ by whole numbers, so swapped channels show up. Channel 1
  // at frame 399 gives 2 + 0.399 = 2.399. No sample is zero, so a lost gain or an unwritten buffer
  // cannot pass by accident.
  static float Sample(UInt32 channel, UInt32 frame) { return static_cast<float>(channel + 1) + frame / 1000.0f; }

  // Static because the unit calls it through a plain function pointer; refCon brings back the
  // object. It trusts the list to hold one float buffer of at least `frames` samples per channel
  // and does not look at the byte sizes.
  static OSStatus Render(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32,
                         UInt32 frames, AudioBufferList* data) {
    auto* self = static_cast<InputSource*>(refCon);
    ++self->calls;
    if (self->result != noErr) return self->result;
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
      auto* samples = static_cast<float*>(data->mBuffers[c].mData);
      for (UInt32 i = 0; i < frames; ++i) samples[i] = self->silent ? self->silentValue : Sample(c, self->position + i);
      if (self->dropBuffers) data->mBuffers[c].mData = nullptr;
    }
    // The flag is added with OR, which keeps the bits the unit passed in. The pointer is only
    // followed when silent is set.
    if (self->silent) *flags |= kAudioUnitRenderAction_OutputIsSilence;
    self->position += frames;
    return noErr;
  }
};

// A buffer list the host owns (or, with nullData, one asking for the unit's).
class HostBuffers {
 public:
  // Each channel gets eight spare samples of -99 behind the size told to the list, so a write past
  // the slice can be seen through guard(). The pointers are taken in the body, when both members
  // exist, and stay valid because the inner vectors are never resized.
  HostBuffers(UInt32 channels, UInt32 frames, bool nullData = false)
      : buffers_(channels), samples_(channels, std::vector<float>(frames + 8, -99.0f)) {
    for (UInt32 c = 0; c < channels; ++c) buffers_.point(c, nullData ? nullptr : samples_[c].data(), frames);
  }
  AudioBufferList* list() { return buffers_.list(); }
  // Reads the pointer from the list, not from samples_. When the host gave no memory, this is how
  // a test reaches the buffers the unit put in during the render, so fetch it again after each
  // render.
  const float* channel(UInt32 c) { return buffers_.samples(c); }
  // Samples past the slice stay untouched.
  float guard(UInt32 c, UInt32 frames) const { return samples_[c][frames]; }

 private:
  cathedrix::BufferList buffers_;
  // Filled even with nullData, but then the list does not point here and guard() says nothing
  // about the render.
  std::vector<std::vector<float>> samples_;
};

// Owns one open instance for the length of a test: the constructor finds and opens it, the
// destructor closes it. The helpers pass the handle on without checking it, so a test of a failing
// open must look at openResult and unit before it calls them.
class Unit {
 public:
  explicit Unit(OSType subtype = kSubType) {
    ComponentDescription description = Describe(subtype);
    Component component = FindNextComponent(nullptr, &description);
    // When no component matches, openResult keeps its starting value invalidComponentID. Otherwise
    // it holds the code of the open call.
    if (component) openResult = OpenAComponent(component, &unit);
  }
  ~Unit() {
    // A failed open leaves a null handle, and closing null answers badComponentInstance, which
    // would fail the check. EXPECT is needed here because the ASSERT macros return from the
    // function, which a destructor does not allow them to do.
    if (unit) {
      EXPECT_EQ(CloseComponent(unit), noErr);
    }
  }
  // A copy would close the same handle a second time.
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // Sets the input side first and stops at the first error, so on a refusal the returned code is
  // that of the side that failed. If only the output is refused, the input keeps its new format.
  // The two channel counts may differ here; that is judged when the unit is initialised.
  OSStatus SetFormats(UInt32 inChannels, UInt32 outChannels, Float64 rate = 44100) {
    AudioStreamBasicDescription in = Canonical(rate, inChannels), out = Canonical(rate, outChannels);
    OSStatus r = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &in, sizeof in);
    if (r != noErr) return r;
    return AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &out, sizeof out);
  }
  OSStatus SetMaxFrames(UInt32 frames) {
    return AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                                sizeof frames);
  }
  // The unit keeps the address of source as the callback's user data, so source must stay alive
  // for as long as a render can pull from it. A further call replaces the previous source, also on
  // an initialised unit.
  OSStatus Connect(InputSource& source) {
    AURenderCallbackStruct callback = {&InputSource::Render, &source};
    return AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                sizeof callback);
  }
  // Mono or stereo, max frames, callback, initialised.
  void Prepare(InputSource& source, UInt32 channels = 2, UInt32 maxFrames = 512) {
    // Formats and maximum frames have to come before the initialise call, since both are refused
    // afterwards. The helper returns void because the ASSERT macros need that; a failure leaves
    // Prepare only, and the calling test goes on with the failure recorded.
    ASSERT_EQ(SetFormats(channels, channels), noErr);
    ASSERT_EQ(SetMaxFrames(maxFrames), noErr);
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
  }
  // Each call renders bus 0 with a valid sample time of 0, so the stamp does not move from one
  // render to the next. Flags the caller passes go in as they are, so a loop has to clear them
  // itself; without a pointer, the resulting flags are dropped.
  OSStatus Render(UInt32 frames, AudioBufferList* data, AudioUnitRenderActionFlags* flags = nullptr) {
    AudioUnitRenderActionFlags local = 0;
    AudioTimeStamp stamp = {};
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    return AudioUnitRender(unit, flags ? flags : &local, &stamp, 0, frames, data);
  }
  // The final argument is the frame offset; 0 puts the change at the start of the next slice
  // instead of splitting it.
  OSStatus SetGain(float gain) {
    return AudioUnitSetParameter(unit, kGain, kAudioUnitScope_Global, 0, gain, 0);
  }
  // Starts from -1, a gain no test sets, so a read that fails cannot look like a plausible value.
  float Gain() {
    AudioUnitParameterValue value = -1;
    EXPECT_EQ(AudioUnitGetParameter(unit, kGain, kAudioUnitScope_Global, 0, &value), noErr);
    return value;
  }
  // Reading the log also empties it, so each call returns only the slices processed since the one
  // before. The size goes in as the capacity in bytes and comes back as the bytes written;
  // dividing it by the record size gives the number of slices.
  std::vector<SliceRecord> Slices() {
    SliceRecord records[kMaxSliceRecords];
    UInt32 size = sizeof records;
    EXPECT_EQ(AudioUnitGetProperty(unit, kSliceLog, kAudioUnitScope_Global, 0, records, &size), noErr);
    return std::vector<SliceRecord>(records, records + size / sizeof(SliceRecord));
  }

  AudioUnit unit = nullptr;
  OSStatus openResult = invalidComponentID;
};

}  // namespace

// ----- finding and opening -----

TEST(HostComponents, FindsOpensAndClosesThroughTheSearchPath) {
  ComponentDescription gain = Describe(kSubType);
  Component component = FindNextComponent(nullptr, &gain);
  ASSERT_NE(component, nullptr);
  // The search resumes behind the component passed in, so null here shows that just one component
  // matches the description.
  EXPECT_EQ(FindNextComponent(component, &gain), nullptr);
  ComponentDescription found = {};
  ASSERT_EQ(GetComponentDescription(component, &found), noErr);
  EXPECT_EQ(found.componentSubType, kSubType);
  CFStringRef name = nullptr;
  // The name comes from a Copy call and has to be released. The bundle identifier checked below
  // comes from a Get call and must not be.
  ASSERT_EQ(CopyComponentName(component, &name), noErr);
  EXPECT_STREQ(CFStringGetCStringPtr(name, kCFStringEncodingUTF8), "Test: Gain");
  CFRelease(name);
  EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(GetComponentBundle(component)), CFSTR("org.cathedrix.test.gain")));

  // Wildcards: every component of the manufacturer.
  ComponentDescription any = {0, 0, kManufacturer, 0, 0};
  // Zero in type and subtype matches anything. The count is a lower bound, so further components
  // of this manufacturer on the search path do not break the test.
  EXPECT_GE(CountComponents(&any), 5);
  ComponentDescription none = Describe(CATHEDRIX_FOURCC("None"));
  EXPECT_EQ(FindNextComponent(nullptr, &none), nullptr);

  AudioUnit unit = nullptr;
  ASSERT_EQ(OpenAComponent(component, &unit), noErr);
  EXPECT_EQ(GetComponentFromInstance(unit), component);
  ComponentDescription ofInstance = {};
  ASSERT_EQ(GetComponentInstanceDescription(unit, &ofInstance), noErr);
  EXPECT_EQ(ofInstance.componentManufacturer, kManufacturer);
  EXPECT_EQ(CloseComponent(unit), noErr);

  // The three null arguments are told apart: no component to open, nowhere to put the handle, and
  // no instance to close each have their own code.
  EXPECT_EQ(OpenAComponent(nullptr, &unit), invalidComponentID);
  EXPECT_EQ(OpenAComponent(component, nullptr), paramErr);
  EXPECT_EQ(CloseComponent(nullptr), badComponentInstance);
}

// A C++ exception must not leave the component through its C entry point, so the open call turns
// it into a code: running out of memory gives memFullErr, a thrown integer is itself the code, and
// anything else becomes -1.
TEST(HostComponents, OpenAnswersWhatTheConstructorThrewAsACode) {
  const struct {
    OSType subtype;
    OSStatus expected;
  } cases[] = {
      {kThrowsBadAlloc, memFullErr},
      {kThrowsInteger, kThrownInteger},
      {kThrowsOther, -1},
      {CATHEDRIX_FOURCC("NoEn"), invalidComponentID},  // the entry symbol is missing
  };
  for (const auto& c : cases) {
    Unit unit(c.subtype);
    EXPECT_EQ(unit.openResult, c.expected);
    // The destructor of Unit relies on this: after a failed open there must be no handle left to
    // close.
    EXPECT_EQ(unit.unit, nullptr);
  }
}

TEST(HostComponents, ABundleAppearingLaterIsFoundAndExplicitRegistrationWorks) {
  std::string pattern = testsupport::temporaryPattern("cathedrix-components");
  // mkdtemp replaces the end of the pattern in place, so it needs the string's own writable
  // characters.
  const std::string folder = ::mkdtemp(pattern.data());
  const char* old = std::getenv("CATHEDRIX_BUNDLE_PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv calls
  // that follow.
  const std::string saved = old ? old : "";
  ::setenv("CATHEDRIX_BUNDLE_PATH", (saved + ":" + folder).c_str(), 1);

  ComponentDescription late = {kType, CATHEDRIX_FOURCC("Late"), kManufacturer, 0, 0};
  // This miss is part of the test: the same search is repeated once the bundle exists, so a failed
  // search must not be remembered for good.
  EXPECT_EQ(FindNextComponent(nullptr, &late), nullptr);

  // The same executable under another bundle and subtype.
  const std::string bundle = folder + "/Late.component";
  ::mkdir(bundle.c_str(), 0755);
  ::mkdir((bundle + "/Contents").c_str(), 0755);
  ::mkdir((bundle + "/Contents/Linux").c_str(), 0755);
  // The link carries the bundle's own name, Late, and the property list below names no executable.
  ASSERT_EQ(::symlink(TEST_GAIN_EXECUTABLE, (bundle + "/Contents/Linux/Late.so").c_str()), 0);
  // The stream is a temporary, so the file is closed at the end of this statement, before the next
  // search reads it. The second component entry has a type of seven characters instead of four and
  // no other keys; it must not keep the valid entry before it from being found.
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>org.cathedrix.test.late-component</string>"
         "<key>AudioComponents</key><array><dict>"
         "<key>type</key><string>aufx</string><key>subtype</key><string>Late</string>"
         "<key>manufacturer</key><string>Test</string><key>name</key><string>Late</string>"
         "<key>factoryFunction</key><string>TestGainEntry</string></dict>"
         "<dict><key>type</key><string>toolong</string></dict></array></dict></plist>";

  Component component = FindNextComponent(nullptr, &late);
  ASSERT_NE(component, nullptr);
  AudioUnit unit = nullptr;
  // The entry function named in the property list is the gain component's own, so opening works
  // although the executable was built for another bundle and subtype.
  EXPECT_EQ(OpenAComponent(component, &unit), noErr);
  EXPECT_EQ(CloseComponent(unit), noErr);

  ::setenv("CATHEDRIX_BUNDLE_PATH", saved.c_str(), 1);
  EXPECT_EQ(RegisterComponentBundle(bundle.c_str()), noErr);  // already known: nothing new
  EXPECT_EQ(RegisterComponentBundle((folder + "/nothing-here").c_str()), fnfErr);
  EXPECT_EQ(RegisterComponentBundle(nullptr), paramErr);
  std::system(("rm -rf '" + folder + "'").c_str());
}

// ----- formats, frames and initialisation -----

TEST(HostFormats, InitialiseNeedsEqualNonZeroChannelCounts) {
  Unit unit;
  ASSERT_NE(unit.unit, nullptr);
  AudioStreamBasicDescription format = {};
  UInt32 size = sizeof format;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format, &size),
            noErr);
  // One 8-byte sample rate and eight 4-byte fields make 40 bytes.
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_EQ(format.mSampleRate, 44100.0);
  // 41 is 1 + 8 + 32: float, packed and non-interleaved.
  EXPECT_EQ(format.mFormatFlags, 41u);

  // Unequal counts are accepted while formats are being set, because a host changes one side at a
  // time and passes through such states. Only initialising compares the two sides, and it refuses
  // the mismatch in either direction.
  ASSERT_EQ(unit.SetFormats(1, 2), noErr);
  EXPECT_EQ(AudioUnitInitialize(unit.unit), kAudioUnitErr_FormatNotSupported);
  ASSERT_EQ(unit.SetFormats(2, 1), noErr);
  EXPECT_EQ(AudioUnitInitialize(unit.unit), kAudioUnitErr_FormatNotSupported);
  ASSERT_EQ(unit.SetFormats(1, 1, 48000), noErr);
  ASSERT_EQ(AudioUnitInitialize(unit.unit), noErr);
  EXPECT_EQ(AudioUnitInitialize(unit.unit), noErr);  // already initialised

  // Formats are fixed while initialised.
  EXPECT_EQ(unit.SetFormats(2, 2), kAudioUnitErr_PropertyNotWritable);
  // Starts as true, so the false expected below has to come from the call.
  Boolean writable = true;
  ASSERT_EQ(AudioUnitGetPropertyInfo(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &size,
                                     &writable),
            noErr);
  EXPECT_FALSE(writable);
  ASSERT_EQ(AudioUnitUninitialize(unit.unit), noErr);
  // Uninitialising makes both sides writable again. The sample rate property then reads the rate
  // set through the stream format, so the two properties share one value.
  EXPECT_EQ(unit.SetFormats(2, 2, 96000), noErr);
  Float64 rate = 0;
  size = sizeof rate;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate, &size),
            noErr);
  EXPECT_EQ(rate, 96000.0);
}

TEST(HostFormats, UnsupportedFormatsAreRefused) {
  Unit unit;
  // Starts from a format the unit accepts and lets the caller change it, so a refusal can only
  // come from that change. The lambdas capture nothing, which is what lets them convert to the
  // function pointer taken here.
  auto with = [](void (*change)(AudioStreamBasicDescription&)) {
    AudioStreamBasicDescription f = Canonical(44100, 2);
    change(f);
    return f;
  };
  // The NaN rate needs its own row: every ordered comparison with NaN is false, so a test such as
  // "rate <= 0" alone would let it through. The packed float row drops the non-interleaved flag,
  // which asks for all channels in one buffer.
  const AudioStreamBasicDescription formats[] = {
      with([](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 0; }),
      with([](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 100000; }),
      with([](AudioStreamBasicDescription& f) { f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked; }),
      with([](AudioStreamBasicDescription& f) {
        // The sizes are changed along with the flags: 16 bits are 2 bytes per frame and packet.
        // The description is consistent in itself, so it is refused for being integer and not for
        // sizes that contradict each other.
        f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsNonInterleaved;
        f.mBitsPerChannel = 16;
        f.mBytesPerFrame = f.mBytesPerPacket = 2;
      }),
      with([](AudioStreamBasicDescription& f) { f.mSampleRate = 0; }),
      with([](AudioStreamBasicDescription& f) { f.mSampleRate = std::nan(""); }),
      with([](AudioStreamBasicDescription& f) { f.mFormatID = CATHEDRIX_FOURCC("aac "); }),
  };
  for (const auto& format : formats)
    EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                   sizeof format),
              kAudioUnitErr_FormatNotSupported);
  // A good format this time, with one wrong argument per call: a size one byte short of 40, the
  // global scope, and element 1 where only element 0 exists.
  const AudioStreamBasicDescription good = Canonical(44100, 1);
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &good, 39),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Global, 0, &good,
                                 sizeof good),
            kAudioUnitErr_InvalidScope);
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &good,
                                 sizeof good),
            kAudioUnitErr_InvalidElement);
  // The rate alone is held to the same rule as the rate inside a full stream format.
  const Float64 badRate = -1;
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, &badRate,
                                 sizeof badRate),
            kAudioUnitErr_FormatNotSupported);
}

TEST(HostFormats, MaximumFramesPerSliceBoundsEveryRender) {
  Unit unit;
  UInt32 frames = 0, size = sizeof frames;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                 &frames, &size),
            noErr);
  EXPECT_EQ(frames, 1156u);
  EXPECT_EQ(unit.SetMaxFrames(0), kAudioUnitErr_InvalidPropertyValue);
  // This is 2 to the power of 31, the first value that no longer fits a signed 32-bit count.
  EXPECT_EQ(unit.SetMaxFrames(0x80000000u), kAudioUnitErr_InvalidPropertyValue);
  InputSource source;
  unit.Prepare(source, 2, 256);
  // While initialised, the frame limit is refused with a different code than the stream format is.
  EXPECT_EQ(unit.SetMaxFrames(512), kAudioUnitErr_Initialized);
  // Room for 257 frames, one more than the limit of 256, so the refusal below cannot be blamed on
  // a short buffer.
  HostBuffers out(2, 257);
  EXPECT_EQ(unit.Render(257, out.list()), kAudioUnitErr_TooManyFramesToProcess);
  // The frame count is checked before any input is pulled, so the refused render did not use up
  // part of the source.
  EXPECT_EQ(source.calls, 0);
  EXPECT_EQ(unit.Render(256, out.list()), noErr);
  EXPECT_EQ(source.calls, 1);
}

// ----- render -----

TEST(HostRender, PullsInputThroughTheCallbackAndProcessesInPlace) {
  Unit unit;
  InputSource source;
  unit.Prepare(source);
  ASSERT_EQ(unit.SetGain(0.5f), noErr);

  // Host-owned buffers receive a copy; guard samples stay as they were.
  HostBuffers owned(2, 300);
  // The first render takes frames 0 to 299 of the ramp. At gain 0.5, channel 1 at frame 299
  // becomes 0.5 * 2.299 = 1.1495.
  ASSERT_EQ(unit.Render(300, owned.list()), noErr);
  for (UInt32 c = 0; c < 2; ++c) {
    for (UInt32 i = 0; i < 300; ++i) ASSERT_FLOAT_EQ(owned.channel(c)[i], 0.5f * InputSource::Sample(c, i));
    EXPECT_EQ(owned.guard(c, 300), -99.0f);
  }

  // Buffers without memory get the unit's own, which is the pulled input
  // processed in place.
  HostBuffers unitOwned(2, 100, true);
  ASSERT_EQ(unit.Render(100, unitOwned.list()), noErr);
  ASSERT_NE(unitOwned.channel(0), nullptr);
  // 100 frames of 4-byte floats make 400 bytes in each channel's buffer.
  EXPECT_EQ(unitOwned.list()->mBuffers[1].mDataByteSize, 400u);
  // The source has already given 300 frames, so sample 99 of this render is frame 399: 0.5 * 2.399
  // = 1.1995.
  EXPECT_FLOAT_EQ(unitOwned.channel(1)[99], 0.5f * InputSource::Sample(1, 399));

  std::vector<SliceRecord> slices = unit.Slices();
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].frames, 300u);
  EXPECT_EQ(slices[1].frames, 100u);
  // The read above emptied the log, and nothing has been rendered since.
  EXPECT_TRUE(unit.Slices().empty());

  // An empty slice is answered at once and pulls nothing.
  const int calls = source.calls;
  // With zero frames even a null buffer list is accepted; the same null list with 64 frames is
  // answered with paramErr in BadRenderCallsAreAnsweredWithCodes.
  EXPECT_EQ(unit.Render(0, nullptr), noErr);
  EXPECT_EQ(source.calls, calls);

  // Bypassed, the input passes untouched.
  const UInt32 on = 1;
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &on, 4), noErr);
  ASSERT_EQ(unit.Render(10, owned.list()), noErr);
  // The source stands at 300 + 100 = 400, as the empty render moved nothing. The gain is still
  // 0.5, yet the sample comes out as 1.4 unscaled, and the empty log shows that the component's
  // processing was not called.
  EXPECT_FLOAT_EQ(owned.channel(0)[0], InputSource::Sample(0, 400));
  EXPECT_TRUE(unit.Slices().empty());
}

TEST(HostRender, RendersFromAConnectedUnit) {
  // Locals are destroyed in reverse order, so second, which pulls from first, is closed before its
  // source is.
  Unit first, second;
  InputSource source;
  first.Prepare(source, 1);
  ASSERT_EQ(first.SetGain(0.5f), noErr);
  ASSERT_EQ(second.SetFormats(1, 1), noErr);
  ASSERT_EQ(second.SetMaxFrames(512), noErr);
  // Output 0 of first feeds input 0 of second. The connection takes the place of a render
  // callback, so second needs no InputSource.
  AudioUnitConnection connection = {first.unit, 0, 0};
  ASSERT_EQ(AudioUnitSetProperty(second.unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0,
                                 &connection, sizeof connection),
            noErr);
  ASSERT_EQ(AudioUnitInitialize(second.unit), noErr);
  ASSERT_EQ(second.SetGain(3.0f), noErr);
  HostBuffers out(1, 64);
  ASSERT_EQ(second.Render(64, out.list()), noErr);
  // Both gains apply in turn, 0.5 * 3 = 1.5. Frame 10 is 1.01 at the source and arrives as 1.515.
  EXPECT_FLOAT_EQ(out.channel(0)[10], 1.5f * InputSource::Sample(0, 10));

  // A unit connected to itself would pull from itself without end, so the connection is refused
  // when it is made and not at the first render.
  AudioUnitConnection self = {second.unit, 0, 0};
  EXPECT_EQ(AudioUnitSetProperty(second.unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0, &self,
                                 sizeof self),
            kAudioUnitErr_InvalidPropertyValue);
  // This address is real, readable memory that holds something other than an instance, so a test
  // for null would not be enough to turn it away.
  ComponentInstanceRecord* fake = reinterpret_cast<ComponentInstanceRecord*>(&connection);
  AudioUnitConnection bogus = {fake, 0, 0};
  EXPECT_EQ(AudioUnitSetProperty(second.unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0, &bogus,
                                 sizeof bogus),
            kAudioUnitErr_InvalidPropertyValue);
}

TEST(HostRender, BadRenderCallsAreAnsweredWithCodes) {
  Unit unit;
  HostBuffers out(2, 64);
  // Fails although the buffers are right, because the unit has not been initialised yet. The setup
  // then advances one step at a time so that each call meets the next missing thing.
  EXPECT_EQ(unit.Render(64, out.list()), kAudioUnitErr_Uninitialized);
  ASSERT_EQ(unit.SetMaxFrames(512), noErr);
  ASSERT_EQ(AudioUnitInitialize(unit.unit), noErr);
  // Initialising works without any input; its absence is reported only when a render needs it.
  EXPECT_EQ(unit.Render(64, out.list()), kAudioUnitErr_NoConnection);

  InputSource source;
  ASSERT_EQ(unit.Connect(source), noErr);
  EXPECT_EQ(unit.Render(64, nullptr), paramErr);
  // The unit is stereo by default, so one buffer is too few. The next list has two buffers but
  // room for only 32 of the 64 frames, and both mistakes give the same code.
  HostBuffers mono(1, 64);
  EXPECT_EQ(unit.Render(64, mono.list()), paramErr);
  HostBuffers small(2, 32);
  EXPECT_EQ(unit.Render(64, small.list()), paramErr);
  EXPECT_EQ(AudioUnitRender(unit.unit, nullptr, nullptr, 0, 64, out.list()), noErr);  // flags and time optional
  EXPECT_EQ(AudioUnitRender(unit.unit, nullptr, nullptr, 1, 64, out.list()), kAudioUnitErr_InvalidElement);

  source.result = -1234;
  // A code from the input callback is handed to the host unchanged.
  EXPECT_EQ(unit.Render(64, out.list()), -1234);
  source.result = noErr;
  source.dropBuffers = true;
  // The callback returned success but left null pointers in the list, so the unit has to look at
  // the buffers again after the pull.
  EXPECT_EQ(unit.Render(64, out.list()), paramErr);
  source.dropBuffers = false;
  // None of the failures before this point leaves the unit unable to render.
  EXPECT_EQ(unit.Render(64, out.list()), noErr);
  EXPECT_EQ(AudioUnitRender(nullptr, nullptr, nullptr, 0, 64, out.list()), badComponentInstance);
}

TEST(HostRender, ScheduledParameterEventsSplitTheSlice) {
  Unit unit;
  InputSource source;
  unit.Prepare(source, 1);
  AudioUnitParameterEvent events[2] = {};
  events[0].scope = kAudioUnitScope_Global;
  events[0].parameter = kGain;
  events[0].eventType = kParameterEvent_Immediate;
  // The first value is the frame offset within the next slice, the second the gain to set there.
  events[0].eventValues.immediate = {100, 0.25f};
  events[1] = events[0];
  events[1].eventValues.immediate = {400, 2.0f};
  ASSERT_EQ(AudioUnitScheduleParameters(unit.unit, events, 2), noErr);
  HostBuffers out(1, 512);
  ASSERT_EQ(unit.Render(512, out.list()), noErr);
  std::vector<SliceRecord> slices = unit.Slices();
  // Events at 100 and 400 cut 512 frames into 100, 300 and 112. The first part still has the
  // default gain of 1.
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].frames, 100u);
  EXPECT_EQ(slices[0].gain, 1.0f);
  EXPECT_EQ(slices[1].frames, 300u);
  EXPECT_EQ(slices[1].gain, 0.25f);
  EXPECT_EQ(slices[2].frames, 112u);
  EXPECT_EQ(slices[2].gain, 2.0f);
  EXPECT_FLOAT_EQ(out.channel(0)[99], InputSource::Sample(0, 99));
  // An event takes effect exactly on its own frame: frame 99 still has the old gain and frame 100
  // the new one.
  EXPECT_FLOAT_EQ(out.channel(0)[100], 0.25f * InputSource::Sample(0, 100));
  EXPECT_FLOAT_EQ(out.channel(0)[511], 2.0f * InputSource::Sample(0, 511));
  EXPECT_EQ(unit.Gain(), 2.0f);

  // The events were for that slice only.
  ASSERT_EQ(unit.Render(512, out.list()), noErr);
  slices = unit.Slices();
  ASSERT_EQ(slices.size(), 1u);
  // The gain of 2 stays as the parameter's value, but the offsets are used up, so nothing splits
  // this slice.
  EXPECT_EQ(slices[0].frames, 512u);

  // At offset 0 and past the end: no split; the late one holds afterwards.
  events[0].eventValues.immediate = {0, 0.5f};
  // 9999 lies beyond the 256 frames rendered. The whole slice runs at the 0.5 set at offset 0, and
  // only then does the parameter become 0.75.
  events[1].eventValues.immediate = {9999, 0.75f};
  ASSERT_EQ(AudioUnitScheduleParameters(unit.unit, events, 2), noErr);
  ASSERT_EQ(unit.Render(256, out.list()), noErr);
  slices = unit.Slices();
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].gain, 0.5f);
  EXPECT_EQ(unit.Gain(), 0.75f);

  // A ramp steps at its start and end.
  AudioUnitParameterEvent ramp = events[0];
  ramp.eventType = kParameterEvent_Ramped;
  // Start 50, length 100, from 0 to 1. The 200 frames are cut at 50 and at 50 + 100 = 150 into
  // parts of 50, 100 and 50. The middle part runs at the start value all through, and the end
  // value applies from frame 150.
  ramp.eventValues.ramp = {50, 100, 0.0f, 1.0f};
  ASSERT_EQ(AudioUnitScheduleParameters(unit.unit, &ramp, 1), noErr);
  ASSERT_EQ(unit.Render(200, out.list()), noErr);
  slices = unit.Slices();
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].frames, 50u);
  EXPECT_EQ(slices[1].frames, 100u);
  EXPECT_EQ(slices[1].gain, 0.0f);
  EXPECT_EQ(slices[2].gain, 1.0f);

  // One bad event refuses the batch.
  events[1].parameter = 7;
  EXPECT_EQ(AudioUnitScheduleParameters(unit.unit, events, 2), kAudioUnitErr_InvalidParameter);
  EXPECT_EQ(AudioUnitScheduleParameters(unit.unit, nullptr, 2), paramErr);
  ASSERT_EQ(unit.Render(64, out.list()), noErr);
  EXPECT_EQ(unit.Slices().size(), 1u);
}

TEST(HostRender, SilentInputCountsTheTailDownThenReportsSilence) {
  Unit unit;
  InputSource source;
  unit.Prepare(source, 1);
  const Float64 tail = 0.01;  // 441 frames at 44100
  // The test component lets the host choose its tail through a property of its own, so the
  // countdown can be checked with exact numbers.
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kTailSeconds, kAudioUnitScope_Global, 0, &tail, sizeof tail), noErr);
  ASSERT_EQ(unit.SetGain(2.0f), noErr);
  source.silent = true;
  source.silentValue = 0.125f;  // what the callback left in the buffers

  HostBuffers out(1, 128);
  std::vector<bool> silenceFlags;
  for (int i = 0; i < 6; ++i) {
    // Cleared for each render, so that a silence flag left from the one before cannot be counted
    // again.
    AudioUnitRenderActionFlags flags = 0;
    ASSERT_EQ(unit.Render(128, out.list(), &flags), noErr);
    silenceFlags.push_back(flags & kAudioUnitRenderAction_OutputIsSilence);
    // Processed slices carry the gain; silent ones pass the input unwritten.
    EXPECT_FLOAT_EQ(out.channel(0)[0], silenceFlags.back() ? 0.125f : 0.25f) << "render " << i;
  }
  // 441 frames: four slices of 128 are still processed, then silence.
  EXPECT_EQ(silenceFlags, (std::vector<bool>{false, false, false, false, true, true}));

  // Sound again rearms the countdown.
  source.silent = false;
  AudioUnitRenderActionFlags flags = 0;
  ASSERT_EQ(unit.Render(128, out.list(), &flags), noErr);
  EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
  source.silent = true;
  // One slice with sound is enough to fill the countdown again, so this silent slice is processed
  // although the previous silent ones no longer were.
  ASSERT_EQ(unit.Render(128, out.list(), &flags), noErr);
  EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
}

TEST(HostRender, ATailShortenedWhileTheLongerOneRingsIsCountedFromTheLongerOne) {
  Unit unit;
  InputSource source;
  unit.Prepare(source, 1);
  Float64 tail = 0.01;  // 441 frames at 44100
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kTailSeconds, kAudioUnitScope_Global, 0, &tail, sizeof tail), noErr);
  HostBuffers out(1, 128);
  AudioUnitRenderActionFlags flags = 0;
  ASSERT_EQ(unit.Render(128, out.list(), &flags), noErr);
  // A shorter tail from here (a shorter response), and sound into it.
  tail = 0.001;  // 44 frames
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kTailSeconds, kAudioUnitScope_Global, 0, &tail, sizeof tail), noErr);
  // After the first slice 441 - 128 = 313 frames of the old tail are left. Sound with the new tail
  // asks for only 44, so the larger number has to be kept.
  ASSERT_EQ(unit.Render(128, out.list(), &flags), noErr);
  source.silent = true;
  std::vector<bool> silenceFlags;
  for (int i = 0; i < 5; ++i) {
    flags = 0;
    ASSERT_EQ(unit.Render(128, out.list(), &flags), noErr);
    silenceFlags.push_back(flags & kAudioUnitRenderAction_OutputIsSilence);
  }
  // 441 frames after the first slice, 313 after the second: three slices
  // of 128 (not one, the short tail's) are still processed.
  EXPECT_EQ(silenceFlags, (std::vector<bool>{false, false, false, true, true}));
}

// ----- listeners -----

namespace {
// Records what a listener was told. Each registration passes its own log as user data, so the
// tests can tell registrations of the same procedure apart. The fields are plain, so a test may
// read them only once the notifying call has returned and its listeners are done.
struct ListenerLog {
  int calls = 0;
  std::thread::id thread;
  AudioUnitPropertyID id = 0;
  AudioUnit unit = nullptr;
  bool removeSelf = false;
  static void Proc(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement) {
    auto* self = static_cast<ListenerLog*>(refCon);
    ++self->calls;
    self->thread = std::this_thread::get_id();
    self->id = id;
    self->unit = unit;
    // Removes exactly this registration, by procedure and user data, from inside the call. The
    // call has been counted by then, so the last notification still shows in the log.
    if (self->removeSelf) AudioUnitRemovePropertyListenerWithUserData(unit, id, &ListenerLog::Proc, refCon);
  }
  // Does less than Proc, but its purpose is a different address: it lets a test remove listeners
  // by procedure without touching those registered with Proc.
  static void Other(void* refCon, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
    ++static_cast<ListenerLog*>(refCon)->calls;
  }
};
}  // namespace

TEST(HostListeners, PropertyChangedCallsEveryListenerOfThatIdAtOnce) {
  Unit unit;
  // Logs a and b share a property and a procedure and differ only in user data; unrelated listens
  // to another property, and frames to one the host sets itself.
  ListenerLog a, b, unrelated, frames;
  ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kNotified, &ListenerLog::Proc, &a), noErr);
  ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kNotified, &ListenerLog::Proc, &b), noErr);
  ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kBlob, &ListenerLog::Proc, &unrelated), noErr);
  ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kAudioUnitProperty_MaximumFramesPerSlice, &ListenerLog::Proc,
                                         &frames),
            noErr);
  EXPECT_EQ(AudioUnitAddPropertyListener(unit.unit, kNotified, nullptr, &a), paramErr);

  UInt32 here = 1;
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4), noErr);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(unrelated.calls, 0);
  EXPECT_EQ(a.thread, std::this_thread::get_id());
  EXPECT_EQ(a.id, static_cast<AudioUnitPropertyID>(kNotified));
  EXPECT_EQ(a.unit, unit.unit);

  // From the component's own thread, the listeners run on that thread.
  UInt32 fromThread = 2;
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &fromThread, 4), noErr);
  EXPECT_EQ(a.calls, 2);
  EXPECT_NE(a.thread, std::this_thread::get_id());

  ASSERT_EQ(unit.SetMaxFrames(256), noErr);
  // Setting the frame limit notifies without the test asking for it, unlike kNotified, which is
  // triggered through kNotify.
  EXPECT_EQ(frames.calls, 1);

  // Removing one registration by its user data leaves the other.
  ASSERT_EQ(AudioUnitRemovePropertyListenerWithUserData(unit.unit, kNotified, &ListenerLog::Proc, &a), noErr);
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4), noErr);
  EXPECT_EQ(a.calls, 2);
  // Log b has now heard all three notifications, while a stays at 2 because its registration was
  // gone before the third.
  EXPECT_EQ(b.calls, 3);

  // A listener may remove itself while it is being called.
  b.removeSelf = true;
  ListenerLog c;
  ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kNotified, &ListenerLog::Other, &c), noErr);
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4), noErr);
  // In the first of these two notifications b is called, removes itself, and c, registered after
  // it, is still reached. In the second only c is left. That gives b a total of 4 and c a total of
  // 2.
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4), noErr);
  EXPECT_EQ(b.calls, 4);
  EXPECT_EQ(c.calls, 2);

  // Removing by procedure drops every registration of it.
  ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kNotified, &ListenerLog::Other, &a), noErr);
  // The procedure is registered twice by now, with c and with a as user data. This call takes no
  // user data, so both go.
  ASSERT_EQ(AudioUnitRemovePropertyListener(unit.unit, kNotified, &ListenerLog::Other), noErr);
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4), noErr);
  EXPECT_EQ(c.calls, 2);
}

namespace {
// Listeners on two threads at once that each remove themselves once both
// are inside their call.
struct RemovingPair {
  AudioUnit unit = nullptr;
  // Calls that have entered the listener. Both counters are atomic because two threads raise them
  // while the test thread reads one.
  std::atomic<int> inside{0};
  // Calls whose removal has returned. The test waits on this one, since a removal that blocks
  // would never raise it.
  std::atomic<int> removed{0};
  static void Proc(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement) {
    auto* self = static_cast<RemovingPair*>(refCon);
    self->inside.fetch_add(1);
    // Each call holds here until the other has arrived, so that both removals happen while the
    // other listener is still running. The time limit lets a call that stays alone go on after two
    // seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (self->inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // If a removal waited for all running calls of the listener to finish, each of the two threads
    // would wait for the other at this point.
    AudioUnitRemovePropertyListenerWithUserData(unit, id, &RemovingPair::Proc, refCon);
    self->removed.fetch_add(1);
  }
};
}  // namespace

TEST(HostListeners, ListenersOnTwoThreadsMayBothRemoveThemselves) {
  Unit unit;
  RemovingPair pair;
  // There is a single registration, and both threads notify through it, so both calls try to
  // remove the same entry.
  ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kNotified, &RemovingPair::Proc, &pair), noErr);
  UInt32 here = 1;
  std::thread first([&] { AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4); });
  std::thread second([&] { AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4); });
  // Ten seconds is well above the two seconds a listener may spend waiting for its partner, so a
  // slow start is not taken for a deadlock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pair.removed.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (pair.removed.load() < 2) {
    // Both threads wait for each other for ever; nothing can end them.
    std::fprintf(stderr, "two listeners removing themselves on two threads deadlocked\n");
    // Joining would hang, and destroying a thread that is still joinable ends the program through
    // std::terminate. _Exit leaves at once, without destructors or exit handlers that might wait
    // for the stuck threads.
    std::_Exit(1);
  }
  first.join();
  second.join();
  EXPECT_EQ(pair.inside.load(), 2);
  // Gone for good.
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &here, 4), noErr);
  // A registration that was still there would have raised this to 3.
  EXPECT_EQ(pair.inside.load(), 2);
}

// ----- state -----

namespace {
// The caller owns the returned reference and has to release it. If the read fails the result stays
// null and the failure is recorded.
CFPropertyListRef GetClassInfo(AudioUnit unit) {
  CFPropertyListRef state = nullptr;
  UInt32 size = sizeof state;
  EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size), noErr);
  return state;
}

// Passes the address of the reference, because the property's value is the reference itself. The
// caller keeps ownership and releases the state after the call.
OSStatus SetClassInfo(AudioUnit unit, CFPropertyListRef state) {
  return AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, sizeof state);
}

// The dictionary must hold a number under this key. If the number cannot be read, the result is
// -12345, which none of the expected values equals. CFSTR takes only literals, so a key passed as
// a pointer needs a string of its own.
SInt64 NumberAt(CFDictionaryRef dict, const char* key) {
  CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  SInt64 value = -12345;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dict, k)), kCFNumberSInt64Type, &value);
  CFRelease(k);
  return value;
}
}  // namespace

TEST(HostState, ClassInfoSurvivesAnXmlFileAndRestoresIntoAFreshUnit) {
  // "Kathédrale ☃ 𝄞"
  const char name[] = "Kath\xC3\xA9" "drale \xE2\x98\x83 \xF0\x9D\x84\x9E";
  std::string pattern = testsupport::temporaryPattern("cathedrix-state");
  const std::string folder = ::mkdtemp(pattern.data());
  // The same name serves as file name and as preset name, so the path and the XML text both carry
  // UTF-8 characters of two, three and four bytes.
  const std::string path = folder + "/" + name + ".aupreset";
  {
    // An inner scope, so that this unit is closed before the state is loaded and the values can
    // only come from the file.
    Unit unit;
    ASSERT_EQ(unit.SetGain(0.3f), noErr);
    ASSERT_EQ(AudioUnitSetParameter(unit.unit, kScratch, kAudioUnitScope_Global, 0, 1.5f, 0), noErr);
    AUPreset preset = {-1, CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8)};
    ASSERT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &preset,
                                   sizeof preset),
              noErr);
    // Released straight after the set call, so the unit has to hold the name by itself until the
    // state is read.
    CFRelease(preset.presetName);

    CFPropertyListRef state = GetClassInfo(unit.unit);
    ASSERT_EQ(CFGetTypeID(state), CFDictionaryGetTypeID());
    auto dict = static_cast<CFDictionaryRef>(state);
    EXPECT_EQ(CFDictionaryGetCount(dict), 6);
    EXPECT_EQ(NumberAt(dict, "version"), 0);
    EXPECT_EQ(NumberAt(dict, "type"), static_cast<SInt64>(kType));
    EXPECT_EQ(NumberAt(dict, "subtype"), static_cast<SInt64>(kSubType));
    EXPECT_EQ(NumberAt(dict, "manufacturer"), static_cast<SInt64>(kManufacturer));
    // Scope, element, count, then one (id, value) pair: the scratch
    // parameter is omitted from presets.
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(CFDictionaryGetValue(dict, CFSTR("data")))), 20);
    ASSERT_EQ(CFPropertyListWriteToXMLFile(state, path.c_str()), noErr);
    CFRelease(state);  // made by the component's copy of the layer, freed by ours
  }
  CFStringRef error = nullptr;
  CFPropertyListRef loaded = CFPropertyListCreateFromXMLFile(path.c_str(), &error);
  ASSERT_NE(loaded, nullptr);
  Unit fresh;
  // Checked before restoring, so that the 0.3 afterwards is known to come from the file and not
  // from a default.
  EXPECT_EQ(fresh.Gain(), 1.0f);
  ASSERT_EQ(SetClassInfo(fresh.unit, loaded), noErr);
  EXPECT_FLOAT_EQ(fresh.Gain(), 0.3f);
  AudioUnitParameterValue scratch = -1;
  ASSERT_EQ(AudioUnitGetParameter(fresh.unit, kScratch, kAudioUnitScope_Global, 0, &scratch), noErr);
  // The first unit had 1.5 here. As presets leave this parameter out, the fresh unit keeps its own
  // 0.
  EXPECT_EQ(scratch, 0.0f);
  AUPreset preset = {};
  UInt32 size = sizeof preset;
  ASSERT_EQ(AudioUnitGetProperty(fresh.unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &preset,
                                 &size),
            noErr);
  EXPECT_EQ(std::string(CFStringGetCStringPtr(preset.presetName, kCFStringEncodingUTF8)), name);
  // Reading the present preset hands out a reference to the name that the reader has to release.
  CFRelease(preset.presetName);
  CFRelease(loaded);
  std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(HostState, AStateThatDoesNotFitChangesNothing) {
  Unit unit;
  ASSERT_EQ(unit.SetGain(0.75f), noErr);
  CFPropertyListRef good = GetClassInfo(unit.unit);
  ASSERT_NE(good, nullptr);
  // The saved state holds 0.75 and the unit now stands at 1.25, so a refused state that was partly
  // applied would show in the gain.
  ASSERT_EQ(unit.SetGain(1.25f), noErr);

  // Copies the good state and changes one key, or removes it when value is null, so each variant
  // is wrong in one respect only. The good state is not altered, and the caller owns the copy.
  auto variant = [&](const char* key, CFTypeRef value) {
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(good));
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    if (value)
      CFDictionarySetValue(copy, k, value);
    else
      CFDictionaryRemoveValue(copy, k);
    CFRelease(k);
    return copy;
  };
  const SInt32 otherCode = static_cast<SInt32>(CATHEDRIX_FOURCC("Othr")), one = 1;
  CFNumberRef other = CFNumberCreate(nullptr, kCFNumberSInt32Type, &otherCode);
  CFNumberRef versionOne = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
  // Seven bytes end inside the second 4-byte field, before the parameter count is reached.
  const UInt8 shortData[] = {0, 0, 0, 0, 0, 0, 0};
  CFDataRef truncated = CFDataCreate(nullptr, shortData, sizeof shortData);
  // The count claims 0xffffffff pairs while only 8 bytes, one pair, follow. At 8 bytes each, that
  // count also overflows a 32-bit size, so it has to be compared with the data's real length
  // without such a product.
  const UInt8 hugeCount[] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
  CFDataRef lying = CFDataCreate(nullptr, hugeCount, sizeof hugeCount);

  CFMutableDictionaryRef bad[] = {
      variant("subtype", other),       variant("manufacturer", other), variant("version", versionOne),
      variant("version", nullptr),     variant("type", CFSTR("aufx")), variant("data", truncated),
      variant("data", lying),          variant("data", CFSTR("text")),
  };
  for (CFMutableDictionaryRef state : bad) {
    EXPECT_EQ(SetClassInfo(unit.unit, state), kAudioUnitErr_InvalidPropertyValue);
    // Checked after each variant, so a change is pinned to the state that caused it.
    EXPECT_EQ(unit.Gain(), 1.25f);
    CFRelease(state);
  }
  EXPECT_EQ(SetClassInfo(unit.unit, CFSTR("not a dictionary")), kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(SetClassInfo(unit.unit, nullptr), kAudioUnitErr_InvalidPropertyValue);
  // The state is good, but 4 bytes cannot hold a 64-bit reference.
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &good, 4),
            kAudioUnitErr_InvalidPropertyValue);

  // A value that is not a number is left out; the rest applies.
  const UInt8 nanValue[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x7f, 0xc0, 0, 0};
  // The bytes are big-endian: scope 0, element 0, count 1, parameter id 0, then 0x7fc00000, a
  // quiet NaN, whose exponent bits are all set and whose fraction is not zero.
  CFDataRef nanData = CFDataCreate(nullptr, nanValue, sizeof nanValue);
  CFMutableDictionaryRef withNan = variant("data", nanData);
  EXPECT_EQ(SetClassInfo(unit.unit, withNan), noErr);
  // The skipped value leaves the current gain as it was and does not put it back to its default.
  EXPECT_EQ(unit.Gain(), 1.25f);
  EXPECT_EQ(SetClassInfo(unit.unit, good), noErr);
  // The unchanged base state does apply, so each refusal above was due to the one key that was
  // altered.
  EXPECT_EQ(unit.Gain(), 0.75f);

  // The list needs a single element type, hence the casts. The refused variants are not in it,
  // because the loop above released them one by one.
  for (CFTypeRef object : {static_cast<CFTypeRef>(withNan), static_cast<CFTypeRef>(nanData), good,
                           static_cast<CFTypeRef>(other), static_cast<CFTypeRef>(versionOne),
                           static_cast<CFTypeRef>(truncated), static_cast<CFTypeRef>(lying)})
    CFRelease(object);
}

// ----- property sizes, copying and hostile calls -----

TEST(HostProperties, InfoGivesSizesAndReadsCopyAtMostTheCallersSize) {
  Unit unit;
  // Size and writable are compared only in rows that expect noErr; the zeros in the others are
  // filler. For ParameterInfo the element holds the parameter id. The parameter list is 8 bytes
  // for two ids of 4 bytes, and in the input scope it exists but is empty.
  const struct {
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    OSStatus result;
    UInt32 size;
    bool writable;
  } rows[] = {
      {kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, noErr, sizeof(CFPropertyListRef), true},
      {kAudioUnitProperty_ClassInfo, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidScope, 0, false},
      {kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, noErr, 8, true},
      {kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, noErr, 8, false},
      {kAudioUnitProperty_ParameterList, kAudioUnitScope_Input, 0, noErr, 0, false},
      {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, kGain, noErr, sizeof(AudioUnitParameterInfo), false},
      {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 2, kAudioUnitErr_InvalidParameter, 0, false},
      {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Input, kGain, kAudioUnitErr_InvalidParameter, 0, false},
      {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, noErr, 40, true},
      {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, kAudioUnitErr_InvalidElement, 0, false},
      {kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0, noErr, 4, false},
      {kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, noErr, 8, false},
      {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, noErr, 4, true},
      {kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, noErr, 8, false},
      {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, noErr, sizeof(AURenderCallbackStruct), true},
      {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidScope, 0, false},
      {kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, noErr, 4, true},
      {kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0, noErr, 4, true},
      {kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
      {kAudioUnitProperty_GetUIComponentList, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
      {kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
      {kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
      {kBlob, kAudioUnitScope_Global, 0, noErr, 16, false},
      {99999, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
      {kAudioUnitProperty_Latency, 77, 0, kAudioUnitErr_InvalidScope, 0, false},
  };
  for (const auto& row : rows) {
    // No row expects 12345, so a successful call that fails to write the size is noticed.
    UInt32 size = 12345;
    Boolean writable = 2;
    const OSStatus result = AudioUnitGetPropertyInfo(unit.unit, row.id, row.scope, row.element, &size, &writable);
    EXPECT_EQ(result, row.result) << "property " << row.id << " scope " << row.scope;
    if (result == noErr) {
      EXPECT_EQ(size, row.size) << "property " << row.id;
      EXPECT_EQ(writable != 0, row.writable) << "property " << row.id;
    }
  }
  // Either out pointer may be NULL.
  EXPECT_EQ(AudioUnitGetPropertyInfo(unit.unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, nullptr, nullptr),
            noErr);

  // A short buffer gets the first bytes of the value, and nothing beyond.
  unsigned char bytes[64];
  // 0xee marks the bytes the call did not write.
  std::memset(bytes, 0xee, sizeof bytes);
  // Ten bytes cover the name at the start of the structure with its terminator, so the cut value
  // can still be read as text.
  UInt32 size = 10;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, kGain, bytes,
                                 &size),
            noErr);
  EXPECT_EQ(size, 10u);
  EXPECT_STREQ(reinterpret_cast<char*>(bytes), "Gain");
  EXPECT_EQ(bytes[10], 0xee);
  // A large buffer gets the whole value and its size back.
  AudioStreamBasicDescription formats[2];
  // Room for two descriptions, 80 bytes, while the value is 40.
  size = sizeof formats;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, formats, &size),
            noErr);
  EXPECT_EQ(size, 40u);
  // No buffer: only the size.
  size = 0;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, nullptr, &size),
            noErr);
  EXPECT_EQ(size, 40u);

  // Overrides see the capacity the info call gave, never the caller's buffer.
  const UInt32 blob = 40;
  // Makes the component's value 40 bytes long. Byte i of it holds i, so the checks below show both
  // how much was copied and that it came from the start.
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kBlobSize, kAudioUnitScope_Global, 0, &blob, 4), noErr);
  std::memset(bytes, 0xee, sizeof bytes);
  size = 24;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kBlob, kAudioUnitScope_Global, 0, bytes, &size), noErr);
  EXPECT_EQ(size, 24u);
  // The buffer takes 24 of the 40 bytes: byte 23 is the last one written and byte 24 is still the
  // marker.
  EXPECT_EQ(bytes[23], 23);
  EXPECT_EQ(bytes[24], 0xee);
  size = sizeof bytes;
  ASSERT_EQ(AudioUnitGetProperty(unit.unit, kBlob, kAudioUnitScope_Global, 0, bytes, &size), noErr);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(bytes[39], 39);
  EXPECT_EQ(bytes[40], 0xee);

  // A value made of object references is not cut in half.
  CFPropertyListRef state = nullptr;
  // Half a reference would be useless to the host, and the object behind it could never be
  // released. A short size is therefore an error here and not a partial copy as above.
  size = 4;
  EXPECT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(state, nullptr);

  // The component finds its own resources through its own bundle, even with
  // no search path at all.
  const char* old = std::getenv("CATHEDRIX_BUNDLE_PATH");
  const std::string saved = old ? old : "";
  ::unsetenv("CATHEDRIX_BUNDLE_PATH");
  char path[1024];
  size = sizeof path;
  EXPECT_EQ(AudioUnitGetProperty(unit.unit, kResourcePath, kAudioUnitScope_Global, 0, path, &size), noErr);
  ::setenv("CATHEDRIX_BUNDLE_PATH", saved.c_str(), 1);
  EXPECT_EQ(std::string(path), std::string(TEST_BUNDLE_FOLDER) + "/TestGain.component/Contents/Resources/hello.txt");
}

TEST(HostProperties, HostileCallsAreAnsweredWithCodes) {
  Unit unit;
  UInt32 value = 0, size = 4;
  // Without the size pointer the call knows neither the room in the buffer nor where to report the
  // length.
  EXPECT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &value, nullptr),
            paramErr);
  EXPECT_EQ(AudioUnitGetProperty(unit.unit, 424242, kAudioUnitScope_Global, 0, &value, &size),
            kAudioUnitErr_InvalidProperty);
  EXPECT_EQ(AudioUnitGetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 7, &value, &size),
            kAudioUnitErr_InvalidElement);
  // Empty data goes nowhere.
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                 nullptr, 4),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &value,
                                 0),
            kAudioUnitErr_InvalidPropertyValue);
  // Wrong sizes.
  const UInt64 wide = 512;
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &wide,
                                 sizeof wide),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &value, 4),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &wide, 8),
            kAudioUnitErr_InvalidPropertyValue);
  // Read-only ids reach the override, which refuses them.
  const Float64 latency = 1;
  // The size is right for this property, so it is refused for being read-only.
  EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &latency, 8),
            kAudioUnitErr_InvalidProperty);
  // Parameters.
  AudioUnitParameterValue parameter = 0;
  EXPECT_EQ(AudioUnitGetParameter(unit.unit, 2, kAudioUnitScope_Global, 0, &parameter), kAudioUnitErr_InvalidParameter);
  EXPECT_EQ(AudioUnitGetParameter(unit.unit, kGain, kAudioUnitScope_Input, 0, &parameter),
            kAudioUnitErr_InvalidParameter);
  // For parameters an unknown scope gives the invalid parameter code, where a property call would
  // answer with the invalid scope code.
  EXPECT_EQ(AudioUnitGetParameter(unit.unit, kGain, 99, 0, &parameter), kAudioUnitErr_InvalidParameter);
  EXPECT_EQ(AudioUnitGetParameter(unit.unit, kGain, kAudioUnitScope_Global, 0, nullptr), paramErr);
  EXPECT_EQ(AudioUnitSetParameter(unit.unit, 5, kAudioUnitScope_Global, 0, 1.0f, 0), kAudioUnitErr_InvalidParameter);
  // Handles that are not instances.
  EXPECT_EQ(AudioUnitInitialize(nullptr), badComponentInstance);
  EXPECT_EQ(AudioUnitGetPropertyInfo(nullptr, 0, 0, 0, &size, nullptr), badComponentInstance);
  // Zeroed memory of some size on the stack: it can be read, but it is no instance.
  int notAUnit[16] = {};
  EXPECT_EQ(AudioUnitSetParameter(reinterpret_cast<AudioUnit>(notAUnit), 0, 0, 0, 0, 0), badComponentInstance);
  // A selector the component does not know.
  ComponentParameters params = {};
  params.what = 999;
  params.size = sizeof params;
  params.instance = unit.unit;
  // Calls the component's entry directly, past the host functions, because those only send
  // selectors they know.
  EXPECT_EQ(unit.unit->entry(&params, unit.unit->storage), badComponentSelector);
  // Now the selector is a valid one, but the structure claims only 12 bytes. The component has to
  // check the size before it relies on the fields behind it.
  params.size = 12;
  params.what = kAudioUnitInitializeSelect;
  EXPECT_EQ(unit.unit->entry(&params, unit.unit->storage), badComponentSelector);
}

// Does nothing. It gives the refused listener calls a real address, so that they are not turned
// away for a null procedure.
void NoteProperty(void*, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {}

// Every call through a handle that is not (or no longer) a unit answers an
// error code.
void ExpectEveryCallRefused(AudioUnit unit, const char* what) {
  SCOPED_TRACE(what);
  // 512 is an accepted frame limit, and the other arguments are valid as well, so the handle is
  // the only reason left for a refusal.
  UInt32 value = 512, size = sizeof value;
  Boolean writable = 0;
  AudioUnitParameterValue parameter = 0;
  HostBuffers out(1, 64);
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp stamp = {};
  EXPECT_EQ(AudioUnitInitialize(unit), badComponentInstance);
  EXPECT_EQ(AudioUnitUninitialize(unit), badComponentInstance);
  EXPECT_EQ(AudioUnitReset(unit, kAudioUnitScope_Global, 0), badComponentInstance);
  EXPECT_EQ(AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &size,
                                     &writable),
            badComponentInstance);
  EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &value,
                                 &size),
            badComponentInstance);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &value,
                                 sizeof value),
            badComponentInstance);
  EXPECT_EQ(AudioUnitGetParameter(unit, kGain, kAudioUnitScope_Global, 0, &parameter), badComponentInstance);
  EXPECT_EQ(AudioUnitSetParameter(unit, kGain, kAudioUnitScope_Global, 0, 1.0f, 0), badComponentInstance);
  EXPECT_EQ(AudioUnitRender(unit, &flags, &stamp, 0, 64, out.list()), badComponentInstance);
  EXPECT_EQ(AudioUnitAddPropertyListener(unit, kAudioUnitProperty_StreamFormat, NoteProperty, nullptr),
            badComponentInstance);
  EXPECT_EQ(AudioUnitRemovePropertyListenerWithUserData(unit, kAudioUnitProperty_StreamFormat, NoteProperty, nullptr),
            badComponentInstance);
  ComponentDescription description = {};
  EXPECT_EQ(GetComponentInstanceDescription(unit, &description), badComponentInstance);
  // This function returns a component and not a code, so null is how it refuses.
  EXPECT_EQ(GetComponentFromInstance(unit), nullptr);
  EXPECT_EQ(CloseComponent(unit), badComponentInstance);
}

// A handle used after CloseComponent, and a connection made from a handle
// that is no unit (closed, made up, pointing nowhere or into something
// else), are answered with error codes; nothing crashes or reads memory that
// was freed.
TEST(HostHostile, ClosedAndMadeUpHandlesGetErrorCodesNeverACrash) {
  ComponentDescription description = Describe(kSubType);
  Component component = FindNextComponent(nullptr, &description);
  ASSERT_NE(component, nullptr);
  AudioUnit closed = nullptr;
  ASSERT_EQ(OpenAComponent(component, &closed), noErr);
  ASSERT_EQ(CloseComponent(closed), noErr);
  // Done before another unit is opened, because a new instance might be given the address this one
  // had and the old handle would then name a live unit.
  ExpectEveryCallRefused(closed, "closed");

  Unit unit;
  ASSERT_EQ(unit.SetFormats(1, 1), noErr);
  ASSERT_EQ(unit.SetMaxFrames(512), noErr);
  // Four bytes are less than an instance record, so reading a whole record from here would run
  // into neighbouring memory.
  int small = 7;
  static const char kText[] = "not a unit";
  const struct {
    const char* what;
    AudioUnit source;
  } madeUp[] = {
      {"closed", closed},
      {"an unmapped page", reinterpret_cast<AudioUnit>(std::uintptr_t(0x1000))},
      {"far beyond any mapping", reinterpret_cast<AudioUnit>(std::uintptr_t(0x7fffdead0000ull))},
      {"a small object", reinterpret_cast<AudioUnit>(&small)},
      {"an odd address", reinterpret_cast<AudioUnit>(reinterpret_cast<char*>(&small) + 1)},
      {"read-only text", reinterpret_cast<AudioUnit>(const_cast<char*>(kText))},
  };
  for (const auto& c : madeUp) {
    // The address is judged when the connection is set, so a bad source is never stored for a
    // later render to follow.
    AudioUnitConnection connection = {c.source, 0, 0};
    EXPECT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0, &connection,
                                   sizeof connection),
              kAudioUnitErr_InvalidPropertyValue)
        << c.what;
  }

  // A source closed while connected: the render fails with a code.
  AudioUnit source = nullptr;
  ASSERT_EQ(OpenAComponent(component, &source), noErr);
  InputSource input;
  AURenderCallbackStruct callback = {&InputSource::Render, &input};
  const AudioStreamBasicDescription mono = Canonical(44100, 1);
  ASSERT_EQ(AudioUnitSetProperty(source, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &mono, sizeof mono),
            noErr);
  ASSERT_EQ(AudioUnitSetProperty(source, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &mono, sizeof mono),
            noErr);
  ASSERT_EQ(AudioUnitSetProperty(source, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                 sizeof callback),
            noErr);
  ASSERT_EQ(AudioUnitInitialize(source), noErr);
  AudioUnitConnection connection = {source, 0, 0};
  ASSERT_EQ(AudioUnitSetProperty(unit.unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0, &connection,
                                 sizeof connection),
            noErr);
  ASSERT_EQ(AudioUnitInitialize(unit.unit), noErr);
  HostBuffers out(1, 64);
  // Must work first, so that the failure of the next render can only come from closing the source.
  ASSERT_EQ(unit.Render(64, out.list()), noErr);
  ASSERT_EQ(CloseComponent(source), noErr);
  // The code comes from pulling the input: the unit itself is still open and initialised, but the
  // handle it stored no longer names one.
  EXPECT_EQ(unit.Render(64, out.list()), badComponentInstance);
  ExpectEveryCallRefused(source, "closed while connected");
}

// ----- threads -----

TEST(HostThreads, RenderingWhileOtherThreadsSetParametersSwapInputsAndListen) {
  Unit unit;
  InputSource first, second;
  unit.Prepare(first, 2, 256);
  std::atomic<bool> stop{false};
  std::atomic<int> heard{0};

  std::thread parameters([&] {
    // Cycles through 0, 0.25, 0.5 and 0.75 as fast as it can, with no wait between the calls.
    for (int i = 0; !stop.load(); ++i) unit.SetGain(static_cast<float>(i % 4) * 0.25f);
  });
  std::thread inputs([&] {
    // Swapping the render callback while the render thread pulls through it.
    for (int i = 0; !stop.load(); ++i) {
      ASSERT_EQ(unit.Connect(i % 2 ? second : first), noErr);
      std::this_thread::yield();
    }
  });
  // Captures nothing, so it converts to a listener procedure; the counter travels as user data.
  // Adding and removing use the same lambda and therefore the same address, which is what lets the
  // removal find the registration.
  auto count = [](void* refCon, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
    static_cast<std::atomic<int>*>(refCon)->fetch_add(1);
  };
  std::thread listeners([&] {
    const UInt32 fromThread = 2;
    for (int i = 0; !stop.load(); ++i) {
      ASSERT_EQ(AudioUnitAddPropertyListener(unit.unit, kNotified, count, &heard), noErr);
      // The value 2 makes the component notify from its own thread, so a third party walks the
      // listener list besides this thread and the rendering one.
      ASSERT_EQ(AudioUnitSetProperty(unit.unit, kNotify, kAudioUnitScope_Global, 0, &fromThread, 4), noErr);
      // Removed in every round, so at most one registration exists at a time.
      ASSERT_EQ(AudioUnitRemovePropertyListenerWithUserData(unit.unit, kNotified, count, &heard), noErr);
    }
  });

  HostBuffers out(2, 256);
  // At least 2000 slices, and on until the listener thread has been heard.
  int renders = 0;
  // On a busy machine the listener thread may not have run within 2000 renders; the loop then goes
  // on until it has, with a million as the limit.
  for (int i = 0; i < 2000 || (heard.load() == 0 && i < 1000000); ++i, ++renders) {
    ASSERT_EQ(unit.Render(256, out.list()), noErr);
    // The gain and the source vary from slice to slice, so no exact value can be expected. The
    // last frame of each channel must at least be a finite number.
    for (UInt32 c = 0; c < 2; ++c) ASSERT_TRUE(std::isfinite(out.channel(c)[255]));
    // Empties the slice log now and then, which also reads it between renders while the other
    // threads are at work.
    if (i % 100 == 0) unit.Slices();
  }
  stop = true;
  parameters.join();
  inputs.join();
  listeners.join();
  EXPECT_GT(heard.load(), 0);
  // Each render pulls exactly once, from whichever source was connected at that moment, so no pull
  // is lost or doubled during a swap. The plain counters can be read here because only this
  // thread's renders raise them.
  EXPECT_EQ(first.calls + second.calls, renders);
}
