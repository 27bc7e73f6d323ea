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

  // value held to the range (a value that is not a number gives the minimum).
  constexpr float clamp(float value) const {
    const float low = minimum < value ? value : minimum;
    return low < maximum ? low : maximum;
  }
};

// Unit codes of the rows (the values of the platform's AudioUnitParameterUnit).
enum : std::uint32_t {
  kCathedrixUnit_Decibels = 13,
  kCathedrixUnit_EqualPowerCrossfade = 16,
};

// Indexed by id.
inline constexpr CathedrixParameter kCathedrixParameters[] = {
    {kCathedrixParam_DryWetMix, "Dry/Wet Mix", "mix", 0.0f, 100.0f, 70.0f, kCathedrixUnit_EqualPowerCrossfade, "%", 0},
    {kCathedrixParam_OutputGain, "Output Gain", "gain", -40.0f, 12.0f, 0.0f, kCathedrixUnit_Decibels, "dB", 0},
};

inline constexpr std::size_t kCathedrixParameterCount = sizeof(kCathedrixParameters) / sizeof(kCathedrixParameters[0]);

constexpr const CathedrixParameter& cathedrixParameter(std::uint32_t id) { return kCathedrixParameters[id]; }

static_assert(kCathedrixParameters[kCathedrixParam_DryWetMix].id == kCathedrixParam_DryWetMix &&
                  kCathedrixParameters[kCathedrixParam_OutputGain].id == kCathedrixParam_OutputGain,
              "the parameter table is indexed by id");
