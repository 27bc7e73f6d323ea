// Preset files: the effect's class-info dictionary as an XML property list,
// shaped like an .aupreset (the standard keys, the parameter data and the
// IR path under "CathedrixIRFilename").
#pragma once

#include <string>

#include "hosts/client/CFReference.h"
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

// The IR path a preset names, or "".
std::string presetIRFilename(CFPropertyListRef classInfo);

// A copy of the preset that names `irPath` instead (the caller releases it).
CFPropertyListRef presetWithIRFilename(CFPropertyListRef classInfo, const std::string& irPath);

// Where an IR path found in the preset file `presetPath` leads: a relative
// one is taken from the preset's folder, so that a preset and its IRs can
// move together.
std::string resolveBesidePreset(const std::string& irPath, const std::string& presetPath);

// The first character of UTF-8 `text` that XML cannot hold, as "U+0001" (or
// "a byte that is not UTF-8"); "" when there is none.
std::string characterXmlCannotHold(const std::string& text);

}  // namespace render
