#include "hosts/render/IRDescription.h"

#include <cstdio>

namespace render {

std::string describeIR(std::uint32_t numChannels, float seconds) {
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

}  // namespace render
