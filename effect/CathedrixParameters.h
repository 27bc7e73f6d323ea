// The effect's parameters, in one table: id, name, range, default, unit and
// flags. The effect builds its parameters and clamps its render from it; the
// hosts (the renderer's options, the client, the LV2 description) and the
// editor read the same rows. Plain C++ and constexpr, so including it links
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/CathedrixProperties.h"

struct CathedrixParameter {
  std::uint32_t id;           // global scope, element 0
  const char* name;           // as hosts show it
  const char* symbol;         // short lower-case name for command lines and port symbols
  float minimum, maximum, defaultValue;
  std::uint32_t unit;         // AudioUnitParameterUnit code
  const char* unitLabel;      // shown after a value, e.g. "%" or "dB"
  std::uint32_t flags;        // AudioUnitParameterFlags beyond readable, writable, named
  // Digits after the decimal point a value is shown with.
  int decimals;
  // Only stereo units have it (a mono unit ignores it; its LV2 plug-in has no port).
  bool stereoOnly = false;
  // Shapes the response itself: a change rebuilds it in the background
  // (hosts treat it as expensive and never set it from the audio thread).
  bool shapesResponse = false;

  // value held to the range (a value that is not a number gives the minimum).
  constexpr float clamp(float value) const {
    const float low = minimum < value ? value : minimum;
    return low < maximum ? low : maximum;
  }
};

// Unit codes of the rows (the values of the platform's AudioUnitParameterUnit).
enum : std::uint32_t {
  kCathedrixUnit_Generic = 0,
  kCathedrixUnit_Boolean = 2,
  kCathedrixUnit_Percent = 3,
  kCathedrixUnit_Hertz = 8,
  kCathedrixUnit_Decibels = 13,
  kCathedrixUnit_EqualPowerCrossfade = 16,
  kCathedrixUnit_Milliseconds = 24,
};

// AudioUnitParameterFlags the rows use.
enum : std::uint32_t { kCathedrixFlag_DisplayLogarithmic = 1u << 22 };

// Indexed by id. New rows go at the end: ids, symbols and the meaning of
// a value never change, since presets, states and sessions keep them. The
// defaults of the wet path's rows leave the sound as it is (a cut at the end
// of its range is off), so a state saved before a row existed sounds as it did.
inline constexpr CathedrixParameter kCathedrixParameters[] = {
    {kCathedrixParam_DryWetMix, "Dry/Wet Mix", "mix", 0.0f, 100.0f, 70.0f, kCathedrixUnit_EqualPowerCrossfade, "%", 0, 1},
    {kCathedrixParam_OutputGain, "Output Gain", "gain", -40.0f, 12.0f, 0.0f, kCathedrixUnit_Decibels, "dB", 0, 1},
    {kCathedrixParam_PreDelay, "Pre-delay", "predelay", 0.0f, 500.0f, 0.0f, kCathedrixUnit_Milliseconds, "ms", 0, 1},
    {kCathedrixParam_Width, "Width", "width", 0.0f, 200.0f, 100.0f, kCathedrixUnit_Percent, "%", 0, 1, true},
    {kCathedrixParam_LowCut, "Low Cut", "lowcut", 20.0f, 1000.0f, 20.0f, kCathedrixUnit_Hertz, "Hz",
     kCathedrixFlag_DisplayLogarithmic, 0},
    {kCathedrixParam_HighCut, "High Cut", "highcut", 1000.0f, 20000.0f, 20000.0f, kCathedrixUnit_Hertz, "Hz",
     kCathedrixFlag_DisplayLogarithmic, 0},
    {kCathedrixParam_PeakFrequency, "Peak Frequency", "peakfreq", 12.0f, 24000.0f, 1000.0f, kCathedrixUnit_Hertz, "Hz",
     kCathedrixFlag_DisplayLogarithmic, 0},
    {kCathedrixParam_PeakGain, "Peak Gain", "peakgain", -20.0f, 20.0f, 0.0f, kCathedrixUnit_Decibels, "dB", 0, 1},
    {kCathedrixParam_PeakQ, "Peak Q", "peakq", 0.3f, 10.0f, 1.0f, kCathedrixUnit_Generic, "", 0, 2},
    // The response's shape; the defaults leave it as the file has it.
    {kCathedrixParam_Start, "IR Start", "irstart", 0.0f, 1000.0f, 0.0f, kCathedrixUnit_Milliseconds, "ms", 0, 1, false,
     true},
    {kCathedrixParam_Length, "IR Length", "irlength", 1.0f, 100.0f, 100.0f, kCathedrixUnit_Percent, "%", 0, 1, false,
     true},
    {kCathedrixParam_Stretch, "Stretch", "stretch", 50.0f, 200.0f, 100.0f, kCathedrixUnit_Percent, "%", 0, 1, false,
     true},
    {kCathedrixParam_Decay, "Decay", "decay", 10.0f, 100.0f, 100.0f, kCathedrixUnit_Percent, "%", 0, 1, false, true},
    {kCathedrixParam_Reverse, "Reverse", "reverse", 0.0f, 1.0f, 0.0f, kCathedrixUnit_Boolean, "", 0, 0, false, true},
};

inline constexpr std::size_t kCathedrixParameterCount = sizeof(kCathedrixParameters) / sizeof(kCathedrixParameters[0]);

constexpr const CathedrixParameter& cathedrixParameter(std::uint32_t id) { return kCathedrixParameters[id]; }

constexpr bool cathedrixTableIndexedById() {
  for (std::size_t i = 0; i < kCathedrixParameterCount; ++i)
    if (kCathedrixParameters[i].id != i) return false;
  return true;
}
static_assert(cathedrixTableIndexedById(), "the parameter table is indexed by id");
