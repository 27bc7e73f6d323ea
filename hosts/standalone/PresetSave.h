// Writing the program's settings as a preset file, from the Save Preset
// button and when the program ends. Main thread.
#pragma once

#include <string>

#include "hosts/standalone/IRChoice.h"

namespace cathedrix::standalone {

// Writes the settings (the effect's state, with the IR asked for kept by
// `choice`) to `path`, replaced whole or not at all. False with *error set.
bool savePreset(const IRChoice& choice, const std::string& path, std::string* error);

}  // namespace cathedrix::standalone
