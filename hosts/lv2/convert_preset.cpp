// Converts between the renderer's .aupreset-shaped preset files and LV2
// plug-in states, through the effect itself (it reads and writes its own
// presets, so nothing of their format is written twice):
//
//   cathedrix-lv2-preset PRESET.aupreset STATE_FOLDER   # to an LV2 state
//   cathedrix-lv2-preset STATE PRESET.aupreset           # from an LV2 state or preset (.ttl or folder)
//
// Exit status 0, 1 when a file cannot be read or written, 2 for a usage error.
#include <cstdio>
#include <string>

#include "hosts/client/CathedrixClient.h"
#include "hosts/lv2/StateFile.h"
#include "hosts/render/AtomicFile.h"
#include "hosts/render/PresetFile.h"
#include "hosts/render/RenderOptions.h"

namespace {

using cathedrix::CathedrixClient;

// Gives back an effect that is open and prepared, or throws RunError, so callers need no null
// check. The value is touched only after its status has been tested, and moving it out hands
// ownership to the caller.
std::unique_ptr<CathedrixClient> openEffect() {
  CathedrixClient::OpenOptions where;
  where.bundleFolder = cathedrix::programFolder();
  auto opened = CathedrixClient::open(where);
  if (!opened.ok()) throw render::RunError("cannot open the effect: " + opened.status.text());
  const cathedrix::Status prepared = opened.value->prepare(2, 48000.0, 512);
  if (!prepared.ok()) throw render::RunError("the effect refused to start: " + prepared.text());
  return std::move(opened.value);
}

// The null test must come before CFGetTypeID, which may not be given a null reference. The
// fallback also serves for a name that is not a string or does not fit: the buffer holds 1023
// bytes of UTF-8 and the terminator. The value belongs to the dictionary and is not released here.
std::string nameOf(CFPropertyListRef preset, const std::string& fallback) {
  if (!preset || CFGetTypeID(preset) != CFDictionaryGetTypeID()) return fallback;
  const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(preset), CFSTR("name"));
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return fallback;
  char text[1024];
  if (!CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8)) return fallback;
  return text;
}

// Restoring the preset into a live effect checks it and yields the parameter values as the effect
// holds them. A preset that the effect refuses ends the run before the output folder is made.
void toLV2(const std::string& in, const std::string& out) {
  render::CFHolder preset(render::readPresetFile(in));
  auto effect = openEffect();
  const cathedrix::Status restored = effect->restoreState(preset.get());
  if (!restored.ok()) throw render::RunError(in + ": not a preset of this effect: " + restored.text());
  cathedrix_lv2::StateSettings settings;
  settings.mix = effect->parameter(kCathedrixParam_DryWetMix).value;
  settings.gain = effect->parameter(kCathedrixParam_OutputGain).value;
  const std::string ir = render::presetIRFilename(preset.get());
  // With no IR in the preset irPath stays empty, and writeLV2State then leaves out the state
  // block.
  if (!ir.empty()) settings.irPath = render::resolveBesidePreset(ir, in);
  std::string error;
  if (!cathedrix_lv2::writeLV2State(out, nameOf(preset.get(), "Converted preset"), settings, &error))
    throw render::RunError(error);
}

void fromLV2(const std::string& in, const std::string& out) {
  std::string error;
  const auto settings = cathedrix_lv2::readLV2State(in, &error);
  if (!settings) throw render::RunError(error);
  // readLV2State reports a lost IR as a success with a flag, so it has to be turned into an error
  // here, before any output is made.
  if (settings->irMissing) throw render::RunError(in + ": IR missing: " + settings->irName);
  auto effect = openEffect();
  // A parameter the state does not mention keeps the value the freshly opened effect has.
  if (settings->mix) effect->setParameter(kCathedrixParam_DryWetMix, *settings->mix);
  if (settings->gain) effect->setParameter(kCathedrixParam_OutputGain, *settings->gain);
  auto state = effect->copyState();
  if (!state.ok()) throw render::RunError("the effect gave no state: " + state.status.text());
  render::CFHolder written = settings->irPath.empty() ? std::move(state.value)
                                                      : render::presetWithIRFilename(state.value.get(), settings->irPath);
  // Replaced only once the whole file is written.
  render::AtomicFile file(out);
  render::writePresetFile(written.get(), file.temporaryPath(), file.target());
  file.commit();
}

}  // namespace

// The first argument alone decides the direction: a .ttl name, or a folder with state.ttl or
// manifest.ttl, is read as an LV2 state, and anything else is taken for a preset file. The
// converters report failure by throwing, which ends here as exit status 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: %s PRESET.aupreset STATE_FOLDER   (to an LV2 state)\n"
                 "       %s STATE PRESET.aupreset           (from an LV2 state or preset)\n",
                 argv[0], argv[0]);
    return 2;
  }
  try {
    if (cathedrix_lv2::isLV2State(argv[1]))
      fromLV2(argv[1], argv[2]);
    else
      toLV2(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
