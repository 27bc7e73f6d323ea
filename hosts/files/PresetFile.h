// Preset files: the effect's class-info dictionary as an XML property list,
// shaped like an .aupreset (the standard keys, the parameter data and the
// IR path under "CathedrixIRFilename").
#pragma once

#include <string>

#include "hosts/client/CFReference.h"
#include "hosts/client/PresetState.h"
#include "platform/CoreFoundation.h"

namespace render {

using CFHolder = cathedrix::CFReference;

// Reads a preset file. Throws RunError naming the file: missing, not a
// property list, or not a dictionary.
CFPropertyListRef readPresetFile(const std::string& path);

// Writes classInfo to `path` (the caller's temporary file) as a property
// list that any XML parser reads. Characters XML cannot hold (most control
// characters, bytes that are not UTF-8) are replaced in the preset's name;
// anywhere else, where a replacement would change what the value means (the
// IR path), they fail the call. Throws RunError naming `shownPath`.
void writePresetFile(CFPropertyListRef classInfo, const std::string& path, const std::string& shownPath);

// The IR path a preset names, what replaces it, and where a relative one
// leads: the client's.
using cathedrix::presetIRFilename;
using cathedrix::presetWithIRFilename;
using cathedrix::resolveBesidePreset;

}  // namespace render
