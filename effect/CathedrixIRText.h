// The words every client shows for the IR in use, so the editor's line, the
// renderer's report and the LV2 plug-in's notifications say the same: its
// shape ("Split Stereo, 2.0 seconds", from IRInfo) and where it came from
// (", 44.1 kHz file, -34.3 dB", from IRSource). Header only, links nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "effect/CathedrixProperties.h"

// Channel layout and length of channel 0.
inline std::string CathedrixIRShapeText(std::uint32_t numChannels, float seconds) {
  char text[96];
  const double duration = seconds;
  switch (numChannels) {
    case 1: std::snprintf(text, sizeof text, "Mono, %3.1f seconds", duration); break;
    case 2: std::snprintf(text, sizeof text, "Split Stereo, %3.1f seconds", duration); break;
    case 4: std::snprintf(text, sizeof text, "True Stereo, %3.1f seconds", duration); break;
    default:
      std::snprintf(text, sizeof text, "%d-channel, %3.1f seconds", static_cast<int>(numChannels), duration);
      break;
  }
  return text;
}

// "44.1 kHz", "48 kHz", "22.05 kHz": a rate in kHz to 10 Hz.
inline std::string CathedrixRateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g kHz", std::round(rate / 10.0) / 100.0);
  return text;
}

// ", 44.1 kHz file, -6.2 dB": the file's rate when the effect resampled it,
// and the gain it applied in dB (when it is a positive finite number), after
// gainWords (e.g. "normalised by "). "" for an IR that came from no file
// (the unit impulse).
inline std::string CathedrixIRSourceText(const IRSource& source, const char* gainWords = "") {
  if (source.fileChannels == 0) return "";
  std::string text;
  if (source.fileSampleRate > 0.0 && source.fileSampleRate != source.convertedSampleRate)
    text += ", " + CathedrixRateText(source.fileSampleRate) + " file";
  if (std::isfinite(source.normalisationGain) && source.normalisationGain > 0.0f) {
    const double dB = 20.0 * std::log10(static_cast<double>(source.normalisationGain));
    char part[64];
    std::snprintf(part, sizeof part, ", %s%+.1f dB", gainWords, std::fabs(dB) < 0.05 ? 0.0 : dB);
    text += part;
  }
  return text;
}
