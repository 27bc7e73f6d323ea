// The parameter table as a host reads it, and the channel-count check of
// initialisation.
#include <cstring>

#include <gtest/gtest.h>

#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

// Reads the effect's parameters through AudioUnitGetProperty, as a host would, and compares the
// answers with rows written out here. parameterInfo passes the parameter's id as the element
// argument and returns the status unchanged, so the same helper serves the checks that expect an
// error. The last test turns to initialisation and shows that a refused unit can still be
// initialised once its channel counts match.
struct ParameterRow {
  AudioUnitParameterID id;
  const char* name;
  float minimum, maximum, defaultValue;
  AudioUnitParameterUnit unit;
};

// Only ids 0 and 1 are listed, and the values are literals, so a changed range or default in the
// effect fails here until the row follows.
const ParameterRow kParameters[] = {
    {0, "Dry/Wet Mix", 0.0f, 100.0f, 70.0f, kAudioUnitParameterUnit_EqualPowerCrossfade},
    {1, "Output Gain", -40.0f, 12.0f, 0.0f, kAudioUnitParameterUnit_Decibels},
};

OSStatus parameterInfo(AudioUnit unit, AudioUnitScope scope, AudioUnitParameterID id, AudioUnitParameterInfo& info) {
  UInt32 size = sizeof(info);
  return AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, scope, id, &info, &size);
}

TEST(EffectParameters, TableAnswersNamesRangesUnitsAndDefaults) {
  TestUnit unit;
  for (const ParameterRow& row : kParameters) {
    SCOPED_TRACE(row.name);
    AudioUnitParameterInfo info;
    // Zeroed so that a name the effect leaves unset reads as null below instead of garbage.
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(noErr, parameterInfo(unit.unit(), kAudioUnitScope_Global, row.id, info));
    EXPECT_STREQ(row.name, info.name);
    ASSERT_NE(nullptr, info.cfNameString);
    char cfName[64] = {};
    ASSERT_TRUE(CFStringGetCString(info.cfNameString, cfName, sizeof(cfName), kCFStringEncodingUTF8));
    EXPECT_STREQ(row.name, cfName);
    EXPECT_EQ(row.minimum, info.minValue);
    EXPECT_EQ(row.maximum, info.maxValue);
    EXPECT_EQ(row.defaultValue, info.defaultValue);
    EXPECT_EQ(row.unit, info.unit);
    // Compared as a whole, so an extra flag fails as much as a missing one.
    EXPECT_EQ(kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable |
                  kAudioUnitParameterFlag_HasCFNameString,
              info.flags);
    // Opened at the defaults.
    EXPECT_EQ(row.defaultValue, unit.parameter(row.id));
  }
}

TEST(EffectParameters, UnknownIdOrScopeIsAnInvalidParameter) {
  TestUnit unit;
  AudioUnitParameterInfo info;
  // A non-zero pattern shows even a write of zeros by a refused call.
  std::memset(&info, 0x5a, sizeof(info));
  AudioUnitParameterInfo untouched = info;
  EXPECT_EQ(kAudioUnitErr_InvalidParameter, parameterInfo(unit.unit(), kAudioUnitScope_Global, kCathedrixParameterCount, info));
  // Id 0 exists in the global scope, so here the scope alone is wrong.
  EXPECT_EQ(kAudioUnitErr_InvalidParameter, parameterInfo(unit.unit(), kAudioUnitScope_Input, 0, info));
  EXPECT_EQ(0, std::memcmp(&info, &untouched, sizeof(info)));
}

TEST(EffectParameters, ParametersHaveNoValueStrings) {
  TestUnit unit;
  CFArrayRef strings = nullptr;
  UInt32 size = sizeof(strings);
  EXPECT_EQ(kAudioUnitErr_InvalidProperty, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_ParameterValueStrings,
                                                                kAudioUnitScope_Global, 0, &strings, &size));
  EXPECT_EQ(nullptr, strings);
}

TEST(EffectInitialize, UnequalChannelCountsAreRefused) {
  TestUnit unit(2);
  // Only the input is changed: 1 channel in against 2 out.
  ASSERT_EQ(noErr, unit.setFormat(kAudioUnitScope_Input, 1, 44100.0));
  EXPECT_EQ(kAudioUnitErr_FormatNotSupported, unit.initialize());
  // Nothing was loaded: the IR properties still answer as uninitialised.
  UInt32 size = 0;
  Boolean writable = false;
  EXPECT_EQ(kAudioUnitErr_Uninitialized, AudioUnitGetPropertyInfo(unit.unit(), kCathedrixProperty_IRSamples,
                                                                  kAudioUnitScope_Global, 0, &size, &writable));
  // Equal counts initialise.
  ASSERT_EQ(noErr, unit.setFormat(kAudioUnitScope_Input, 2, 44100.0));
  EXPECT_EQ(noErr, unit.initialize());
}

}  // namespace
}  // namespace effecttest
