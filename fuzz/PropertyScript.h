// The script a property-fuzzer input holds, shared by the fuzzer and the
// program that writes its seeds. An input is read with FuzzedDataProvider:
// choices (step, id, scope, element, sizes) come from its end, byte strings
// (property values, paths) from its front.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/CathedrixProperties.h"
#include "platform/AudioUnit.h"

namespace fuzz {

enum Step : int {
  kSetProperty,
  kSetPropertyToo,  // property writes come twice as often
  kGetProperty,
  kInitialize,
  kUninitialize,
  kReset,
  kRender,
  kRenderToo,
  kSetParameter,
  kWaitForLoad,
  kLastStep = kWaitForLoad
};

// Ids worth reaching often; any other 32-bit id is reachable too.
inline constexpr AudioUnitPropertyID kIds[] = {
    kAudioUnitProperty_ClassInfo,
    kAudioUnitProperty_MakeConnection,
    kAudioUnitProperty_SampleRate,
    kAudioUnitProperty_ParameterList,
    kAudioUnitProperty_ParameterInfo,
    kAudioUnitProperty_StreamFormat,
    kAudioUnitProperty_ElementCount,
    kAudioUnitProperty_Latency,
    kAudioUnitProperty_SupportedNumChannels,
    kAudioUnitProperty_MaximumFramesPerSlice,
    kAudioUnitProperty_ParameterValueStrings,
    kAudioUnitProperty_GetUIComponentList,
    kAudioUnitProperty_TailTime,
    kAudioUnitProperty_BypassEffect,
    kAudioUnitProperty_LastRenderError,
    kAudioUnitProperty_SetRenderCallback,
    kAudioUnitProperty_FactoryPresets,
    kAudioUnitProperty_InPlaceProcessing,
    kAudioUnitProperty_CocoaUI,
    kAudioUnitProperty_PresentPreset,
    kCathedrixProperty_IRFilename,
    kCathedrixProperty_Reserved1,
    kCathedrixProperty_IRSamples,
    kCathedrixProperty_Peak,
    kCathedrixProperty_IRLoadingStatus,
    kCathedrixProperty_IRInfo,
    kCathedrixProperty_Reserved6,
};
inline constexpr std::size_t kIdCount = sizeof(kIds) / sizeof(kIds[0]);

// The largest value a script hands over in one call, and the longest slice.
inline constexpr std::size_t kMostBytes = 4096;
inline constexpr UInt32 kMostFrames = 4096;

}  // namespace fuzz
