// Converts between the renderer's .aupreset-shaped preset files and LV2
// plug-in states, through the effect itself (it reads and writes its own
// presets, so nothing of their format is written twice):
//
//   cathedrix-lv2-preset PRESET.aupreset STATE_FOLDER   # to an LV2 state
//   cathedrix-lv2-preset STATE PRESET.aupreset           # from an LV2 state or preset (.ttl or folder)
//
// Exit status 0, 1 when a file cannot be read or written, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hosts/client/CathedrixClient.h"
#include "hosts/files/StateFile.h"
#include "hosts/files/AtomicFile.h"
#include "hosts/files/PresetFile.h"
#include "hosts/files/RunError.h"

namespace {

using cathedrix::CathedrixClient;

// Opens the effect and prepares it for two channels at 48000 Hz; no audio is rendered here, both
// directions only use its state and parameters. Either failure leaves as a RunError carrying the
// effect's own status text, so callers get a prepared client or none at all.
std::unique_ptr<CathedrixClient> openEffect() {
  CathedrixClient::OpenOptions where;
  where.bundleFolder = cathedrix::programFolder();
  auto opened = CathedrixClient::open(where);
  if (!opened.ok()) throw render::RunError("cannot open the effect: " + opened.status.text());
  const cathedrix::Status prepared = opened.value->prepare(2, 48000.0, 512);
  if (!prepared.ok()) throw render::RunError("the effect refused to start: " + prepared.text());
  return std::move(opened.value);
}

// The fallback covers a null preset, one that is no dictionary, and a name that is absent or not a
// string. The value comes from a Get call, so it is borrowed and must not be released.
std::string nameOf(CFPropertyListRef preset, const std::string& fallback) {
  if (!preset || CFGetTypeID(preset) != CFDictionaryGetTypeID()) return fallback;
  const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(preset), CFSTR("name"));
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return fallback;
  char text[1024];
  // Fails instead of cutting the text short, so a name of more than 1023 bytes in UTF-8 gives the
  // fallback too.
  if (!CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8)) return fallback;
  return text;
}

// The effect interprets the preset and the values are read back from its parameters; only the name
// and the IR's file name are taken from the preset directly.
void toLV2(const std::string& in, const std::string& out) {
  render::CFHolder preset(render::readPresetFile(in));
  auto effect = openEffect();
  // Has to precede the parameter reads below, which would otherwise give the values of a freshly
  // opened effect.
  const cathedrix::Status restored = effect->restoreState(preset.get());
  if (!restored.ok()) throw render::RunError(in + ": not a preset of this effect: " + restored.text());
  cathedrix_lv2::StateSettings settings;
  settings.mix = effect->parameter(kCathedrixParam_DryWetMix).value;
  settings.gain = effect->parameter(kCathedrixParam_OutputGain).value;
  // Mix and gain have fields of their own, so the loop starts at the pre-delay and relies on the
  // wet path's ids running without a gap up to the count.
  for (std::uint32_t id = kCathedrixParam_PreDelay; id < kCathedrixParameterCount; ++id)
    settings.wetPath[id] = effect->parameter(id).value;
  const std::string ir = render::presetIRFilename(preset.get());
  if (!ir.empty()) settings.irPath = render::resolveBesidePreset(ir, in);
  std::string error;
  if (!cathedrix_lv2::writeLV2State(out, nameOf(preset.get(), "Converted preset"), settings, &error))
    throw render::RunError(error);
}

// The reverse route: the saved values are set on a fresh effect, whose own copy of its state
// becomes the preset.
void fromLV2(const std::string& in, const std::string& out) {
  std::string error;
  const auto settings = cathedrix_lv2::readLV2State(in, &error);
  if (!settings) throw render::RunError(error);
  // Stops before the effect is opened or the output touched, so no preset is written that lacks
  // its IR.
  if (settings->irMissing) throw render::RunError(in + ": IR missing: " + settings->irName);
  auto effect = openEffect();
  // Mix and gain may be absent from a state; the effect then keeps the value it opened with.
  if (settings->mix) effect->setParameter(kCathedrixParam_DryWetMix, *settings->mix);
  if (settings->gain) effect->setParameter(kCathedrixParam_OutputGain, *settings->gain);
  for (const auto& [id, value] : settings->wetPath) effect->setParameter(id, value);
  // Copied after the last setParameter(), since the copy is what gets written.
  auto state = effect->copyState();
  if (!state.ok()) throw render::RunError("the effect gave no state: " + state.status.text());
  // The IR is not loaded into the effect here; its path is added to the copied state, and a state
  // without an IR is written as the effect gave it.
  render::CFHolder written = settings->irPath.empty() ? std::move(state.value)
                                                      : render::presetWithIRFilename(state.value.get(), settings->irPath);
  // Replaced only once the whole file is written.
  render::AtomicFile file(out);
  // An exception thrown here skips commit().
  render::writePresetFile(written.get(), file.temporaryPath(), file.target());
  file.commit();
}


// The caller picks the stream: standard output when help was asked for, standard error after a
// usage error.
void usage(std::FILE* to) {
  std::fputs(
      "Usage: cathedrix-lv2-preset [-v] PRESET.aupreset STATE_FOLDER   (to an LV2 state)\n"
      "       cathedrix-lv2-preset [-v] STATE PRESET.aupreset           (from an LV2 state or preset)\n"
      "Converts between the .aupreset-shaped presets of cathedrix-render and the\n"
      "standalone program and the states and presets of the Cathedrix LV2 plug-in\n"
      "(a .ttl file, or a folder holding state.ttl, as jalv and lilv save them).\n"
      "\n"
      "  -v, --verbose   also show the effect's own log lines\n"
      "  -h, --help      this text\n"
      "      --version   the version\n"
      "\n"
      "Exit status: 0 success, 1 a file cannot be read or written, 2 usage error.\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    // Options act in the order they are met: "--help --bad" prints the help and returns 0, "--bad
    // --help" returns 2.
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("cathedrix-lv2-preset %s\n", CATHEDRIX_VERSION);
      return 0;
    }
    if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "cathedrix-lv2-preset: unknown option '%s'\n", arg.c_str());
      usage(stderr);
      return 2;
    } else {
      // A lone "-" also lands here, as an ordinary file name; a file whose name starts with "-"
      // has to be given as "./-name".
      files.push_back(arg);
    }
  }
  if (files.size() != 2) {
    usage(stderr);
    return 2;
  }
  // Read by the effect's log when it is loaded.
  if (verbose) setenv("CATHEDRIX_LOG", "debug", 1);
  try {
    // The first argument alone decides the direction: whatever is not recognised as an LV2 state
    // is tried as a preset, and the second argument is not examined.
    if (cathedrix_lv2::isLV2State(files[0]))
      fromLV2(files[0], files[1]);
    else
      toLV2(files[0], files[1]);
  } catch (const std::exception& error) {
    // Failures of either direction end here, with the message on standard error and status 1.
    std::fprintf(stderr, "cathedrix-lv2-preset: %s\n", error.what());
    return 1;
  }
  return 0;
}
