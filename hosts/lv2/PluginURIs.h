// The URIs of the LV2 plug-in: the two plug-ins, their IR parameter, the
// keys of their state and the properties of their notifications. Shared by
// the DSP object, the Turtle generator and the tests.
#pragma once

#include <cstdint>

#include "effect/CathedrixParameters.h"
// The plug-ins and the keys of their state: those the state files use.
#include "hosts/files/StateURIs.h"

// patch:readable properties, the ones hosts' generic controls show: the
// IR's description (an atom:String), the latest load as a word (an
// atom:String: "Loading", "Failed", "Loaded", "Cancelled") and the text of
// the latest failure (an atom:String, empty after a good load).
#define CATHEDRIX_LV2__irDescription CATHEDRIX_LV2_URI "#irDescription"
#define CATHEDRIX_LV2__status CATHEDRIX_LV2_URI "#status"
#define CATHEDRIX_LV2__error CATHEDRIX_LV2_URI "#error"

// The editor's own messages, patch:Set of properties that no host is told
// of (neither readable nor writable, so generic controls never show them):
// on the notify port, the loading status (an atom:Int, the effect's status
// code) and where the IR in use came from, as the effect's IRSource tells it:
// an atom:Object of type CATHEDRIX_LV2__IRSource whose keys are the file's
// rate and the rate it was converted to (atom:Double, Hz; 0 for the unit
// impulse), the normalisation gain (atom:Float, linear) and the file's
// channel count (atom:Int), and the IR's samples for an editor in another
// process (an atom:String, see SharedWaveform.h).
#define CATHEDRIX_LV2__loadingStatus CATHEDRIX_LV2_URI "#loadingStatus"
#define CATHEDRIX_LV2__irSource CATHEDRIX_LV2_URI "#irSource"
#define CATHEDRIX_LV2__IRSource CATHEDRIX_LV2_URI "#IRSource"
#define CATHEDRIX_LV2__fileSampleRate CATHEDRIX_LV2_URI "#fileSampleRate"
#define CATHEDRIX_LV2__convertedSampleRate CATHEDRIX_LV2_URI "#convertedSampleRate"
#define CATHEDRIX_LV2__normalisationGain CATHEDRIX_LV2_URI "#normalisationGain"
#define CATHEDRIX_LV2__fileChannels CATHEDRIX_LV2_URI "#fileChannels"
#define CATHEDRIX_LV2__irWaveform CATHEDRIX_LV2_URI "#irWaveform"
// On the control port: a patch:Set of it to true cancels the background
// load in progress (the IR in use stays; the status goes to cancelled).
#define CATHEDRIX_LV2__cancelLoad CATHEDRIX_LV2_URI "#cancelLoad"

// Port indices, the same on both plug-ins: audio first (mono has one input
// and one output, so its later ports move up by two).
namespace cathedrix_lv2 {
// kImpulse came later: it goes after every earlier port, so their indices
// stay; kWetPath, the first of the wet path's control ports (which follow in
// the parameter table's order; the mono plug-in has no width port), after it.
enum PortKind { kAudioIn, kAudioOut, kMix, kGain, kControl, kNotify, kPeak, kLatency, kImpulse, kWetPath };
constexpr unsigned portIndex(PortKind kind, unsigned channels, unsigned channel = 0) {
  return kind == kAudioIn    ? channel
         : kind == kAudioOut ? channels + channel
                             : 2 * channels + static_cast<unsigned>(kind) - 2;
}
constexpr unsigned kNoPort = ~0u;
// The control port of parameter `id`, or kNoPort when the plug-in has none.
constexpr unsigned parameterPort(std::uint32_t id, unsigned channels) {
  if (id == kCathedrixParam_DryWetMix) return portIndex(kMix, channels);
  if (id == kCathedrixParam_OutputGain) return portIndex(kGain, channels);
  if (id >= kCathedrixParameterCount || (channels == 1 && cathedrixParameter(id).stereoOnly)) return kNoPort;
  unsigned index = portIndex(kWetPath, channels);
  for (std::uint32_t before = kCathedrixParam_PreDelay; before < id; ++before)
    if (channels != 1 || !cathedrixParameter(before).stereoOnly) ++index;
  return index;
}
}  // namespace cathedrix_lv2
