// Plug-in states and presets as files: read an LV2 state or preset (a .ttl
// file, or a folder holding state.ttl or a manifest naming one) into the
// settings it stores, and write settings as an LV2 state folder that jalv,
// lilv and the plug-in load. The IR is found the way the plug-in finds it
// on restore (the stored path, the absolute path, then by fingerprint and
// name), so a state renders offline as it sounds in a host. Any thread but
// a real-time one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace cathedrix_lv2 {

struct StateSettings {
  std::optional<float> mix, gain;  // unset: the state does not say
  // The wet path's port values the state holds, by parameter id (a state
  // saved before they existed holds none: their defaults leave the sound as it was).
  std::map<std::uint32_t, float> wetPath;
  std::string irPath;              // absolute; "" for none (the unit impulse)
  std::string irName;              // the file's name as stored
  bool irMissing = false;          // the state names an IR that is nowhere
};

// True when `path` looks like an LV2 state or preset (a .ttl file, or a
// folder with a state.ttl or manifest.ttl).
bool isLV2State(const std::string& path);

// Reads the state. On failure answers nothing and sets *error.
std::optional<StateSettings> readLV2State(const std::string& path, std::string* error);

// Writes folder/manifest.ttl and folder/state.ttl: a preset of the stereo
// plug-in named `label` with the settings (the IR by its absolute path and
// fingerprint). False with *error when a file cannot be written.
bool writeLV2State(const std::string& folder, const std::string& label, const StateSettings& settings,
                   std::string* error);

}  // namespace cathedrix_lv2
