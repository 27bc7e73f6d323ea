// The one-line description of an impulse response, in the words the editor
// shows under its waveform ("Split Stereo, 2.5 seconds").
#pragma once

#include <cstdint>
#include <string>

namespace render {

std::string describeIR(std::uint32_t numChannels, float seconds);

}  // namespace render
