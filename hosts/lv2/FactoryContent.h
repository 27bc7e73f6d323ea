// The factory impulse responses shipped in cathedrix.lv2/impulses, each with
// an LV2 preset of the stereo plug-in. Read by the IR generator and the
// Turtle generator.
#pragma once

namespace cathedrix_lv2 {

struct FactoryIR {
  const char* id;     // file impulses/<id>.wav, preset URI ...presets#<id>
  const char* label;  // the preset's name
  float mix;          // the preset's Dry/Wet Mix
};

inline constexpr FactoryIR kFactoryIRs[] = {
    {"room", "Small Room", 30.0f},
    {"hall", "Concert Hall", 40.0f},
    {"plate", "Bright Plate", 35.0f},
    {"spring", "Spring Tank", 40.0f},
};

// The plug-in's "Impulse" control port: an enumeration of where the IR
// comes from, for hosts that can only set control values. The values stay
// as they are (sessions store them).
enum ImpulseChoice : int {
  kImpulseFile = 0,  // the file chosen by path or state
  // 1 to 4: kFactoryIRs[value - 1]
  kImpulseUnit = 5,
};
constexpr int kImpulseCount = 6;
constexpr int factoryChoice(unsigned factoryIndex) { return static_cast<int>(factoryIndex) + 1; }
// What a new instance plays: the hall.
inline constexpr int kDefaultImpulse = 2;
static_assert(sizeof(kFactoryIRs) / sizeof(kFactoryIRs[0]) == kImpulseUnit - 1, "one choice per factory IR");

// Their sample rate; the effect converts them to the host's.
inline constexpr int kFactoryRate = 48000;

}  // namespace cathedrix_lv2
