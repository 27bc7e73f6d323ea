// Preset files: the effect's class-info dictionary as an XML property list,
// shaped like an .aupreset (the standard keys, the parameter data and the
// IR path under "CathedrixIRFilename").
#pragma once

#include <string>

#include "platform/CoreFoundation.h"

namespace render {

// Owns one reference to a Core Foundation object.
class CFHolder {
 public:
  explicit CFHolder(CFTypeRef object = nullptr) : object_(object) {}
  ~CFHolder() {
    if (object_) CFRelease(object_);
  }
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;
  CFTypeRef get() const { return object_; }

 private:
  CFTypeRef object_;
};

// Reads a preset file. Throws RunError naming the file: missing, not a
// property list, or not a dictionary.
CFPropertyListRef readPresetFile(const std::string& path);

// Writes classInfo to `path` (the caller's temporary file). Throws RunError
// naming `shownPath`.
void writePresetFile(CFPropertyListRef classInfo, const std::string& path, const std::string& shownPath);

// The IR path a preset names, or "".
std::string presetIRFilename(CFPropertyListRef classInfo);

}  // namespace render
