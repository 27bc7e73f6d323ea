// Presets of the effect as every host keeps them: the class-info state
// (parameters, name and the IR path under "CathedrixIRFilename") written as
// an XML property list shaped like an .aupreset, and the IR path in it.
//
// Threads: plain functions on values the caller owns; any thread.
#pragma once

#include <string>

#include "hosts/client/CFReference.h"
#include "platform/CoreFoundation.h"

namespace cathedrix {

// The IR path a preset names, or "".
std::string presetIRFilename(CFPropertyListRef state);

// A copy of the preset that names `irPath` instead.
CFReference presetWithIRFilename(CFPropertyListRef state, const std::string& irPath);

// Where an IR path found in the preset file `presetPath` leads: a relative
// one is taken from the preset's folder (the result is relative when that
// folder is), so that a preset and its IRs can move together.
std::string resolveBesidePreset(const std::string& irPath, const std::string& presetPath);

// The state as the text of an XML property list that any XML parser reads.
// Characters XML cannot hold (most control characters, bytes that are not
// UTF-8) are replaced in the preset's name, which only labels it; anywhere
// else, where a replacement would change what a value means (the IR path),
// they leave `data` empty and `problem` says where and which.
struct PresetXml {
  CFReference data;     // CFData of the XML text
  std::string problem;  // e.g. "the IR path holds U+0001, which an XML property list cannot hold"
};
PresetXml presetXml(CFPropertyListRef state);

// The first character of UTF-8 `text` that XML cannot hold, as "U+0001" (or
// "a byte that is not UTF-8"); "" when there is none.
std::string characterXmlCannotHold(const std::string& text);

}  // namespace cathedrix
