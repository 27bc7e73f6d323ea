// The factory impulse responses shipped in cathedrix.lv2/impulses, each with
// an LV2 preset of the stereo plug-in. Read by the IR generator and the
// Turtle generator.
#pragma once

namespace cathedrix_lv2 {

struct FactoryIR {
  const char* id;     // file impulses/<id>.wav, preset URI ...presets#<id>
  const char* label;  // the preset's name
  float mix;          // the preset's Dry/Wet Mix
  // The wet path that suits the IR: pre-delay (ms), low and high cut (Hz),
  // width (%).
  float preDelayMs = 0.0f, lowCutHz = 20.0f, highCutHz = 20000.0f, widthPercent = 100.0f;
  // The response's shape that suits it: start (ms), length, stretch and
  // decay (%); never reversed.
  float startMs = 0.0f, lengthPercent = 100.0f, stretchPercent = 100.0f, decayPercent = 100.0f;
};

inline constexpr FactoryIR kFactoryIRs[] = {
    // A room speaks at once; its low end would only muddy the source.
    // A tighter decay keeps it a room and not a corridor.
    {"room", "Small Room", 30.0f, 4.0f, 90.0f, 20000.0f, 100.0f, 0.0f, 100.0f, 100.0f, 80.0f},
    // A hall's first reflections come late; a darker, wider tail.
    // Stretched a little: a larger hall.
    {"hall", "Concert Hall", 40.0f, 25.0f, 60.0f, 11000.0f, 120.0f, 0.0f, 100.0f, 110.0f, 100.0f},
    // A plate is bright and thin at the bottom; wide.
    {"plate", "Bright Plate", 35.0f, 10.0f, 160.0f, 20000.0f, 140.0f},
    // A spring's boing lives in the mids: both ends cut.
    // Its long rattle shortened.
    {"spring", "Spring Tank", 40.0f, 0.0f, 150.0f, 6000.0f, 80.0f, 0.0f, 75.0f, 100.0f, 100.0f},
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
