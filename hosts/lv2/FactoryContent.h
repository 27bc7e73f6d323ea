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

// Their sample rate; the effect converts them to the host's.
inline constexpr int kFactoryRate = 48000;

}  // namespace cathedrix_lv2
