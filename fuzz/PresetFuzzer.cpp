// Preset restore: each input is the content of a preset file, read by the
// renderer's preset reader and restored into a fresh instance of the effect
// through the host calls (class info), then saved again. A restored preset
// saves as a property list that writes and reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "effect/CathedrixProperties.h"
#include "fuzz/FuzzSupport.h"
#include "hosts/files/PresetFile.h"
#include "hosts/files/RunError.h"

namespace {

std::string gPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  gPath = fuzz::scratchFile("input.aupreset");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::writeFile(gPath, data, size);
  CFPropertyListRef preset = nullptr;
  try {
    preset = render::readPresetFile(gPath);
  } catch (const render::RunError&) {
    return 0;
  }
  const std::string irPath = render::presetIRFilename(preset);

  AudioUnit unit = fuzz::openEffect();
  const OSStatus restored =
      AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &preset, sizeof(preset));
  CFRelease(preset);

  CFPropertyListRef saved = nullptr;
  UInt32 savedSize = sizeof(saved);
  const OSStatus status =
      AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, &savedSize);
  if (status != noErr || !saved) std::abort();  // a unit always has a state to save
  if (restored == noErr && !irPath.empty()) {
    // The restored IR name is what the unit saves.
    if (render::presetIRFilename(saved) != irPath) std::abort();
  }
  CFDataRef xml = CFPropertyListCreateXMLData(nullptr, saved);
  if (!xml) std::abort();
  CFStringRef error = nullptr;
  CFPropertyListRef again = CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, &error);
  if (!again) std::abort();
  CFRelease(again);
  CFRelease(xml);
  CFRelease(saved);
  CloseComponent(unit);
  return 0;
}
